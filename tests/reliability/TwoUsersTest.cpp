// SPDX-License-Identifier: GPL-3.0-or-later
// Two users: two processes of the table layer on the same three files. A row one user edits is
// refused to the other in the engine's words; an edit starts from what the other user posted;
// a killed user's lock goes with it; many interleaved edits keep exactly the last posted values.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <random>

#include "Harness.h"

namespace {

class TwoUsers : public ::testing::Test {
protected:
    void SetUp() override { rel::MakeSalesFiles(dir.Path(), 5); }
    std::unique_ptr<rel::Child> StartUser() {
        auto user = std::make_unique<rel::Child>(
            std::vector<std::string>{rel::ProgramPath("reliability_user")}, dir.Path());
        EXPECT_EQ(user->Ask("open"), "ok");
        return user;
    }
    std::string Stored(const std::string& sql) {
        return rel::Sql(dir.File(fileOf_), true).Text(sql);
    }
    rel::TempDir dir{rel::MemoryParent()};  // about users, not disks
    std::string fileOf_ = "kupci.db";
};

const char kLocked[] = "error Record locked by another user.";

struct LockCase {
    const char* table;
    const char* key;
    const char* field;
    const char* text;
};
const LockCase kLockCases[] = {
    {"prodaja", "IDProdaje", "Kupac", "4"},
    {"kupci", "IDKupca", "ImeKupca", "Nova"},
    {"roba", "IDRobe", "ImeRobe", "Sol"},
};

// Failures name the case, not its bytes.
void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.table;
}

class RowLock : public TwoUsers, public ::testing::WithParamInterface<LockCase> {};

TEST_P(RowLock, SecondUserCannotEditTheRowTheFirstIsEditing) {
    const LockCase& c = GetParam();
    const std::string table = c.table;
    auto first = StartUser(), second = StartUser();
    ASSERT_EQ(first->Ask("locate " + table + " " + c.key + " 3"), "ok found");
    ASSERT_EQ(first->Ask("edit " + table), "ok");
    ASSERT_EQ(second->Ask("locate " + table + " " + c.key + " 3"), "ok found");
    std::string refused = second->Ask("edit " + table);
    EXPECT_EQ(refused.rfind(kLocked, 0), 0u) << refused;
    EXPECT_EQ(second->Ask("state " + table), "ok browse");
    // Other rows stay free.
    ASSERT_EQ(second->Ask("locate " + table + " " + c.key + " 4"), "ok found");
    EXPECT_EQ(second->Ask("edit " + table), "ok");
    EXPECT_EQ(second->Ask("cancel " + table), "ok");
    // The first user's post releases the row; the second then edits what was posted.
    ASSERT_EQ(first->Ask("set " + table + " " + c.field + " " + c.text), "ok");
    ASSERT_EQ(first->Ask("post " + table), "ok");
    ASSERT_EQ(second->Ask("locate " + table + " " + c.key + " 3"), "ok found");
    EXPECT_EQ(second->Ask("edit " + table), "ok");
    EXPECT_EQ(second->Ask(std::string("get ") + c.table + " " + c.field),
              std::string("ok ") + c.text);
}

INSTANTIATE_TEST_SUITE_P(Tables, RowLock, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.table); });

