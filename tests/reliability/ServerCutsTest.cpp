// SPDX-License-Identifier: GPL-3.0-or-later
// The connection cut under a user: the server ends every session of one user program
// (pg_terminate_backend) while it browses, while it edits a locked row and while it posts,
// with a second program changing the row, or holding it, in the meantime. The cut must show as
// the engine's error, never a crash or a hang; the row stays pending with the user's values;
// the action done again reconnects; and a post after the lost lock takes the lock again and is
// refused when the row changed meanwhile. Every round ends with the row checked on the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>

#include "Harness.h"
#include "PgServer.h"
#include "Server.h"

namespace {

constexpr int kAnswerSeconds = 60;  // longer means hung
const char kLocked[] = "error Record locked by another user.";

bool Lost(const std::string& answer) {
    return answer.rfind("error ", 0) == 0 && rel::ClearServerError(answer);
}

// The figures of the run.
struct Counts {
    int cuts = 0, lostShown = 0, unnoticed = 0, refusedChanged = 0, refusedLocked = 0;
    int reposted = 0, landedUnanswered = 0, savedThenCut = 0, wronglyRefused = 0, lostUpdates = 0,
        hangs = 0;
};

class ServerCuts : public ::testing::Test {
protected:
    void SetUp() override {
        admin = std::make_unique<rel::Pg>(db.ConnInfo());
        rel::MakeServerTables(*admin, kRows);
        for (int r = 1; r <= kRows; ++r) model[r] = "Kupac " + std::to_string(r);
        a = StartUser(dirA, "tillA");
        b = StartUser(dirB, "tillB");
    }
    std::unique_ptr<rel::Child> StartUser(rel::TempDir& dir, const std::string& name,
                                          const std::string& role = "") {
        std::string server = rel::WithSetting(db.ConnInfo(), "application_name", name);
        if (!role.empty())
            server = rel::WithSetting(server, "user", role);
        rel::WriteTablesConf(dir.Path(), server);
        auto user = std::make_unique<rel::Child>(
            std::vector<std::string>{rel::ProgramPath("reliability_user")}, dir.Path());
        EXPECT_EQ(user->Ask("open"), "ok");
        return user;
    }
    // A command of user `u`: its answer, a hang counted and shown as "<hung>".
    std::string Ask(rel::Child& u, const std::string& command) {
        std::string answer = u.AskWithin(command, kAnswerSeconds);
        if (answer == "<hung>") {
            ++counts.hangs;
            ADD_FAILURE() << "no answer to '" << command << "' within " << kAnswerSeconds << " s";
        }
        return answer;
    }
    // A command the cut may fail once with the engine's words: done again, it must work.
    std::string AskAgainIfLost(rel::Child& u, const std::string& command) {
        std::string answer = Ask(u, command);
        if (Lost(answer)) {
            ++counts.lostShown;
            answer = Ask(u, command);
            EXPECT_FALSE(Lost(answer)) << "'" << command << "' failed twice: " << answer;
        }
        return answer;
    }
    void Cut() {
        ++counts.cuts;
        EXPECT_GE(rel::CutSessions(*admin, db.Name(), "tillA"), 1) << "no session of A to cut";
    }
    std::string Stored(int row) {
        return admin->Text("SELECT \"ImeKupca\" FROM kupci WHERE \"IDKupca\" = " +
                           std::to_string(row));
    }
    std::string Locate(int row) { return "locate kupci IDKupca " + std::to_string(row); }
    // B posts `value` to `row`, which must be free: the acknowledged value the row must keep.
    void OtherPosts(int row, const std::string& value) {
        ASSERT_EQ(Ask(*b, Locate(row)), "ok found");
        ASSERT_EQ(Ask(*b, "edit kupci"), "ok");
        ASSERT_EQ(Ask(*b, "set kupci ImeKupca " + value), "ok");
        ASSERT_EQ(Ask(*b, "post kupci"), "ok");
        model[row] = value;
    }

