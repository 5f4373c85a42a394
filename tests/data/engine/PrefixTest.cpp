// SPDX-License-Identifier: GPL-3.0-or-later
// The first row whose text begins with a prefix, case ignored, as a type-ahead asks for it: a
// prefix at a time, each longer than the last, while the table may change in between: a table
// file or a table on a server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Engine.h"
#include "Stores.h"

namespace {

// One step of a search session: a change to the table (by this cursor or another connection),
// or a prefix and the id of the first row it should find (0: none).
struct Step {
    enum What { Find, OwnRename, OtherRename, OwnDelete, OtherInsert } what;
    std::string text;  // the prefix, or the new name
    int id;            // the row expected, renamed or deleted
};

struct Session {
    const char* name;
    std::vector<Step> steps;
};

// The names, in id order: 11 Marko, 12 Ana, 13 Andrej, 14 Boris, 15 anka, 16 Željko,
// 17 Ana Marija.
const Session kSessions[] = {
    {"LongerPrefixesGoOn",
     {{Step::Find, "a", 12},
      {Step::Find, "an", 12},
      {Step::Find, "and", 13},
      {Step::Find, "andr", 13},
      {Step::Find, "andrx", 0},
      {Step::Find, "andrxy", 0}}},
    {"ShorterAndOtherPrefixesStartAgain",
     {{Step::Find, "ank", 15},
      {Step::Find, "an", 12},
      {Step::Find, "b", 14},
      {Step::Find, "ana ", 17},
      {Step::Find, "m", 11}}},
    {"LettersBeyondAscii",
     {{Step::Find, "ž", 16}, {Step::Find, "ŽEL", 16}, {Step::Find, "želx", 0}}},
    {"NoneFoundThenFoundAfterAnotherUsersRename",
     {{Step::Find, "c", 0}, {Step::OtherRename, "Cvijeta", 14}, {Step::Find, "cv", 14}}},
    // A row before the one found comes to match: the next prefix must not search on from there.
    {"EarlierRowRenamedByThisCursor",
     {{Step::Find, "an", 12}, {Step::OwnRename, "Anabela", 11}, {Step::Find, "ana", 11}}},
    {"EarlierRowRenamedByAnotherUser",
     {{Step::Find, "b", 14}, {Step::OtherRename, "Bojan", 11}, {Step::Find, "bo", 11}}},
    {"FoundRowDeletedByThisCursor",
     {{Step::Find, "and", 13}, {Step::OwnDelete, "", 13}, {Step::Find, "andr", 0}}},
    // Another user's row with a smaller id comes before every row found so far.
    {"EarlierRowAddedByAnotherUser",
     {{Step::Find, "ank", 15}, {Step::OtherInsert, "Anka Nova", 1}, {Step::Find, "anka", 1}}},
};

// Failures name the case, not its bytes.
void PrintTo(const Session& c, std::ostream* os) {
    *os << c.name;
}

class PrefixTest : public ::testing::TestWithParam<std::tuple<Session, teststores::Kind>> {};

TEST_P(PrefixTest, EachPrefixFindsTheFirstRowInTheTableAsItIsNow) {
    engine::Start();
    auto other = teststores::Store::Make(
        std::get<1>(GetParam()), "kupci.db",
        "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))",
        "CREATE TABLE kupci (\"IDKupca\" integer PRIMARY KEY, \"ImeKupca\" varchar(250))");
    // Ids from 11 on, so that another user's row can come before all of them.
    other->Exec(
        "INSERT INTO kupci VALUES (11, 'Marko'), (12, 'Ana'), (13, 'Andrej'), (14, 'Boris'),"
        "(15, 'anka'), (16, 'Željko'), (17, 'Ana Marija')");
    auto cursor = other->Open({0, 1});
    for (const Step& step : std::get<0>(GetParam()).steps) {
        SCOPED_TRACE(step.text);
        const std::string id = std::to_string(step.id);
        switch (step.what) {
            case Step::Find: {
                std::optional<engine::Record> hit = cursor->FindFirstWithPrefix(1, step.text);
                EXPECT_EQ(hit ? hit->rowid : 0, step.id);
                break;
            }
            case Step::OwnRename:
                cursor->Modify(step.id, {{1, engine::Value::Text(step.text)}});
                break;
            case Step::OtherRename:
                other->Exec("UPDATE kupci SET \"ImeKupca\" = '" + step.text +
                            "' WHERE \"IDKupca\" = " + id);
                break;
            case Step::OwnDelete:
                cursor->Delete(step.id);
                break;
            case Step::OtherInsert:
                other->Exec("INSERT INTO kupci VALUES (" + id + ", '" + step.text + "')");
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, PrefixTest,
                         ::testing::Combine(::testing::ValuesIn(kSessions),
                                            ::testing::Values(teststores::Kind::File,
                                                              teststores::Kind::Server)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    teststores::KindName(std::get<1>(info.param));
                         });

}  // namespace
