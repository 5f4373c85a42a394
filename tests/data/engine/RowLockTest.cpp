// SPDX-License-Identifier: GPL-3.0-or-later
// Row locks between cursors and between processes, over table files and server tables: one
// holder per row, released by unlock, delete, close and the holder's death, and never a lock on
// the table file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Engine.h"
#include "Stores.h"
#include "TestFiles.h"

namespace {

using engine::Value;

// The customers' table with three rows, in a table file or on a server.
class RowLockFixture {
protected:
    void Make(teststores::Kind kind) {
        engine::Start();
        store_ = teststores::Store::Make(
            kind, "kupci.db",
            "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))",
            "CREATE TABLE kupci (\"IDKupca\" integer PRIMARY KEY, \"ImeKupca\" varchar(250))");
        store_->Exec("INSERT INTO kupci VALUES (1, 'Ana'), (2, 'Marko'), (3, 'Jelena')");
        path_ = store_->Where();
    }

    std::unique_ptr<engine::Cursor> Open() { return store_->Open({0, 1}); }

    // The error code LockForEdit fails with, or 0 when it locks.
    static int LockResult(engine::Cursor& c, engine::RowId id) {
        try {
            c.LockForEdit(id);
            return 0;
        } catch (const EDBEngineError& e) {
            return e.ErrorCode();
        }
    }