TEST_F(TwoUsers, NoUpdateIsLostWhenBothEditTheSameRowOneAfterTheOther) {
    fileOf_ = "Prodaja.db";
    auto first = StartUser(), second = StartUser();
    // Both show sale 2 before either changes it.
    ASSERT_EQ(first->Ask("locate prodaja IDProdaje 2"), "ok found");
    ASSERT_EQ(second->Ask("locate prodaja IDProdaje 2"), "ok found");
    ASSERT_EQ(first->Ask("edit prodaja"), "ok");
    ASSERT_EQ(first->Ask("set prodaja Kupac 5"), "ok");
    ASSERT_EQ(first->Ask("post prodaja"), "ok");
    // The second user's edit starts from the row as the first posted it, not as it was shown.
    ASSERT_EQ(second->Ask("edit prodaja"), "ok");
    EXPECT_EQ(second->Ask("get prodaja Kupac"), "ok 5");
    ASSERT_EQ(second->Ask("set prodaja Roba 9"), "ok");
    ASSERT_EQ(second->Ask("post prodaja"), "ok");
    EXPECT_EQ(Stored("SELECT Kupac || '/' || Roba FROM prodaja WHERE IDProdaje = 2"), "5/9");
    // And back: the first user's next edit of the row sees the second's change.
    ASSERT_EQ(first->Ask("edit prodaja"), "ok");
    EXPECT_EQ(first->Ask("get prodaja Roba"), "ok 9");
    ASSERT_EQ(first->Ask("set prodaja Datum 01.02.2024"), "ok");
    ASSERT_EQ(first->Ask("post prodaja"), "ok");
    EXPECT_EQ(
        Stored("SELECT Datum || '/' || Kupac || '/' || Roba FROM prodaja WHERE IDProdaje = 2"),
        "2024-02-01/5/9");
}

TEST_F(TwoUsers, KillingTheHolderFreesItsLockAtOnce) {
    auto first = StartUser(), second = StartUser();
    ASSERT_EQ(first->Ask("locate kupci IDKupca 3"), "ok found");
    ASSERT_EQ(first->Ask("edit kupci"), "ok");
    ASSERT_EQ(first->Ask("set kupci ImeKupca never posted"), "ok");
    ASSERT_EQ(second->Ask("locate kupci IDKupca 3"), "ok found");
    ASSERT_EQ(second->Ask("edit kupci").rfind(kLocked, 0), 0u);
    first->Kill(SIGKILL);
    first->Wait();
    // No waiting and no retry: the lock died with its process.
    EXPECT_EQ(second->Ask("edit kupci"), "ok");
    EXPECT_EQ(second->Ask("get kupci ImeKupca"), "ok Kupac 3");
    ASSERT_EQ(second->Ask("set kupci ImeKupca Posle"), "ok");
    ASSERT_EQ(second->Ask("post kupci"), "ok");
    EXPECT_EQ(Stored("SELECT ImeKupca FROM kupci WHERE IDKupca = 3"), "Posle");
    EXPECT_EQ(rel::IntegrityCheck(dir.File("kupci.db")), "ok");
}

// Both users append and then edit rows of their own at full speed at the same moment: each
// waits out the other's brief write locks, no post is refused, and every row ends as edited.
TEST_F(TwoUsers, PostingAtTheSameTimeRefusesNothing) {
    const int rows = rel::Scaled(500, 1000);
    auto first = StartUser(), second = StartUser();
    first->Send("burst kupci 1000 " + std::to_string(rows));
    second->Send("burst kupci 5000 " + std::to_string(rows));
    EXPECT_EQ(first->ReadLine().value_or("<ended>"), "ok 0");
    EXPECT_EQ(second->ReadLine().value_or("<ended>"), "ok 0");
    rel::Sql sql(dir.File("kupci.db"), true);
    EXPECT_EQ(sql.Text("SELECT count(*) FROM kupci WHERE ImeKupca = 'edited ' || IDKupca"),
              std::to_string(2 * rows));
    // An edit that landed on another row shows as two wrong rows.
    for (auto& r : sql.Rows("SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca >= 1000 AND "
                            "ImeKupca IS NOT 'edited ' || IDKupca"))
        ADD_FAILURE() << "row " << r[0] << " holds '" << r[1] << "'";
    for (int base : {1000, 5000}) {
        auto missing = sql.Text("SELECT " + std::to_string(rows) +
                                " - count(*) FROM kupci WHERE IDKupca BETWEEN " +
                                std::to_string(base) + " AND " + std::to_string(base + rows - 1));
        EXPECT_EQ(missing, "0") << "rows missing from " << base;
    }
    EXPECT_EQ(rel::IntegrityCheck(dir.File("kupci.db")), "ok");
    rel::Figure("two users at once", std::to_string(2 * rows) + " appends and " +
                                         std::to_string(2 * rows) +
                                         " edits posted by both users at the same time, refused: " +
                                         (HasFailure() ? "SOME" : "0"));
}

