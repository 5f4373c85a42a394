// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables restore and backup killed with kill -9 at random moments: after each kill of a
// restore the shop's folder holds its tables as before or as restored, or an unfinished restore
// that check names the command for, and the next restore leaves the restored tables and nothing
// else behind; whatever killed backups leave, the next backup removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

namespace fs = std::filesystem;

// These names serve both for the files in the shop's folder and for those inside a backup. The 6
// in Restored and the 3 files expected of each backup in BackupKilled follow from the three
// entries, so a table added here changes both numbers.
const std::vector<std::string> kTables = {"Prodaja.db", "kupci.db", "Roba.db"};

struct Ran {
    int status = -1;  // the wait status
    std::string out;
};

// Runs the tool to its end in `cwd`.
Ran Tool(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {PRODAJA_TABLES};
    argv.insert(argv.end(), args.begin(), args.end());
    rel::Child tool(argv, cwd);
    Ran ran;
    while (auto line = tool.ReadLine()) ran.out += *line + "\n";
    // Reading to the end of the output comes first, so a tool that prints a lot cannot stall on
    // unread output while the test waits for it to exit.
    ran.status = tool.Wait();
    return ran;
}

// WEXITSTATUS means something only after a normal exit, hence the order; a tool ended by a signal
// counts as failed.
bool Succeeded(const Ran& ran) {
    return WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
}

// Starts the tool and kills it `delay` later; returns its wait status.
int ToolKilledAfter(const std::vector<std::string>& args, const std::string& cwd,
                    std::chrono::microseconds delay) {
    std::vector<std::string> argv = {PRODAJA_TABLES};
    argv.insert(argv.end(), args.begin(), args.end());
    rel::Child tool(argv, cwd);
    ::usleep(static_cast<useconds_t>(delay.count()));
    // SIGKILL cannot be caught, so the tool gets no chance to tidy up. With a long delay it may
    // already have finished, and the status is then that of a normal exit.
    tool.Kill(SIGKILL);
    while (tool.ReadLine()) {
    }
    return tool.Wait();
}

// The tables as restored from `backup`, each replaced file kept beside its table, nothing else.
bool Restored(const std::map<std::string, std::string>& now,
              const std::map<std::string, std::string>& before, const std::string& backup) {
    // Three tables and one kept file for each. With the total fixed, the loop finding a table and
    // a kept file for every name leaves no room for any other file.
    if (now.size() != 6)
        return false;
    for (const auto& name : kTables) {
        auto table = now.find(name);
        // The end of a kept file's name is not known here. The map is sorted, so the first key not
        // below the prefix is the kept file if there is one; otherwise it is some other name or
        // the end, which the checks below reject.
        auto kept = now.lower_bound(name + ".before-restore-20");
        if (table == now.end() || table->second != rel::ReadBytes(backup + "/" + name) ||
            kept == now.end() || kept->first.rfind(name + ".before-restore-20", 0) != 0 ||
            kept->second != before.at(name))
            return false;
    }
    return true;
}

void PutBack(const std::string& dir, const std::map<std::string, std::string>& contents) {
    // Everything goes, not just the tables: files kept by an earlier round's restore would push
    // the count in Restored past 6.
    for (const auto& entry : rel::Snapshot(dir)) fs::remove_all(dir + "/" + entry.first);
    for (const auto& [name, bytes] : contents) rel::WriteBytes(dir + "/" + name, bytes);
}