    std::unique_ptr<teststores::Store> store_;
    std::string path_;  // what messages name the table by
};

// Over a table file only: how the locks are kept beside the file, and who may take them.
class RowLockTest : public RowLockFixture, public ::testing::Test {
protected:
    void SetUp() override { Make(teststores::Kind::File); }
    const std::string& Folder() const { return store_->Folder(); }
};

// Over a table file and a server table alike.
class StoreRowLockTest : public RowLockFixture, public ::testing::TestWithParam<teststores::Kind> {
protected:
    void SetUp() override { Make(GetParam()); }
};

TEST_P(StoreRowLockTest, SecondCursorIsRefusedInItsOwnWords) {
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

// Failures name the case, not its bytes.
void PrintTo(const Release& c, std::ostream* os) {
    *os << c.name;
}

class RowLockReleaseTest : public RowLockFixture,
                           public ::testing::TestWithParam<std::tuple<Release, teststores::Kind>> {
protected:
    void SetUp() override { Make(std::get<1>(GetParam())); }
};

TEST_P(RowLockReleaseTest, FreesTheRow) {
    auto holder = Open(), other = Open();
    holder->LockForEdit(2);
    ASSERT_EQ(LockResult(*other, 2), engine::kErrRecordLocked);
    std::get<0>(GetParam()).release(holder, 2);
    EXPECT_EQ(LockResult(*other, 2), std::get<0>(GetParam()).laterLock);
}

INSTANTIATE_TEST_SUITE_P(Ways, RowLockReleaseTest,
                         ::testing::Combine(::testing::ValuesIn(kReleases),
                                            ::testing::Values(teststores::Kind::File,
                                                              teststores::Kind::Server)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    teststores::KindName(std::get<1>(info.param));
                         });

TEST_P(StoreRowLockTest, LockReadsTheRowAgainFromTheFile) {
    auto c = Open();
    ASSERT_EQ(c->ReadAt(1, 1).at(0).values[1], Value::Text("Ana"));
    store_->Exec("UPDATE kupci SET \"ImeKupca\" = 'Ana Petrović' WHERE \"IDKupca\" = 1");
    auto row = c->LockForEdit(1);
    EXPECT_EQ(row.rowid, 1);
    EXPECT_EQ(row.recno, 1);
    EXPECT_EQ(row.values[1], Value::Text("Ana Petrović"));
}

TEST_P(StoreRowLockTest, RowDeletedByAnotherUserIsReportedAndNotLocked) {
    auto c = Open(), other = Open();
    store_->Exec("DELETE FROM kupci WHERE \"IDKupca\" = 3");
    EXPECT_EQ(LockResult(*c, 3), engine::kErrRecordDeleted);
    store_->Exec("INSERT INTO kupci VALUES (3, 'Nova')");
    EXPECT_EQ(LockResult(*other, 3), 0) << "the failed lock was kept";
}

TEST_F(RowLockTest, LeavesTheFileAndItsFolderAsTheyWere) {
    auto c = Open();
    std::string before = testfiles::ReadBytes(path_);
    const auto names = testfiles::ListDir(Folder());
    c->LockForEdit(1);
    EXPECT_TRUE(testfiles::ReadBytes(path_) == before) << "the file's bytes changed";
    EXPECT_EQ(testfiles::ListDir(Folder()), names) << "a file was made for the locks";
    // Other programs go on reading and writing the file, the locked row included.
    testfiles::Sql sql(path_);
    sqlite3_busy_timeout(sql.Handle(), 0);
    sql.Exec("UPDATE kupci SET ImeKupca = 'x' WHERE IDKupca = 1");
    EXPECT_EQ(sql.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = 1"), "x");
}

// The same file reached by another path: each way of linking must lock in the one place.
struct OtherPath {
    const char* name;
    // Makes another path to `file` (inside `elsewhere`, a folder of its own) and returns the
    // folder and the name a cursor opens it by.
    std::function<std::pair<std::string, std::string>(const std::string& file,
                                                      const std::string& elsewhere)>
        make;
};

const OtherPath kOtherPaths[] = {
    {"SymbolicLinkToTheFile",
     [](const std::string& file, const std::string& elsewhere) {
         std::filesystem::create_symlink(file, elsewhere + "/kupci.db");
         return std::pair(elsewhere, std::string("kupci.db"));
     }},
    {"HardLinkInAnotherFolder",
     [](const std::string& file, const std::string& elsewhere) {
         std::filesystem::create_hard_link(file, elsewhere + "/kupci.db");
         return std::pair(elsewhere, std::string("kupci.db"));
     }},
    {"HardLinkUnderAnotherName",
     [](const std::string& file, const std::string&) {
         std::string dir = file.substr(0, file.find_last_of('/'));
         std::filesystem::create_hard_link(file, dir + "/KUPCI-copy.db");
         return std::pair(dir, std::string("KUPCI-copy.db"));
     }},
    {"SymbolicLinkToTheFolder",
     [](const std::string& file, const std::string& elsewhere) {
         std::string link = elsewhere + "/shop";
         std::filesystem::create_directory_symlink(file.substr(0, file.find_last_of('/')), link);
         return std::pair(link, std::string("kupci.db"));
     }},
};

// Failures name the case, not its bytes.
void PrintTo(const OtherPath& c, std::ostream* os) {
    *os << c.name;
}

class RowLockOtherPathTest : public RowLockTest, public ::testing::WithParamInterface<OtherPath> {};

TEST_P(RowLockOtherPathTest, LocksTheFileWhateverPathReachedIt) {
    testfiles::TempDir elsewhere;
    auto [folder, name] = GetParam().make(path_, elsewhere.Path());
    engine::Database other(folder);
    auto linked = engine::Cursor::Open(other, name);
    linked->BindColumns({0, 1});
    auto direct = Open();
    direct->LockForEdit(2);
    EXPECT_EQ(LockResult(*linked, 2), engine::kErrRecordLocked) << "two paths, two locks";
    EXPECT_EQ(LockResult(*linked, 3), 0);
    EXPECT_EQ(LockResult(*direct, 3), engine::kErrRecordLocked);
    direct->Unlock(2);
    EXPECT_EQ(LockResult(*linked, 2), 0);
    EXPECT_TRUE(testfiles::ListDir(elsewhere.Path()).size() <= 1) << "a file was made there";
}

INSTANTIATE_TEST_SUITE_P(Links, RowLockOtherPathTest, ::testing::ValuesIn(kOtherPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// What another user may have put where older versions kept their lock file: a link to a file
// elsewhere, a link to nowhere, a folder. None of it is followed, opened, locked or made.
TEST_F(RowLockTest, APlantedLockFileIsNeitherFollowedNorLocked) {
    testfiles::TempDir elsewhere;
    const std::string victim = elsewhere.File("passwd");
    testfiles::WriteBytes(victim, "root:x:0:0\n");
    const std::string dangling = elsewhere.File("made-by-the-program");
    struct Planted {
        const char* name;
        std::function<void(const std::string& at)> plant;
    } planted[] = {
        {"a link to another user's file",
         [&](const std::string& at) { std::filesystem::create_symlink(victim, at); }},
        {"a link to nowhere",
         [&](const std::string& at) { std::filesystem::create_symlink(dangling, at); }},
        {"a folder", [](const std::string& at) { std::filesystem::create_directory(at); }},
    };
    for (auto& p : planted) {
        SCOPED_TRACE(p.name);
        const std::string at = path_ + "-locks";
        std::filesystem::remove_all(at);
        p.plant(at);
        {
            auto a = Open(), b = Open();
            EXPECT_EQ(LockResult(*a, 1), 0);
            EXPECT_EQ(LockResult(*b, 1), engine::kErrRecordLocked) << "the row lock still works";
            EXPECT_FALSE(std::filesystem::exists(dangling)) << "a file was made through the link";
            // Another process sees no lock on the linked file.
            int fd = ::open(victim.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 0;
            fl.l_len = 0;
            ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
            EXPECT_EQ(fl.l_type, F_UNLCK) << "the linked file was locked";
            ::close(fd);
        }
        EXPECT_EQ(testfiles::ReadBytes(victim), "root:x:0:0\n");
    }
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

TEST_P(StoreRowLockTest, AnotherProcessIsRefusedAndTheHoldersDeathFreesTheRow) {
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
    store_->AwaitRowFreed(1);
    EXPECT_EQ(LockResult(*c, 1), 0) << "the lock outlived its holder";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRowLockTest,
                         ::testing::Values(teststores::Kind::File, teststores::Kind::Server),
                         [](const auto& info) {
                             return std::string(teststores::KindName(info.param));
                         });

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

// Locks are held through descriptors of the table files; closing the tables closes them, so a
// process that opens many files in turn (a tool, a test, a fuzzer) does not keep them all open.
TEST_F(RowLockTest, ClosingTheLastCursorOnAFileClosesItsLockDescriptors) {
    auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFds();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "round" + std::to_string(i) + ".db";
        testfiles::ExecOn(Folder() + "/" + name,
                          "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT);"
                          "INSERT INTO t VALUES (1, 'x')");
        engine::Database db(Folder());
        auto a = engine::Cursor::Open(db, name), b = engine::Cursor::Open(db, name);
        a->BindColumns({0, 1});
        b->BindColumns({0, 1});
        a->LockForEdit(1);
        a.reset();  // b still has the file open: a's descriptor is kept for it
        EXPECT_EQ(LockResult(*b, 1), 0) << "the closed cursor's lock outlived it";
        b.reset();
        std::filesystem::remove(Folder() + "/" + name);
    }
    EXPECT_EQ(openFds(), before);
}

// A shop's folder open to every user: whoever may write the table may lock its rows, whoever
// locked one first. Needs root, to be two users.
TEST_F(RowLockTest, EveryUserWhoMayWriteTheTableMayLockItsRows) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody, to lock as two users";
    ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    const mode_t mask = ::umask(022);
    {
        auto mine = Open();
        mine->LockForEdit(1);
        mine->Unlock(1);
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    char report = 0;
    pid_t child = ForkReporting(
        [&] {
            if (::setgid(gid) != 0 || ::setuid(uid) != 0)
                return 'U';
            try {
                auto theirs = Open();
                if (theirs->ReadOnly())
                    return 'R';
                int first = LockResult(*theirs, 1), second = LockResult(*theirs, 2);
                return first == 0 && second == 0 ? 'L' : 'F';
            } catch (...) {
                return 'E';
            }
        },
        &report);
    ::umask(mask);
    ASSERT_GT(child, 0);
    EXPECT_EQ(report, 'L') << "the second user could not lock a row (U: no setuid, R: read-only, "
                              "F: refused, E: failed to open)";
    KillAndReap(child);
}

}  // namespace