// Both users edit a small table step by step in a random interleaving: a step is one command of
// one user (locate and edit, set, post or cancel). Posts are acknowledged one at a time, so the
// order of all posts is known and so is the value each row must end with.
TEST_F(TwoUsers, InterleavedEditsEndWithTheValuesPostedLast) {
    const int edits = 1000;
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    const int rows = 4;
    std::unique_ptr<rel::Child> users[2] = {StartUser(), StartUser()};
    std::map<int, std::string> model;
    for (int r = 1; r <= rows; ++r) model[r] = "Kupac " + std::to_string(r);

    enum class Step { Idle, Editing, Changed };
    struct Progress {
        Step step = Step::Idle;
        int row = 0;
        std::string value;
        int posts = 0, cancels = 0, refusals = 0;
    } progress[2];
    int posted = 0, staleReads = 0, serial = 0;
    while (posted < edits) {
        int u = std::uniform_int_distribution<int>(0, 1)(random);
        Progress& p = progress[u];
        rel::Child& user = *users[u];
        if (p.step == Step::Idle) {
            p.row = std::uniform_int_distribution<int>(1, rows)(random);
            ASSERT_EQ(user.Ask("locate kupci IDKupca " + std::to_string(p.row)), "ok found");
            std::string answer = user.Ask("edit kupci");
            if (answer.rfind(kLocked, 0) == 0) {
                ++p.refusals;
                continue;
            }
            ASSERT_EQ(answer, "ok");
            std::string shown = user.Ask("get kupci ImeKupca");
            if (shown != "ok " + model[p.row]) {
                ++staleReads;
                ADD_FAILURE() << "user " << u << " began editing row " << p.row << " from '"
                              << shown << "', last posted '" << model[p.row] << "'";
            }
            p.step = Step::Editing;
        } else if (p.step == Step::Editing) {
            p.value = "user " + std::to_string(u) + " edit " + std::to_string(++serial);
            ASSERT_EQ(user.Ask("set kupci ImeKupca " + p.value), "ok");
            p.step = Step::Changed;
        } else {
            bool cancel = std::uniform_int_distribution<int>(0, 9)(random) == 0;
            ASSERT_EQ(user.Ask(cancel ? "cancel kupci" : "post kupci"), "ok");
            if (cancel) {
                ++p.cancels;
            } else {
                model[p.row] = p.value;
                ++p.posts;
                ++posted;
            }
            p.step = Step::Idle;
        }
    }
    for (auto& user : users) user->Ask("cancel kupci");
    rel::Sql sql(dir.File("kupci.db"), true);
    for (auto& [row, value] : model)
        EXPECT_EQ(sql.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = " + std::to_string(row)),
                  value)
            << "row " << row;
    EXPECT_EQ(sql.Text("SELECT count(*) FROM kupci"), "5");
    EXPECT_EQ(rel::IntegrityCheck(dir.File("kupci.db")), "ok");
    rel::Figure(
        "two users",
        std::to_string(posted) + " interleaved posts on " + std::to_string(rows) +
            " rows (user 0: " + std::to_string(progress[0].posts) +
            ", user 1: " + std::to_string(progress[1].posts) + "), " +
            std::to_string(progress[0].cancels + progress[1].cancels) + " cancels, " +
            std::to_string(progress[0].refusals + progress[1].refusals) +
            " edits refused as locked, " + std::to_string(staleReads) +
            " stale reads, rows differing from the last post: " + (HasFailure() ? "SOME" : "0"));
}

}  // namespace
