// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables backup and restore over a demo folder, while this process plays the other
// program: posting without pause, editing a row, or in the middle of a transaction.
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "Backup.h"
#include "ToolTest.h"

namespace {

using namespace tooltest;

// Runs the tool's backup, check and restore commands on a demo folder and judges them by exit
// status, output and the bytes left on disk. SetUp makes the folder, Backup() makes a backup and
// returns its path, and Contents() takes snapshots to compare before and after a restore. Three
// parameterized suites build on the same fixture: restores stopped at each step, damaged backups,
// and files held by this process. The tests expect status 0 for success, 1 for a refusal or
// failure and 2 for wrong usage.
const std::vector<std::string> kFiles = {"Prodaja.db", "kupci.db", "Roba.db"};

void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file when
    // the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void MakeTable(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ returns from this function alone, so the calling test goes on after a failed open.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class BackupTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // The folder is named here but not made: the tool creates it at the first backup, and
        // UsageErrors relies on its absence until then.
        dest_ = root_ + "/backups";
        Result r = Run({"demo", dir_});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Makes a backup of dir_ under dest_; returns its folder.
    std::string Backup(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"backup", dest_, dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string prefix = "Backed up to ";
        // The folder is what stands between the prefix and the first newline. In "Backed up to
        // /t/b" the prefix takes 13 characters and the newline is at 17, so 4 characters are cut
        // out. ASSERT macros need a void function, so a mismatch adds a failure and returns a path
        // that no test creates.
        if (r.out.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << r.out;
            return root_ + "/no-backup";
        }
        return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
    }

    // The names under dest_ that are backups, sorted.
    std::vector<std::string> Backups() const {
        std::vector<std::string> names;
        // The "20" begins the year, which leaves out a name like prodaja-old. Files are not told
        // from folders here, so a plain file with a backup's name is listed too.
        for (const auto& name : Listing(dest_))
            if (name.rfind("prodaja-20", 0) == 0)
                names.push_back(name);
        return names;
    }

    // Every file of `dir` with its bytes.
    static std::map<std::string, std::string> Contents(const std::string& dir) {
        // The map keeps the names sorted, and the restore tests need that to find a kept file with
        // lower_bound.
        std::map<std::string, std::string> files;
        for (const auto& name : Listing(dir)) files[name] = Slurp(dir + "/" + name);
        return files;
    }

    std::string dest_;
};