TEST(RestoreKilled, LeavesTheTablesAsBeforeOrRestoredOrSaysWhatFinishesIt) {
    const int rounds = rel::Scaled(20, 100);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    rel::TempDir root;
    const std::string shop = root.File("shop"), backups = root.File("backups");
    ASSERT_TRUE(Succeeded(Tool({"demo", shop}, root.Path())));
    Ran made = Tool({"backup", backups, shop}, root.Path());
    ASSERT_TRUE(Succeeded(made)) << made.out;
    // The prefix is 13 characters long and the path runs to the end of the line: for "Backed up to
    // /t/b" the newline is at 17, so 17 - 13 = 4 characters are taken, "/t/b".
    const std::string backup = made.out.substr(13, made.out.find('\n') - 13);  // "Backed up to "
    {
        // These edits make the shop differ from its backup, so a restore has something to change.
        // The block ends both connections before the snapshot is taken.
        rel::Sql sales(shop + "/Prodaja.db");
        ASSERT_EQ(sales.Exec("DELETE FROM Prodaja WHERE IDProdaje > 50"), "");
        rel::Sql customers(shop + "/kupci.db");
        ASSERT_EQ(customers.Exec("UPDATE kupci SET ImeKupca = 'Posle' WHERE IDKupca = 3"), "");
    }
    const auto before = rel::Snapshot(shop);
    const std::vector<std::string> restore = {"restore", backup, shop};
    // The kills fall anywhere within the length of a run that is not killed.
    const auto start = std::chrono::steady_clock::now();
    // This run also restores the shop; PutBack undoes that at the start of the first round.
    ASSERT_TRUE(Succeeded(Tool(restore, root.Path())));
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);

    int asBefore = 0, restored = 0, halfway = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        PutBack(shop, before);
        std::uniform_int_distribution<long> delay(0, length.count());
        ToolKilledAfter(restore, root.Path(), std::chrono::microseconds(delay(random)));
        const auto now = rel::Snapshot(shop);
        if (now == before) {
            ++asBefore;
        } else if (Restored(now, before, backup)) {
            ++restored;
            // No second restore here: it would start from restored tables, while Restored wants
            // the kept files to hold the bytes in `before`.
            continue;
        } else {
            ++halfway;
            Ran check = Tool({"check", shop}, root.Path());
            EXPECT_FALSE(Succeeded(check)) << "check passed half-restored tables";
            EXPECT_NE(check.out.find("Run prodaja-tables restore " + backup + " " + shop),
                      std::string::npos)
                << check.out;
        }
        // Runs from an untouched shop or a half-restored one. In both cases the kept files must
        // hold the tables from before the first attempt, not half-restored ones.
        Ran again = Tool(restore, root.Path());
        EXPECT_TRUE(Succeeded(again)) << again.out;
        EXPECT_TRUE(Restored(rel::Snapshot(shop), before, backup))
            << "the next restore left other files, or other tables";
    }
    rel::Figure("restore killed",
                std::to_string(rounds) + " kills: " + std::to_string(asBefore) +
                    " before it changed anything, " + std::to_string(halfway) + " halfway, " +
                    std::to_string(restored) + " after it was done; files left behind or tables " +
                    "half restored without a word: " +
                    (::testing::Test::HasFailure() ? "SOME (see failures)" : "0"));
}

TEST(BackupKilled, LeavesNothingTheNextBackupDoesNotRemove) {
    const int rounds = rel::Scaled(10, 30);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    rel::TempDir root;
    const std::string shop = root.File("shop"), backups = root.File("backups");
    ASSERT_TRUE(Succeeded(Tool({"demo", shop, "--sales", "20000"}, root.Path())));
    const std::vector<std::string> backup = {"backup", backups, shop};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Succeeded(Tool(backup, root.Path())));
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);

    int hiddenLeft = 0;
    for (int round = 0; round < rounds; ++round) {
        // Nothing is reset between rounds, so each backup starts among whatever the killed ones
        // before it left.
        std::uniform_int_distribution<long> delay(0, length.count());
        ToolKilledAfter(backup, root.Path(), std::chrono::microseconds(delay(random)));
        // Adds one for each name that starts with a dot. A folder that outlives several rounds is
        // counted in each of them; the sum is only reported, not checked.
        for (const auto& entry : rel::Snapshot(backups)) hiddenLeft += entry.first[0] == '.';
    }
    Ran last = Tool({"backup", backups, shop, "--keep", "2"}, root.Path());
    ASSERT_TRUE(Succeeded(last)) << last.out;
    std::vector<std::string> names;
    for (const auto& entry : rel::Snapshot(backups)) names.push_back(entry.first);
    // Finished backups from the timed run and from late kills pile up too, so the limit of two
    // also checks that --keep removed the surplus.
    ASSERT_LE(names.size(), 2u);
    for (const auto& name : names) {
        EXPECT_EQ(name.rfind("prodaja-20", 0), 0u) << name << " left behind";
        // One file for each table; a backup cut short but given a finished name would fail here.
        EXPECT_EQ(rel::Snapshot(backups + "/" + name).size(), 3u) << name;
    }
    rel::Figure("backup killed",
                std::to_string(rounds) + " kills, " + std::to_string(hiddenLeft) +
                    " unfinished folders seen between them; left after the " +
                    "next backup: " + (::testing::Test::HasFailure() ? "SOME" : "0"));
}

}  // namespace
