// SPDX-License-Identifier: GPL-3.0-or-later
// The server killed during posting: the crash driver posts through the table layer to tables on
// a cluster of this test's own, whose postmaster and backends are killed with kill -9 at random
// moments and started again on the same files. Every acknowledged row must be there, whole,
// the driver must end with the engine's words for a lost server, and the next post must work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "CrashChecks.h"
#include "CrashValues.h"
#include "Harness.h"
#include "Server.h"
#include "Tables.h"

namespace {

// The table layer's folder for this process, left at the end whatever the test's outcome.
struct InFolder {
    explicit InFolder(const std::string& dir) { ok = ::chdir(dir.c_str()) == 0; }
    ~InFolder() { (void)::chdir("/"); }
    bool ok;
};

TEST(ServerCrashDuringPosting, EveryAcknowledgedRowSurvivesWholeAndTheNextPostWorks) {
    const int rounds = rel::Scaled(5, 100);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    rel::OwnCluster cluster;
    ASSERT_TRUE(cluster.Ok()) << "the suite's own cluster did not start (tools/pg-cluster.sh)";
    rel::Pg admin(cluster.AdminConnInfo());
    rel::MakeServerTables(admin, 0);
    rel::TempDir dir(rel::MemoryParent());
    rel::WriteTablesConf(dir.Path(), cluster.AdminConnInfo());
    InFolder in(dir.Path());
    ASSERT_TRUE(in.ok);
    rel::UseFixedDateFormat();

    int acknowledged = 0, unacknowledgedDurable = 0, clearErrors = 0, hangs = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        rel::EmptyServerTables(admin);
        rel::Child driver({rel::ProgramPath("reliability_crash_driver")}, dir.Path());
        rel::Acknowledged ack;
        const int target = std::uniform_int_distribution<int>(1, rel::Scaled(12, 40))(random);
        while (ack.posts < target && ack.error.empty()) {
            auto line = driver.ReadLine();
            if (!line)
                break;
            rel::Note(ack, *line);
        }
        ASSERT_TRUE(ack.error.empty()) << "the driver failed before the crash: " << ack.error;
        ::usleep(std::uniform_int_distribution<int>(0, 4000)(random));
        ASSERT_TRUE(cluster.Crash()) << "the server could not be killed";
        // The driver's post under way fails and it ends; one still running has hung.
        pollfd out{driver.ReadFd(), POLLIN, 0};
        while (::poll(&out, 1, 30000) == 1) {
            auto line = driver.ReadLine();
            if (!line)
                break;
            rel::Note(ack, *line);
        }
        driver.Kill(SIGKILL);
        int status = driver.Wait();
        if (WIFSIGNALED(status)) {
            ++hangs;
            ADD_FAILURE() << "the driver hung after the server was killed";
        } else if (rel::ClearServerError(ack.error)) {
            ++clearErrors;
        } else {
            ADD_FAILURE() << "the driver ended with status " << status << ", last error '"
                          << ack.error << "'";
        }
        acknowledged += ack.posts;
        ASSERT_TRUE(cluster.Resume()) << "the server did not start again after the crash";

        std::set<int> customers, sales;
        rel::ExpectStoredAsPosted(
            admin.Rows("SELECT \"IDKupca\", \"ImeKupca\" FROM kupci"),
            admin.Rows("SELECT \"IDProdaje\", \"Datum\", \"Kupac\", \"Roba\" FROM \"Prodaja\""),
            ack.customers, ack.sales, ack.changed, &unacknowledgedDurable, &customers, &sales);

        // A program opened after the restart sees the same rows, and its post works.
        rel::SalesTables tables;
        ASSERT_NO_THROW(tables.OpenAll());
        EXPECT_EQ(tables.prodaja.RecordCount(), static_cast<std::int64_t>(sales.size()));
        EXPECT_EQ(tables.kupci.RecordCount(), static_cast<std::int64_t>(customers.size()));
        tables.prodaja.Append();
        tables.prodajaIDProdaje->SetText("100000");
        tables.prodajaDatum->SetText("01.01.2025");
        ASSERT_NO_THROW(tables.prodaja.Post());
        EXPECT_EQ(admin.Text("SELECT \"Datum\" FROM \"Prodaja\" WHERE \"IDProdaje\" = 100000"),
                  "2025-01-01");
    }
    rel::Figure("server crash during posting",
                std::to_string(rounds) + " kills of the server, " + std::to_string(acknowledged) +
                    " acknowledged posts, " + std::to_string(unacknowledgedDurable) +
                    " posts durable before their acknowledgement, " + std::to_string(clearErrors) +
                    " drivers ended with the lost-server message, " + std::to_string(hangs) +
                    " hung, lost or half-written rows: " +
                    (::testing::Test::HasFailure() ? "SOME (see failures)" : "0"));
}

}  // namespace
