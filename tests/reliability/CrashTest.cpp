// SPDX-License-Identifier: GPL-3.0-or-later
// Crash during posting: the crash driver posts through the table layer and is killed with
// kill -9 at random moments. After each kill the next open through the table layer must roll back
// what the kill left unfinished, and the files must hold every acknowledged row, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "CrashChecks.h"
#include "CrashValues.h"
#include "Harness.h"
#include "Tables.h"

namespace {

// A journal SQLite would roll back: its header begins with the magic number, written only once
// the journal is on disk and before the file itself is touched. A kill before that leaves a
// journal whose header is zeros, which changes nothing and is ignored.
bool HotJournalLeft(const std::string& dir) {
    for (const char* name : {"Prodaja.db-journal", "kupci.db-journal"}) {
        std::string journal = rel::ReadBytes(dir + "/" + name);
        if (!journal.empty() && journal[0] != 0)
            return true;
    }
    return false;
}

TEST(CrashDuringPosting, EveryAcknowledgedRowSurvivesWholeAndTheNextOpenWorks) {
    const int rounds = rel::Scaled(20, 100);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    rel::TempDir dir;
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);  // the table layer's folder for this process
    rel::UseFixedDateFormat();
    rel::SalesTables tables;

    int acknowledgedPosts = 0, hotJournals = 0, unacknowledgedDurable = 0, driverDeaths = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        tables.prodaja.Close();
        tables.kupci.Close();
        tables.roba.Close();
        rel::RemoveTableFiles(dir.Path());
        rel::MakeSalesFiles(dir.Path(), 0);

        rel::Child driver({rel::ProgramPath("reliability_crash_driver")}, dir.Path());
        rel::Acknowledged ack;
        const int target = std::uniform_int_distribution<int>(1, rel::Scaled(12, 40))(random);
        bool ended = false;
        while (ack.posts < target && ack.error.empty()) {
            auto line = driver.ReadLine();
            if (!line) {
                ended = true;
                break;
            }
            rel::Note(ack, *line);
        }
        ::usleep(std::uniform_int_distribution<int>(0, 4000)(random));
        driver.Kill(SIGKILL);
        int status = driver.Wait();
        while (auto line = driver.ReadLine()) rel::Note(ack, *line);
        EXPECT_TRUE(ack.error.empty()) << "the driver's post failed: " << ack.error;
        if (ended || !WIFSIGNALED(status)) {
            ++driverDeaths;
            ADD_FAILURE() << "the driver stopped by itself, status " << status;
            continue;
        }
        acknowledgedPosts += ack.posts;
        bool hot = HotJournalLeft(dir.Path());
        hotJournals += hot;

        // The next open goes through the table layer, which rolls a hot journal back.
        ASSERT_NO_THROW(tables.OpenAll());
        EXPECT_FALSE(HotJournalLeft(dir.Path())) << "the open left a hot journal in place";
        for (const char* file : {"Prodaja.db", "kupci.db", "Roba.db"})
            EXPECT_EQ(rel::IntegrityCheck(dir.File(file)), "ok") << file;

        rel::Sql kupci(dir.File("kupci.db"), true), prodaja(dir.File("Prodaja.db"), true);
        std::set<int> customers, sales;
        rel::ExpectStoredAsPosted(kupci.Rows("SELECT IDKupca, ImeKupca FROM kupci"),
                                  prodaja.Rows("SELECT IDProdaje, Datum, Kupac, Roba FROM prodaja"),
                                  ack.customers, ack.sales, ack.changed, &unacknowledgedDurable,
                                  &customers, &sales);

        // The table layer sees the same rows, and the next post works.
        EXPECT_EQ(tables.prodaja.RecordCount(), static_cast<std::int64_t>(sales.size()));
        EXPECT_EQ(tables.kupci.RecordCount(), static_cast<std::int64_t>(customers.size()));
        tables.prodaja.Last();
        if (!sales.empty()) {
            EXPECT_EQ(tables.prodajaIDProdaje->Text(), std::to_string(*sales.rbegin()));
        }
        tables.prodaja.Append();
        tables.prodajaIDProdaje->SetText("100000");
        tables.prodajaDatum->SetText("01.01.2025");
        ASSERT_NO_THROW(tables.prodaja.Post());
        EXPECT_EQ(prodaja.Text("SELECT Datum FROM prodaja WHERE IDProdaje = 100000"), "2025-01-01");
    }
    tables.prodaja.Close();
    tables.kupci.Close();
    tables.roba.Close();
    ASSERT_EQ(::chdir("/"), 0);
    rel::Figure("crash during posting",
                std::to_string(rounds) + " kills, " + std::to_string(acknowledgedPosts) +
                    " acknowledged posts, " + std::to_string(hotJournals) +
                    " hot journals rolled back on the next open, " +
                    std::to_string(unacknowledgedDurable) +
                    " posts durable before their acknowledgement, " + std::to_string(driverDeaths) +
                    " driver failures, lost or half-written rows: " +
                    (::testing::Test::HasFailure() ? "SOME (see failures)" : "0"));
}

}  // namespace