    static constexpr int kRows = 5;
    testpg::Database db;
    std::unique_ptr<rel::Pg> admin;
    rel::TempDir dirA{rel::MemoryParent()}, dirB{rel::MemoryParent()};
    std::unique_ptr<rel::Child> a, b;
    std::map<int, std::string> model;  // each row's last acknowledged value
    Counts counts;
};

enum class Other { None, Changes, Holds };

TEST_F(ServerCuts, NoUpdateIsLostAndEveryCutShowsAsTheEnginesError) {
    const int rounds = rel::Scaled(50, 1000);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    int serial = 0, browsing = 0, editing = 0, posting = 0;
    for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        const int row = std::uniform_int_distribution<int>(1, kRows)(random);
        const int kind = round % 3;
        const auto other = static_cast<Other>(std::uniform_int_distribution<int>(0, 2)(random));
        const std::string mine = "A " + std::to_string(++serial);
        const std::string theirs = "B " + std::to_string(serial);

        if (kind == 0) {
            // Browsing: moving on after the cut fails once at most, then reads the row as stored.
            ++browsing;
            ASSERT_EQ(AskAgainIfLost(*a, Locate(row)), "ok found");
            Cut();
            if (other == Other::Changes)
                OtherPosts(row, theirs);
            std::string moved = Ask(*a, row == kRows ? "prior kupci" : "next kupci");
            if (Lost(moved))
                ++counts.lostShown;
            else if (moved == "ok")
                ++counts.unnoticed;
            else
                ADD_FAILURE() << "moving after the cut: " << moved;
            EXPECT_EQ(AskAgainIfLost(*a, Locate(row)), "ok found");
            // An edit reads the row again under its lock: what the server holds now.
            EXPECT_EQ(AskAgainIfLost(*a, "edit kupci"), "ok");
            EXPECT_EQ(Ask(*a, "get kupci ImeKupca"), "ok " + model[row]);
            EXPECT_EQ(Ask(*a, "cancel kupci"), "ok");
        } else {
            // Editing, then a post: the row stays pending through the cut.
            ASSERT_EQ(AskAgainIfLost(*a, Locate(row)), "ok found");
            ASSERT_EQ(AskAgainIfLost(*a, "edit kupci"), "ok");
            ASSERT_EQ(Ask(*a, "get kupci ImeKupca"), "ok " + model[row]);
            ASSERT_EQ(Ask(*a, "set kupci ImeKupca " + mine), "ok");
            std::string posted;
            if (kind == 1) {
                ++editing;
                Cut();
            } else {
                // The cut lands anywhere in the post: before, during or after its commit.
                ++posting;
                a->Send("post kupci");
                ::usleep(std::uniform_int_distribution<int>(0, 3000)(random));
                Cut();
                posted = a->ReadLine().value_or("<ended>");
                if (posted == "ok") {
                    model[row] = mine;
                    ++counts.unnoticed;
                } else {
                    ASSERT_TRUE(Lost(posted)) << "a post cut short: " << posted;
                    ++counts.lostShown;
                }
            }
            // A post written before the cut ends in browse state, the error coming from the
            // reads after it; one cut before its answer keeps the row pending.
            std::string state = posted == "ok" ? "ok browse" : Ask(*a, "state kupci");
            if (posted != "ok" && state == "ok browse") {
                ++counts.savedThenCut;
                EXPECT_EQ(Stored(row), mine) << "the post ended as written";
                model[row] = mine;
            } else if (posted != "ok") {
                // Whether the cut post landed shows only on the server; the user still has it.
                EXPECT_EQ(state, "ok edit");
                EXPECT_EQ(Ask(*a, "get kupci ImeKupca"), "ok " + mine);
                const bool landed = Stored(row) == mine;
                if (other == Other::Changes)
                    OtherPosts(row, theirs);
                if (other == Other::Holds) {
                    ASSERT_EQ(Ask(*b, Locate(row)), "ok found");
                    ASSERT_EQ(Ask(*b, "edit kupci"), "ok");
                }
                std::string again = AskAgainIfLost(*a, "post kupci");
                if (other == Other::Holds) {
                    EXPECT_EQ(again.rfind(kLocked, 0), 0u) << again;
                    if (again.rfind(kLocked, 0) == 0)
                        ++counts.refusedLocked;
                    EXPECT_EQ(Ask(*a, "get kupci ImeKupca"), "ok " + mine) << "kept pending";
                    ASSERT_EQ(Ask(*b, "cancel kupci"), "ok");
                    again = Ask(*a, "post kupci");
                }
                if (again == "ok") {
                    ++counts.reposted;
                    if (other == Other::Changes) {
                        ++counts.lostUpdates;
                        ADD_FAILURE() << "the post overwrote '" << theirs << "', posted by B "
                                      << "while A's connection was lost";
                    }
                    model[row] = mine;
                } else if (rel::ChangedWhileLost(again)) {
                    ++counts.refusedChanged;
                    if (landed && other != Other::Changes) {
                        // A's own cut post landed: the row changed, by A.
                        ++counts.landedUnanswered;
                        model[row] = mine;
                    } else if (other != Other::Changes) {
                        ++counts.wronglyRefused;
                        ADD_FAILURE() << "refused though no one changed the row: " << again;
                    }
                    EXPECT_EQ(Ask(*a, "get kupci ImeKupca"), "ok " + mine) << "kept pending";
                    ASSERT_EQ(Ask(*a, "cancel kupci"), "ok");
                } else {
                    ADD_FAILURE() << "the post after the cut: " << again;
                    Ask(*a, "cancel kupci");
                }
            }
        }
        const std::string stored = Stored(row);
        if (stored != model[row]) {
            ++counts.lostUpdates;
            ADD_FAILURE() << "row " << row << " holds '" << stored << "', last acknowledged '"
                          << model[row] << "'";
        }
        EXPECT_EQ(Ask(*a, "state kupci"), "ok browse");
    }
    EXPECT_EQ(admin->Text("SELECT count(*) FROM kupci"), std::to_string(kRows));
    rel::Figure(
        "server connection cuts",
        std::to_string(counts.cuts) + " cuts (" + std::to_string(browsing) + " browsing, " +
            std::to_string(editing) + " editing, " + std::to_string(posting) +
            " posting), shown as the lost-connection error " + std::to_string(counts.lostShown) +
            " times, unnoticed (answered from memory or before the cut) " +
            std::to_string(counts.unnoticed) + ", posts written with the cut in the reads after " +
            std::to_string(counts.savedThenCut) + ", posts after a cut saved " +
            std::to_string(counts.reposted) + ", refused as changed meanwhile " +
            std::to_string(counts.refusedChanged) + " (of which the user's own cut post " +
            std::to_string(counts.landedUnanswered) + "), refused as locked " +
            std::to_string(counts.refusedLocked) + ", wrongly refused " +
            std::to_string(counts.wronglyRefused) + ", hangs " + std::to_string(counts.hangs) +
            ", lost updates: " + std::to_string(counts.lostUpdates));
}

