// SPDX-License-Identifier: GPL-3.0-or-later
// Checks shared by the crash parts (table files and server), run after each kill.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CrashValues.h"

namespace rel {

// What the crash driver acknowledged, from its lines: "K id", "P id" and "M id" for a customer,
// a sale and a change to a sale posted, "E message" for a post that failed.
struct Acknowledged {
    std::set<int> customers, sales, changed;
    int posts = 0;
    std::string error;  // the message of the last failed post
};

inline void Note(Acknowledged& ack, const std::string& line) {
    std::istringstream in(line);
    char kind = 0;
    int id = 0;
    in >> kind >> id;
    if (kind == 'E') {
        ack.error = line.substr(2);
        return;
    }
    if (kind == 'K')
        ack.customers.insert(id);
    if (kind == 'P')
        ack.sales.insert(id);
    if (kind == 'M')
        ack.changed.insert(id);
    ++ack.posts;
}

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

// The rows found after the restart (customers: id, name; sales: id, date, customer, goods) are
// whole, each value the one the driver derives from its id, with every acknowledged change; their
// ids are those acknowledged, plus at most the post under way. Returns the ids found.
// `acknowledged`: the customers, sales and changed sales whose posts were acknowledged.
inline void ExpectStoredAsPosted(const std::vector<std::vector<std::string>>& customerRows,
                                 const std::vector<std::vector<std::string>>& saleRows,
                                 const std::set<int>& ackCustomers, const std::set<int>& ackSales,
                                 const std::set<int>& ackChanged, int* unacknowledged,
                                 std::set<int>* customers, std::set<int>* sales) {
    for (auto& r : customerRows) {
        ASSERT_EQ(r.size(), 2u) << r[0];
        int id = std::stoi(r[0]);
        customers->insert(id);
        EXPECT_EQ(r[1], crash::CustomerName(id)) << "customer " << id << " is half-written";
    }
    for (auto& r : saleRows) {
        ASSERT_EQ(r.size(), 4u) << r[0];
        int id = std::stoi(r[0]);
        sales->insert(id);
        EXPECT_EQ(r[1], crash::SaleDateStored(id)) << "sale " << id;
        EXPECT_EQ(r[2], std::to_string(id)) << "sale " << id;
        std::string roba = std::to_string(crash::SaleRoba(id)),
                    changed = std::to_string(crash::ChangedRoba(id));
        if (ackChanged.count(id)) {
            EXPECT_EQ(r[3], changed) << "sale " << id << " lost its acknowledged change";
        } else {
            EXPECT_TRUE(r[3] == roba || r[3] == changed) << "sale " << id << " Roba " << r[3];
        }
    }
    ExpectIds(*customers, ackCustomers, "customer", unacknowledged);
    ExpectIds(*sales, ackSales, "sale", unacknowledged);
}

}  // namespace rel
