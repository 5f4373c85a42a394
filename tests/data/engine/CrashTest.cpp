// SPDX-License-Identifier: GPL-3.0-or-later
// A writer killed at a random moment leaves a sound file that holds every row it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "Engine.h"
#include "TestFiles.h"

namespace {

using engine::Value;

// Inserts rows until killed, writing each new row's id to `ackFd` once Insert has returned.
[[noreturn]] void WriteUntilKilled(const std::string& dir, int ackFd) {
    engine::Database db(dir);
    auto cursor = engine::Cursor::Open(db, "Prodaja.db");
    // The key, column 0, is left unbound: each Insert gives Datum, Kupac and Roba in that order,
    // and the key comes back as the new row's id.
    cursor->BindColumns({1, 2, 3});
    // The first change of an earlier row comes at i = 4, when five rows exist, so the row two
    // before the new one is there to change.
    for (std::int64_t i = 0;; ++i) {
        engine::RowId id =
            cursor->Insert({Value::Text("2024-05-01"), Value::Int(i % 40), Value::Int(i)});
        // Every fifth write also changes an earlier row, so the kill falls in updates too.
        if (i % 5 == 4)
            cursor->Modify(id - 2, {{2, Value::Int(-i)}});
        // The id goes out only after Insert, and on a fifth write Modify too, has returned. At
        // most one stored row can therefore lack its acknowledgement. A write this small to a pipe
        // is atomic, so the reader never gets part of an id.
        if (::write(ackFd, &id, sizeof id) != sizeof id)
            ::_exit(2);
    }
}

TEST(CrashDuringWrites, KilledWriterLeavesASoundFileWithEveryAcknowledgedRow) {
    engine::Start();
    std::random_device device;
    // The traced seed repeats the drawn numbers, but where the kill lands still depends on how the
    // two processes are scheduled.
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testfiles::TempDir dir;
        std::string path = dir.File("Prodaja.db");
        testfiles::ExecOn(path,
                          "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac "
                          "INTEGER, Roba INTEGER)");
        // The parent closes its own write end after the fork. If it stayed open, the read that
        // drains the pipe after the kill would never see the end and would block.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this branch, because the writer does not return. It must not run
        // the checks below or the destructors of the test's objects.
        if (child == 0) {
            ::close(fds[0]);
            WriteUntilKilled(dir.Path(), fds[1]);
        }
        ::close(fds[1]);
        std::set<engine::RowId> acknowledged;
        // At least one acknowledgement is awaited, so the kill falls while the writer is at work
        // and not before its first row.
        auto target = std::uniform_int_distribution<int>(1, 40)(random);
        engine::RowId id;
        // The loop also ends when the pipe closes, so a writer that stops early cannot hang the
        // test.
        while (static_cast<int>(acknowledged.size()) < target &&
               ::read(fds[0], &id, sizeof id) == sizeof id)
            acknowledged.insert(id);
        ::usleep(std::uniform_int_distribution<int>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit by the writer's own choice, such as the 2 after a failed acknowledgement, is no
        // signal and fails here. Ids it had already put in the pipe outlive it and are read next.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
        while (::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
        ::close(fds[0]);
        // With no acknowledged row the loss check below would pass without checking anything.
        ASSERT_FALSE(acknowledged.empty());

        // The engine opens the file first, rolling back what the kill left unfinished.
        engine::Database db(dir.Path());
        auto cursor = engine::Cursor::Open(db, "Prodaja.db");
        std::int64_t count = cursor->RecordCount();
        testfiles::Sql sql(path);
        EXPECT_EQ(sql.Text("PRAGMA integrity_check"), "ok");
        std::set<engine::RowId> stored;
        for (auto& s : sql.Column("SELECT IDProdaje FROM Prodaja")) stored.insert(std::stoll(s));
        for (auto a : acknowledged)
            EXPECT_TRUE(stored.count(a)) << "acknowledged row " << a << " lost";
        // The one extra row is an insert that was committed when the kill came before its id was
        // sent: with 12 acknowledged, 13 may be stored but not 14.
        EXPECT_LE(stored.size(), acknowledged.size() + 1) << "more rows than were written";
        EXPECT_EQ(count, static_cast<std::int64_t>(stored.size()));
        cursor->BindColumns({1});
        EXPECT_GT(cursor->Insert({Value::Text("2024-05-02")}), 0) << "a later write fails";
    }
}

}  // namespace

namespace {

// Runs `body` in a forked child and returns its exit status; the child's limits stay its own.
int InChild(const std::function<int()>& body) {
    // The child leaves by _exit, which runs no exit handlers and does not flush output buffers
    // copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported as 100 plus its number, so SIGKILL (9) gives 109 and cannot be
    // taken for one of the body's small codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(FileSizeLimit, WriteFailsWithTheEnginesMessageAndALaterWriteSucceeds) {
    testfiles::TempDir dir;
    std::string path = dir.File("kupci.db");
    testfiles::ExecOn(
        path,
        "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO kupci SELECT i, 'Kupac ' || i FROM n;");
    // Used as the limit, the present size lets existing pages be rewritten but does not let the
    // file grow.
    auto size = static_cast<rlim_t>(std::filesystem::file_size(path));
    // 1: no write failed; 2: the wrong error; 3: the later write failed.
    int status = InChild([&] {
        engine::Start();  // ignores SIGXFSZ, so the limit fails the write instead of the process
        engine::Database db(dir.Path());
        auto cursor = engine::Cursor::Open(db, "kupci.db");
        cursor->BindColumns({1});
        // Only the soft limit is lowered. The hard one stays unlimited, so the child can raise the
        // soft limit again for the later write.
        rlimit limit{size, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        // The first rows may still fit into free space in the file, so inserts go on until one
        // fails; 100 rows of 3000 characters are far more than that space.
        for (int i = 0; i < 100 && !failed; ++i) {
            try {
                cursor->Insert({Value::Text(std::string(3000, 'x'))});
            } catch (const EDBEngineError& e) {
                if (e.ErrorCode() != engine::kErrWrite ||
                    e.Message().find("size limit") == std::string::npos ||
                    e.Message().find(path) == std::string::npos)
                    return 2;
                failed = true;
            }
        }
        if (!failed)
            return 1;
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // The same cursor is used without reopening, to show that the failed write left it
            // able to write.
            cursor->Insert({Value::Text("posle")});
        } catch (const EDBEngineError&) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    testfiles::Sql sql(path);
    EXPECT_EQ(sql.Text("PRAGMA integrity_check"), "ok");
    // Only the 500 starting rows are counted, since how many long rows fitted before the limit is
    // not fixed.
    EXPECT_EQ(sql.Int("SELECT count(*) FROM kupci WHERE IDKupca <= 500"), 500);
    EXPECT_EQ(sql.Text("SELECT ImeKupca FROM kupci ORDER BY IDKupca DESC LIMIT 1"), "posle");
}

}  // namespace