// The backup is judged against two readings of the till's last acknowledged sale. Each sale up to
// the reading before the backup must be in it, and no sale beyond the reading after it may be.
// Sales acknowledged between the two may be in or out, as long as the numbers have no gap.
TEST_F(BackupTest, TakenWhileAnotherProgramPostsItHoldsEveryAcknowledgedPostAndChecksClean) {
    std::atomic<std::int64_t> acknowledged{0};
    std::atomic<bool> stop{false};
    std::string failure;
    std::thread till;
    // Stopped on every way out of the test, a failed assertion's included.
    struct Stop {
        // This object is declared after the thread and so destroyed before it. A std::thread that
        // is still joinable when destroyed ends the whole process.
        std::atomic<bool>& stop;
        std::thread& till;
        ~Stop() {
            stop = true;
            if (till.joinable())
                till.join();
        }
    } stopping{stop, till};
    // The other program: posts a sale after another through the engine, as the grid does.
    till = std::thread([&] {
        // An exception leaving a thread ends the process, so its text is kept for the test to
        // report after the join.
        try {
            engine::Start();
            engine::Database db(dir_);
            auto sales = engine::Cursor::Open(db, "Prodaja.db");
            sales->BindColumns({0, 1, 2, 3});
            // The first value is left empty, so the table numbers the sale itself. Insert returns
            // that number, and it is stored once the post has succeeded.
            while (!stop)
                acknowledged = sales->Insert({std::nullopt, engine::Value::Text("2026-12-16"),
                                              engine::Value::Int(1), engine::Value::Int(2)});
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // The demo ends at sale 200, so at 220 the till has posted twenty sales of its own and is well
    // under way when the backup starts. A failed post ends the wait too, or it would last forever.
    while (acknowledged < 220 && failure.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::int64_t before = acknowledged;
    std::string backup = Backup();
    const std::int64_t during = acknowledged;
    // Five more posts show that the till can still write after the backup has ended.
    while (acknowledged < during + 5 && failure.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    till.join();
    ASSERT_EQ(failure, "") << "a post failed while the backup ran";
    EXPECT_GT(during, before) << "the till did not post while the backup ran";

    Result check = Run({"check", backup});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("All is well."), std::string::npos) << check.out;
    const std::string sales = backup + "/Prodaja.db";
    // Demo sales are 1 to 200, the till's from 201 on: every one acknowledged before, and no gap.
    EXPECT_EQ(
        Int(sales, "SELECT count(*) FROM Prodaja WHERE IDProdaje <= " + std::to_string(before)),
        before);
    // Distinct numbers counted from 1 have a maximum equal to their count just when none is
    // missing: 1, 2, 4 has maximum 4 but count 3.
    EXPECT_EQ(Int(sales, "SELECT max(IDProdaje) = count(*) FROM Prodaja"), 1);
    EXPECT_LE(Int(sales, "SELECT max(IDProdaje) FROM Prodaja"), during);
    EXPECT_EQ(Int(backup + "/kupci.db", "SELECT count(*) FROM kupci"), 40);
    EXPECT_EQ(Int(backup + "/Roba.db", "SELECT count(*) FROM Roba"), 30);
    // The exact list also rules out journals and temporary files in the backup. Capitals sort
    // before small letters, so kupci.db comes last.
    EXPECT_EQ(Listing(backup), (std::vector<std::string>{"Prodaja.db", "Roba.db", "kupci.db"}));
}

TEST_F(BackupTest, OfAFolderLackingATableFailsAndLeavesNothing) {
    fs::remove(File("Roba.db"));
    Result r = Run({"backup", dest_, dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Roba.db: Table does not exist."), std::string::npos) << r.err;
    // The tool may make the destination before it finds the table missing, so an absent folder and
    // an empty one both pass.
    EXPECT_TRUE(!fs::exists(dest_) || fs::is_empty(dest_));
}

TEST_F(BackupTest, UsageErrors) {
    // The first list spells out its type because the loop deduces the element type from it; a bare
    // inner brace list has no type to deduce from.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"backup"},
                                                 {"backup", dest_, "--keep", "0"},
                                                 {"backup", dest_, "--keep", "x"},
                                                 {"backup", dest_, "--keep"},
                                                 {"backup", dest_, dir_, "extra"},
                                                 {"restore"},
                                                 {"restore", "a", "b", "c"}}) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args.size() << " " << args.back();
    }
    // Wrong arguments must be turned down before anything is made on disk.
    EXPECT_FALSE(fs::exists(dest_));
    Result help = Run({"--help"});
    for (const char* word : {"backup DEST [DIR] [--keep N]", "restore SRC [DIR] [--force]"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST_F(BackupTest, KeepLeavesExactlyTheNewestNAndNothingElseIsTouched) {
    fs::create_directories(dest_ + "/prodaja-2020-01-01T0000");
    fs::create_directories(dest_ + "/prodaja-2020-01-02T0000");
    Write(dest_ + "/prodaja-2020-01-02T0000/Prodaja.db", "old");
    fs::create_directories(dest_ + "/prodaja-old");
    Write(dest_ + "/notes.txt", "not a backup");
    Write(dest_ + "/prodaja-2020-01-03T0000", "a file, not a backup folder");

    // The first two backups delete nothing, having no --keep. The third makes five backup folders,
    // so --keep 4 removes the oldest, 2020-01-01. The plain file named like a backup takes no
    // place in that count, yet Backups() lists it, hence five names. The fourth run, with --keep
    // 1, leaves its own folder and that file. The expected order also requires backups made in
    // quick succession to get distinct names that sort by age.
    std::string first = fs::path(Backup()).filename();
    std::string second = fs::path(Backup()).filename();
    std::string third = fs::path(Backup({"--keep", "4"})).filename();
    EXPECT_EQ(Backups(),
              (std::vector<std::string>{"prodaja-2020-01-02T0000", "prodaja-2020-01-03T0000", first,
                                        second, third}));
    EXPECT_FALSE(fs::exists(dest_ + "/prodaja-2020-01-01T0000"));
    std::string fourth = fs::path(Backup({"--keep", "1"})).filename();
    EXPECT_EQ(Backups(), (std::vector<std::string>{"prodaja-2020-01-03T0000", fourth}));
    EXPECT_EQ(Slurp(dest_ + "/notes.txt"), "not a backup");
    EXPECT_TRUE(fs::is_directory(dest_ + "/prodaja-old"));
    EXPECT_EQ(Listing(dest_ + "/" + fourth),
              (std::vector<std::string>{"Prodaja.db", "Roba.db", "kupci.db"}));
}

TEST_F(BackupTest, KilledAtAnyStepLeavesNothingTheNextBackupDoesNotRemove) {
    const std::vector<std::string> backup = {"backup", dest_, dir_};
    // With "count" the fault build completes the backup and reports how many steps it passed. The
    // number starts 13 characters after the start of "fault steps: ", and stoi stops at the first
    // character that is no digit.
    Result counted = RunProgram(PRODAJA_TABLES_FAULTS, backup, "", {"PRODAJA_TABLES_FAULT=count"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto at = counted.err.find("fault steps: ");
    ASSERT_NE(at, std::string::npos) << counted.err;
    const int steps = std::stoi(counted.err.substr(at + 13));
    EXPECT_GE(steps, 3) << "the folder made, the copies synced, the folder named";
    for (int step = 1; step <= steps; ++step) {
        Result killed = RunProgram(PRODAJA_TABLES_FAULTS, backup, "",
                                   {"PRODAJA_TABLES_FAULT=" + std::to_string(step) + " kill"});
        // RunProgram reports a child ended by a signal as 128 plus the signal's number, here 128 +
        // 9 = 137.
        EXPECT_EQ(killed.status, 128 + SIGKILL) << step << killed.err;
    }
    // One ordinary backup must clear up after all the killed ones, and --keep 1 also removes the
    // complete one from the counting run. The whole of dest_ is listed, not just Backups(), so
    // that a half-made folder under another name would show.
    std::string last = fs::path(Backup({"--keep", "1"})).filename();
    EXPECT_EQ(Listing(dest_), std::vector<std::string>{last});
    EXPECT_EQ(Listing(dest_ + "/" + last),
              (std::vector<std::string>{"Prodaja.db", "Roba.db", "kupci.db"}));
}

TEST_F(BackupTest, RestoreRemovesTheCopiesThatAStoppedRestoreOfAnOlderVersionLeft) {
    std::string backup = Backup();
    // A leftover is known by a table's file name between the leading dot and ".restore-". The
    // third file has "notes" there, which is no table, and must stay.
    Write(File(".kupci.db.restore-Ab12Cd"), "half a copy");
    Write(File(".Roba.db.restore-xY9zQ0"), "");
    Write(File(".notes.restore-Ab12Cd"), "not a table's");
    Result r = Run({"restore", backup, dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(File(".kupci.db.restore-Ab12Cd")));
    EXPECT_FALSE(fs::exists(File(".Roba.db.restore-xY9zQ0")));
    EXPECT_EQ(Slurp(File(".notes.restore-Ab12Cd")), "not a table's");
}

TEST_F(BackupTest, RestorePutsTheBackupBackAndKeepsTheReplacedFilesBesideThem) {
    std::string backup = Backup();
    Sql(File("kupci.db"), "UPDATE kupci SET ImeKupca = 'Promenjeno' WHERE IDKupca = 1");
    Sql(File("Prodaja.db"), "DELETE FROM Prodaja WHERE IDProdaje > 10");
    // Taken after the edits, since these are the bytes the restore has to set aside.
    auto replaced = Contents(dir_);

    Result r = Run({"restore", backup, dir_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto now = Contents(dir_);
    // Three restored tables and three kept ones. The count is asserted before the loop because
    // now[name] adds an empty entry for a missing name.
    ASSERT_EQ(now.size(), 6u) << "a temporary file was left behind";
    for (const auto& name : kFiles) {
        EXPECT_EQ(now[name], Slurp(backup + "/" + name)) << name;
        // In sorted order the first name not below the prefix is the kept file, if there is one.
        // Otherwise it is an unrelated name or the end, which the two assertions catch.
        auto kept = now.lower_bound(name + ".before-restore-");
        ASSERT_NE(kept, now.end());
        ASSERT_EQ(kept->first.rfind(name + ".before-restore-20", 0), 0u) << kept->first;
        EXPECT_EQ(kept->second, replaced[name]) << kept->first;
        EXPECT_NE(r.out.find(File(name) + ": restored from " + backup + "/" + name),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(Rows(File("kupci.db"), "SELECT ImeKupca FROM kupci WHERE IDKupca = 1"),
              (std::vector<std::string>{"Ana Petrović"}));
    EXPECT_EQ(Run({"check", dir_}).status, 0);
}

TEST_F(BackupTest, RestoreOverATableSharedByASymbolicLinkWritesTheFileItself) {
    // kupci.db lies in another folder, the shop's folder holds a link to it.
    const std::string shared = root_ + "/shared";
    fs::create_directories(shared);
    fs::rename(File("kupci.db"), shared + "/kupci.db");
    fs::create_symlink(shared + "/kupci.db", File("kupci.db"));
    std::string backup = Backup();
    // Emptying the shared table makes it differ from the backup, so equal bytes afterwards show
    // that the restore reached it through the link.
    Sql(shared + "/kupci.db", "DELETE FROM kupci");

    Result r = Run({"restore", backup, dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    // A rename onto the link's own path would put a plain file there and part this shop from the
    // shared table.
    EXPECT_TRUE(fs::is_symlink(File("kupci.db")));
    EXPECT_EQ(Slurp(shared + "/kupci.db"), Slurp(backup + "/kupci.db"));
    EXPECT_EQ(Listing(shared).size(), 2u) << "the replaced file is kept beside the file itself";
}

// Every step of a restore that changes the disk failed with an I/O error ("eio"), or the tool
// killed there ("kill"): each time the folder is as it was, or the unfinished restore stops
// check and the engine's open with the command that finishes it; that command then leaves the
// restored tables and the replaced ones beside them, and nothing else.
class StoppedRestoreTest : public BackupTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoppedRestoreTest, IsUndoneAtOnceOrFinishedByTheNextRestore) {
    const std::string action = GetParam();
    std::string backup = Backup();
    Sql(File("kupci.db"), "UPDATE kupci SET ImeKupca = 'Promenjeno' WHERE IDKupca = 1");
    Sql(File("Prodaja.db"), "DELETE FROM Prodaja WHERE IDProdaje > 10");
    Sql(File("Roba.db"), "DELETE FROM Roba WHERE IDRobe > 3");
    const auto before = Contents(dir_);
    // Each step must start from the same folder, so the files of the step before, kept ones
    // included, are removed before the saved bytes are written back.
    auto putBack = [&] {
        for (const auto& name : Listing(dir_)) fs::remove(dir_ + "/" + name);
        for (const auto& [name, bytes] : before) Write(dir_ + "/" + name, bytes);
    };
    const std::vector<std::string> restore = {"restore", backup, dir_};
    // The counting run is a complete restore and changes the folder, which is why the loop calls
    // putBack before its first step too.
    Result counted = RunProgram(PRODAJA_TABLES_FAULTS, restore, "", {"PRODAJA_TABLES_FAULT=count"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto at = counted.err.find("fault steps: ");
    ASSERT_NE(at, std::string::npos) << counted.err;
    const int steps = std::stoi(counted.err.substr(at + 13));
    EXPECT_GE(steps, 12) << "three copies, three second names, three renames and their syncs";
    const std::string finish =
        "Run prodaja-tables restore " + backup + " " + dir_ + " to finish it";

    {
        for (int step = 1; step <= steps; ++step) {
            SCOPED_TRACE(action + " at step " + std::to_string(step));
            putBack();
            Result stopped =
                RunProgram(PRODAJA_TABLES_FAULTS, restore, "",
                           {"PRODAJA_TABLES_FAULT=" + std::to_string(step) + " " + action});
            // A killed tool gives 137; after an I/O error it is still running and ends by itself
            // with 1.
            EXPECT_EQ(stopped.status, action == "kill" ? 128 + SIGKILL : 1) << stopped.err;
            // A changed folder means the restore is unfinished and must block every use of the
            // tables until it is completed. An unchanged one means it was undone or had not begun;
            // the message is then checked for "eio" alone, as a killed tool cannot print one.
            if (Contents(dir_) != before) {
                Result check = Run({"check", dir_});
                EXPECT_EQ(check.status, 1) << check.out;
                EXPECT_NE(check.out.find(finish), std::string::npos) << check.out;
                // The check must stop at the unfinished restore and pass no table as sound, since
                // old and new ones may be mixed.
                EXPECT_EQ(check.out.find("integrity ok"), std::string::npos) << check.out;
                engine::Start();
                engine::Database db(dir_);
                try {
                    engine::Cursor::Open(db, "kupci.db");
                    ADD_FAILURE() << "the tables opened half restored";
                } catch (const EDBEngineError& e) {
                    EXPECT_EQ(e.ErrorCode(), engine::kErrRestoring);
                    EXPECT_NE(std::string(e.what()).find(finish), std::string::npos) << e.what();
                }
                if (action == "eio") {
                    EXPECT_NE(stopped.err.find("run prodaja-tables restore"), std::string::npos)
                        << stopped.err;
                }
            } else if (action == "eio") {
                EXPECT_NE(stopped.err.find("Nothing was restored."), std::string::npos)
                    << stopped.err;
            }

            // The same command is used whether it has to finish a restore or start afresh, and the
            // result must look the same.
            Result again = Run(restore);
            ASSERT_EQ(again.status, 0) << again.out << again.err;
            auto now = Contents(dir_);
            EXPECT_EQ(now.size(), 6u) << "something was left behind";
            for (const auto& name : kFiles) {
                EXPECT_EQ(now[name], Slurp(backup + "/" + name)) << name;
                auto kept = now.lower_bound(name + ".before-restore-20");
                ASSERT_NE(kept, now.end());
                ASSERT_EQ(kept->first.rfind(name + ".before-restore-20", 0), 0u) << kept->first;
                // The kept file must hold the table from before the stopped attempt, even if that
                // attempt had already put the restored one in its place.
                EXPECT_EQ(kept->second, before.at(name)) << kept->first;
            }
        }
    }
}

// The parameter becomes the end of the test's name, where GoogleTest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, StoppedRestoreTest, ::testing::Values("eio", "kill"),
                         [](const auto& info) { return info.param; });

struct Damage {
    const char* name;
    // Gets the backup's folder and spoils one file in it.
    std::function<void(const std::string& backup)> apply;
    const char* said;  // in the check's findings
};

// GoogleTest finds this by the argument's type and prints the case's name; otherwise it would show
// the struct's raw bytes.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

const Damage kDamages[] = {
    {"SalesCutShort", [](const std::string& b) { fs::resize_file(b + "/Prodaja.db", 6000); },
     "Prodaja.db"},
    {"SalesPageOverwritten",
     [](const std::string& b) {
         // Opened for reading and writing without truncation, so the bytes around the overwritten
         // stretch stay. That stretch runs from 4104 to 7103, which leaves SQLite's header at the
         // start of the file intact.
         std::fstream f(b + "/Prodaja.db", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 8);
         f << std::string(3000, 'x');
     },
     "Prodaja.db"},
    {"CustomersMissing", [](const std::string& b) { fs::remove(b + "/kupci.db"); },
     "kupci.db: Table does not exist."},
    {"GoodsNotATableFile",
     [](const std::string& b) { WriteFile(b + "/Roba.db", "Roba;Cena\n1;2\n"); },
     "Roba.db is not a table file, or it is damaged."},
    {"GoodsWithOtherColumns",
     [](const std::string& b) {
         // The old file goes first, because CREATE TABLE fails when the table already exists. The
         // new one is a sound SQLite file that lacks ImeRobe, so just a look at the columns can
         // refuse it.
         fs::remove(b + "/Roba.db");
         MakeTable(b + "/Roba.db", "CREATE TABLE Roba (IDRobe INTEGER PRIMARY KEY, Naziv TEXT)");
     },
     "roba: Field 'ImeRobe' not found"},
};

class DamagedBackupTest : public BackupTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedBackupTest, IsRefusedAndTheFilesStayAsTheyWereByteForByte) {
    std::string backup = Backup();
    GetParam().apply(backup);
    // Makes the shop differ from its backup, so a restore that went ahead would show in the
    // comparison.
    Sql(File("kupci.db"), "UPDATE kupci SET ImeKupca = 'Posle' WHERE IDKupca = 2");
    auto before = Contents(dir_);

    Result r = Run({"restore", backup, dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Problems found."), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find(GetParam().said), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("Nothing was restored."), std::string::npos) << r.err;
    // Comparing inside EXPECT_TRUE keeps the bytes of whole database files out of the failure
    // message.
    EXPECT_TRUE(Contents(dir_) == before) << "the shop's files changed";
}

INSTANTIATE_TEST_SUITE_P(Backups, DamagedBackupTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Something this process holds on one of the shop's files while the tool, another process,
// restores; released by destroying it.
struct Holder {
    // Holders are destroyed through a pointer to this base; without a virtual destructor the
    // derived part would not run and the hold would stay.
    virtual ~Holder() = default;
};

struct RowLock : Holder {
    RowLock(const std::string& dir, const std::string& file, engine::RowId row) {
        engine::Start();
        engine::Database db(dir);
        // The Database is local and gone after the constructor, while the cursor lives on as a
        // member and keeps the row lock until the holder is destroyed.
        cursor = engine::Cursor::Open(db, file);
        cursor->LockForEdit(row);
    }
    std::unique_ptr<engine::Cursor> cursor;
};

struct OpenTable : Holder {
    OpenTable(const std::string& dir, const std::string& file) {
        engine::Start();
        engine::Database db(dir);
        cursor = engine::Cursor::Open(db, file);
        // Rows are read so that the table has really been used, but no row is locked and no
        // transaction is begun: the program is merely idle with the file open.
        cursor->BindColumns({0, 1});
        cursor->ReadAt(1, 10);
    }
    std::unique_ptr<engine::Cursor> cursor;
};

struct Transaction : Holder {
    Transaction(const std::string& path, const char* sql) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    ~Transaction() override {
        // Ends the transaction, and with it the locks, before the connection closes.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    sqlite3* db = nullptr;
};

struct LeftJournal : Holder {
    explicit LeftJournal(std::string p) : path(std::move(p)) {
        // The content is no real journal; a file of some length under that name is enough for the
        // restore to refuse. The destructor removes it, so that the second restore can go through.
        WriteFile(path, std::string(512, '\x01'));
    }
    ~LeftJournal() override { fs::remove(path); }
    std::string path;
};

struct Hold {
    const char* name;
    // Takes the hold on a file in the shop's folder and gives the caller ownership, so the caller
    // decides when it ends.
    std::function<std::unique_ptr<Holder>(const std::string& dir)> take;
    const char* said;
};

void PrintTo(const Hold& h, std::ostream* os) {
    *os << h.name;
}

const Hold kHolds[] = {
    {"SaleBeingEdited",
     [](const std::string& d) { return std::make_unique<RowLock>(d, "Prodaja.db", 5); },
     "Prodaja.db: A row of Prodaja.db is being edited in another program."},
    {"GoodsBeingEdited",
     [](const std::string& d) { return std::make_unique<RowLock>(d, "Roba.db", 30); },
     "Roba.db: A row of Roba.db is being edited in another program."},
    {"CustomersBeingRead",
     [](const std::string& d) {
         // In SQLite a plain BEGIN takes no lock; the SELECT takes the shared lock, which then
         // lasts until the transaction ends.
         return std::make_unique<Transaction>(d + "/kupci.db", "BEGIN; SELECT count(*) FROM kupci");
     },
     "kupci.db: Another program is reading or writing kupci.db."},
    {"GoodsBeingWritten",
     [](const std::string& d) {
         // BEGIN IMMEDIATE takes the write lock at once, with no need to change anything.
         return std::make_unique<Transaction>(d + "/Roba.db", "BEGIN IMMEDIATE");
     },
     "Roba.db: Another program is reading or writing Roba.db."},
    {"CustomersOpenAndIdle",
     [](const std::string& d) { return std::make_unique<OpenTable>(d, "kupci.db"); },
     "kupci.db: kupci.db is open in another program."},
    {"SalesJournalLeftByACrash",
     [](const std::string& d) { return std::make_unique<LeftJournal>(d + "/Prodaja.db-journal"); },
     "Prodaja.db-journal holds a write that is not finished in the file."},
};

class HeldFileTest : public BackupTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldFileTest, RestoreIsRefusedUntilTheOtherProgramLetsGo) {
    std::string backup = Backup();
    Sql(File("kupci.db"), "UPDATE kupci SET ImeKupca = 'Posle' WHERE IDKupca = 2");
    // Read before the hold: closing a file drops the POSIX locks a transaction holds on it.
    auto before = Contents(dir_);
    auto holder = GetParam().take(dir_);
    Result refused = Run({"restore", backup, dir_});
    // Released before the files are compared, and before the same restore is tried again. The
    // second run differs just in the missing hold, so its success shows that the hold was the
    // reason for the refusal.
    holder.reset();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(GetParam().said), std::string::npos) << refused.err;
    EXPECT_TRUE(Contents(dir_) == before) << "the shop's files changed";

    Result restored = Run({"restore", backup, dir_});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(Slurp(File("kupci.db")), Slurp(backup + "/kupci.db"));
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldFileTest, ::testing::ValuesIn(kHolds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupTest, RestoreWithForceReplacesAnOpenTableWhoseProgramIsToldToStartAgain) {
    std::string backup = Backup();
    // Stays open through the restore and is used again below, as a program left running would be.
    OpenTable till(dir_, "kupci.db");
    Result r = Run({"restore", backup, dir_, "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(File("kupci.db") + ": another program had it open; close that program "
                                            "and start it again"),
              std::string::npos)
        << r.out;
    // The advice to start again is for the table that was open, not for each restored one.
    EXPECT_EQ(r.out.find("Prodaja.db: another program"), std::string::npos) << r.out;
    try {
        // The cursor still refers to the file that was replaced. A write there could succeed and
        // yet never reach the table now in the folder, so the engine has to refuse it.
        till.cursor->Modify(1, {{1, engine::Value::Text("Posle")}});
        ADD_FAILURE() << "the till wrote to a file no longer at its place";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrFileReplaced);
        EXPECT_NE(std::string(e.what()).find("Close the program and start it again"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(Slurp(File("kupci.db")), Slurp(backup + "/kupci.db"));
}

TEST_F(BackupTest, WhileARestoreHoldsATableTheEngineDoesNotOpenIt) {
    engine::Start();
    // Here this process plays the restore: the hold lasts until the end of the test and covers
    // Roba.db alone, so kupci.db must still open.
    engine::FileHold hold(File("Roba.db"));
    engine::Database db(dir_);
    try {
        engine::Cursor::Open(db, "Roba.db");
        ADD_FAILURE() << "opened a table being restored";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRestoring);
        EXPECT_NE(std::string(e.what()).find("Roba.db is being restored from a backup."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NO_THROW(engine::Cursor::Open(db, "kupci.db"));
}

}  // namespace