// A post whose write went through and whose read after it failed is not left pending: posting
// it again would write without the row's lock, over what another user posted meanwhile. Here
// the read fails because the write took the till's right to read (a statement trigger of the
// accepted name revokes it), and another program's notification makes the read count the table.
TEST_F(ServerCuts, APostWrittenBeforeItsReadFailedIsNotPostedAgain) {
    const std::string role = "till_" + db.Name();
    ASSERT_EQ(admin->Exec("CREATE ROLE " + role +
                          " LOGIN; GRANT SELECT, INSERT, UPDATE, DELETE "
                          "ON \"Prodaja\", kupci, \"Roba\" TO " +
                          role +
                          "; DROP TRIGGER prodaja_notify ON kupci; CREATE FUNCTION take_reads() "
                          "RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN EXECUTE "
                          "'REVOKE SELECT ON kupci FROM " +
                          role +
                          "'; RETURN NULL; END $$; CREATE TRIGGER prodaja_notify AFTER UPDATE ON "
                          "kupci FOR EACH STATEMENT EXECUTE FUNCTION take_reads()"),
              "");
    rel::TempDir dirC{rel::MemoryParent()};
    auto c = StartUser(dirC, "tillC", role);
    ASSERT_EQ(Ask(*c, Locate(2)), "ok found");
    ASSERT_EQ(Ask(*c, "edit kupci"), "ok");
    ASSERT_EQ(Ask(*c, "set kupci ImeKupca C 1"), "ok");
    ASSERT_EQ(admin->Exec("SELECT pg_notify('prodaja_' || 'kupci'::regclass::oid, '')"), "");
    const std::string posted = Ask(*c, "post kupci");
    EXPECT_EQ(posted.rfind("error ", 0), 0u) << posted;
    EXPECT_EQ(Stored(2), "C 1");
    ASSERT_EQ(admin->Exec("GRANT SELECT ON kupci TO " + role +
                          "; CREATE OR REPLACE FUNCTION take_reads() RETURNS trigger LANGUAGE "
                          "plpgsql AS $$ BEGIN RETURN NULL; END $$"),
              "");
    EXPECT_EQ(Ask(*c, "state kupci"), "ok browse") << "the written row was left pending";
    OtherPosts(2, "B 1");
    Ask(*c, "post kupci");
    EXPECT_EQ(Stored(2), "B 1") << "the row was posted again over another user's post";
    c.reset();
    admin->Exec("DROP OWNED BY " + role);
    rel::Pg(rel::WithSetting(db.ConnInfo(), "dbname", "postgres")).Exec("DROP ROLE " + role);
}

}  // namespace
