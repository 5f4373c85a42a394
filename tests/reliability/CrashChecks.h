// Checks shared by the crash parts (table files and server), run after each kill.
#pragma once

#include <gtest/gtest.h>

#include <set>

namespace rel {

// The ids stored must be the acknowledged ones, plus at most the one whose post was under way.
void ExpectIds(const std::set<int>& stored, const std::set<int>& acknowledged, const char* what,
               int* unacknowledged) {
    for (int id : acknowledged)
        EXPECT_TRUE(stored.count(id)) << "acknowledged " << what << " " << id << " lost";
    int next = acknowledged.empty() ? 1 : *acknowledged.rbegin() + 1;
    for (int id : stored) {
        if (acknowledged.count(id))
            continue;
        EXPECT_EQ(id, next) << what << " " << id << " was never posted";
        ++*unacknowledged;
    }
}

}  // namespace rel
