// Row locks between cursors and between processes: one holder per row, released by unlock,
// delete, close and the holder's death, and never a lock on the table file itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Engine.h"
#include "TestFiles.h"

namespace {

using engine::Value;

class RowLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine::Start();
        testfiles::ExecOn(path_,
                          "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));"
                          "INSERT INTO kupci VALUES (1, 'Ana'), (2, 'Marko'), (3, 'Jelena');");
    }

    std::unique_ptr<engine::Cursor> Open() {
        auto c = engine::Cursor::Open(db_, "kupci.db");
        c->BindColumns({0, 1});
        return c;
    }

    // The error code LockForEdit fails with, or 0 when it locks.
    static int LockResult(engine::Cursor& c, engine::RowId id) {
        try {
            c.LockForEdit(id);
            return 0;
        } catch (const EDBEngineError& e) {
            return e.ErrorCode();
        }
    }

    testfiles::TempDir dir_;
    std::string path_ = dir_.File("kupci.db");
    engine::Database db_{dir_.Path()};
};

TEST_F(RowLockTest, SecondCursorIsRefusedInItsOwnWords) {
    auto a = Open(), b = Open();
    a->LockForEdit(1);
    try {
        b->LockForEdit(1);
        FAIL() << "two cursors locked one row";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRecordLocked);
        EXPECT_NE(e.Message().find("locked by another user"), std::string::npos) << e.what();
        EXPECT_NE(e.Message().find(path_), std::string::npos) << e.what();
    }
    EXPECT_EQ(LockResult(*b, 2), 0) << "another row stays free";
    EXPECT_EQ(LockResult(*a, 1), 0) << "the holder may lock its row again";
    EXPECT_EQ(LockResult(*a, 2), engine::kErrRecordLocked);
}

struct Release {
    const char* name;
    std::function<void(std::unique_ptr<engine::Cursor>& holder, engine::RowId id)> release;
    int laterLock;  // what another cursor's lock of the row gives afterwards
};

const Release kReleases[] = {
    {"Unlock", [](auto& h, engine::RowId id) { h->Unlock(id); }, 0},
    {"Close", [](auto& h, engine::RowId) { h.reset(); }, 0},
    {"Delete", [](auto& h, engine::RowId id) { h->Delete(id); }, engine::kErrRecordDeleted},
    {"ModifyOfTheRowId",
     [](auto& h, engine::RowId id) {
         EXPECT_EQ(h->Modify(id, {{0, Value::Int(id + 100)}}), id + 100);
     },
     engine::kErrRecordDeleted},
};

class RowLockReleaseTest : public RowLockTest, public ::testing::WithParamInterface<Release> {};

TEST_P(RowLockReleaseTest, FreesTheRow) {
    auto holder = Open(), other = Open();
    holder->LockForEdit(2);
    ASSERT_EQ(LockResult(*other, 2), engine::kErrRecordLocked);
    GetParam().release(holder, 2);
    EXPECT_EQ(LockResult(*other, 2), GetParam().laterLock);
}

INSTANTIATE_TEST_SUITE_P(Ways, RowLockReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RowLockTest, LockReadsTheRowAgainFromTheFile) {
    auto c = Open();
    ASSERT_EQ(c->ReadAt(1, 1).at(0).values[1], Value::Text("Ana"));
    testfiles::ExecOn(path_, "UPDATE kupci SET ImeKupca = 'Ana Petrović' WHERE IDKupca = 1");
    auto row = c->LockForEdit(1);
    EXPECT_EQ(row.rowid, 1);
    EXPECT_EQ(row.recno, 1);
    EXPECT_EQ(row.values[1], Value::Text("Ana Petrović"));
}

TEST_F(RowLockTest, RowDeletedByAnotherUserIsReportedAndNotLocked) {
    auto c = Open(), other = Open();
    testfiles::ExecOn(path_, "DELETE FROM kupci WHERE IDKupca = 3");
    EXPECT_EQ(LockResult(*c, 3), engine::kErrRecordDeleted);
    testfiles::ExecOn(path_, "INSERT INTO kupci VALUES (3, 'Nova')");
    EXPECT_EQ(LockResult(*other, 3), 0) << "the failed lock was kept";
}

TEST_F(RowLockTest, IsNotALockOnTheTableFile) {
    auto c = Open();
    std::string before = testfiles::ReadBytes(path_);
    c->LockForEdit(1);
    EXPECT_TRUE(testfiles::ReadBytes(path_) == before) << "the file's bytes changed";
    EXPECT_TRUE(std::filesystem::exists(path_ + "-locks"));
    // Other programs go on reading and writing the file, the locked row included.
    testfiles::Sql sql(path_);
    sqlite3_busy_timeout(sql.Handle(), 0);
    sql.Exec("UPDATE kupci SET ImeKupca = 'x' WHERE IDKupca = 1");
    EXPECT_EQ(sql.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = 1"), "x");
}

// Runs `child` in a forked process that reports one byte to the parent and then waits to be
// killed; returns its pid once the byte has arrived, and the byte.
pid_t ForkReporting(const std::function<char()>& child, char* report) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        char byte = child();
        if (::write(fds[1], &byte, 1) != 1)
            ::_exit(2);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], report, 1) != 1)
        *report = '?';
    ::close(fds[0]);
    return pid;
}

void KillAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(RowLockTest, AnotherProcessIsRefusedAndTheHoldersDeathFreesTheRow) {
    char report = 0;
    // Forked before this process opens anything, so the child shares none of its files.
    pid_t holder = ForkReporting(
        [&] {
            // Left open: the child holds the lock until it dies.
            engine::Cursor* c = Open().release();
            return LockResult(*c, 1) == 0 ? 'L' : 'F';
        },
        &report);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(report, 'L');
    auto c = Open();
    EXPECT_EQ(LockResult(*c, 1), engine::kErrRecordLocked);
    EXPECT_EQ(LockResult(*c, 2), 0);
    KillAndReap(holder);
    EXPECT_EQ(LockResult(*c, 1), 0) << "the lock outlived its holder";
}

TEST_F(RowLockTest, ProcessIsRefusedARowThisProcessHolds) {
    auto c = Open();
    c->LockForEdit(2);
    char report = 0;
    pid_t child = ForkReporting(
        [&] {
            auto mine = Open();
            int locked = LockResult(*mine, 2), free = LockResult(*mine, 3);
            return locked == engine::kErrRecordLocked && free == 0 ? 'R' : 'F';
        },
        &report);
    ASSERT_GT(child, 0);
    EXPECT_EQ(report, 'R');
    KillAndReap(child);
    EXPECT_EQ(LockResult(*Open(), 3), 0);
}

}  // namespace
