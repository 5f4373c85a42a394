// SPDX-License-Identifier: GPL-3.0-or-later
// A move after another program's commit. The other program is a process of its own with a
// plain SQLite connection and no busy timeout, as the sqlite3 shell opens one: between the
// user's moves it appends a sale, deletes one in the middle of the table or inserts one into a
// gap in the middle, each statement its own transaction. For each, the CPU our process spends on
// the next Down, every thread's (the engine's background work included) until nothing is left
// pending, against the same Down with no commit before it; beside, the bare program's read and
// a plain painter's paint of the same row after the same commit. Then the other program commits
// at moments spread over what our process does after such a Down, and every commit refused
// with "database is locked" is counted: a reader holding the file when a writer without a busy
// timeout commits fails that writer.
#include "OtherWriters.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QWidget>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CpuTime.h"
#include "DBGrid.h"
#include "Unit1.h"
#include "engine/Engine.h"
#include "engine/TableFile.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Folder {
    std::int64_t rows;  // the shape's keys, 5 % of them gone
    bool log;
    std::string name;  // "1M, change log"
    std::string dir;
};

std::vector<Folder> Folders(const std::string& root, bool large) {
    std::vector<Folder> out;
    for (std::int64_t rows : {std::int64_t{1'000'000}, std::int64_t{10'000'000}}) {
        if (rows > 1'000'000 && !large)
            continue;
        const std::string size = rows == 1'000'000 ? "1M" : "10M";
        for (bool log : {true, false})
            out.push_back({rows, log, size + " 5% gone, " + (log ? "change log" : "no log"),
                           root + "/otherwriters/" + size + (log ? "-log" : "-nolog")});
    }
    return out;
}

// The kinds of commit, as the other program's input names them.
struct Kind {
    char code;
    const char* name;
};
constexpr std::array<Kind, 3> kKinds = {
    {{'a', "append"}, {'d', "delete in the middle"}, {'i', "insert into a gap"}}};

// Waits until no cursor of the process samples in the background (at most four minutes),
// sleeping between looks so that the waiting itself costs next to no CPU.
void AwaitIdle() {
    const auto until = Clock::now() + std::chrono::minutes(4);
    while (engine::SamplingsPending() && Clock::now() < until) ::usleep(2'000);
    if (engine::SamplingsPending())
        Fail("the background sampling did not end");
}

// The process clock must count a thread other than the caller's: a background walk is what
// the scenario measures.
void CheckClockCountsThreads() {
    const double before = ProcessCpuNanos();
    std::thread([] {
        const auto until = Clock::now() + std::chrono::milliseconds(30);
        volatile std::uint64_t spin = 0;
        while (Clock::now() < until) spin = spin + 1;
    }).join();
    if (ProcessCpuNanos() - before < 20e6)
        Fail("the process's CPU clock does not count its other threads");
}

// The other program, in a process of its own: each byte written to it asks for one commit of
// that kind; it answers 'k' for a commit made and 'b' for one refused as locked.
class PlainWriter {
public:
    explicit PlainWriter(const std::string& file) : child_("plainwriter", file) {}
    // True when the commit was made, false when it was refused as locked; 'x' commits to
    // another file, never counted.
    bool Commit(char kind) {
        const char c = child_.Ask(kind);
        if (c != 'k' && c != 'b')
            Fail("the other program failed");
        if (kind == 'x')
            return true;
        ++commits_;
        if (c == 'b')
            ++busy_;
        return c == 'k';
    }
    int commits() const { return commits_; }
    int busy() const { return busy_; }

private:
    ChildPart child_;
    int commits_ = 0, busy_ = 0;
};

void Report(const std::string& key, double value) {
    std::printf("@%s\t%.0f\n", key.c_str(), value);
    std::fflush(stdout);
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

ChildPart::ChildPart(const char* part, const std::string& file) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        Fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
        ::execl(Self().c_str(), Self().c_str(), "--part", part, file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
}

ChildPart::~ChildPart() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

char ChildPart::Ask(char ask) {
    char c = ask;
    if (::write(to_, &c, 1) != 1 || ::read(from_, &c, 1) != 1)
        Fail("a part of the benchmark in a process of its own ended");
    return c;
}

void MakeOtherWritersData(const std::string& root, bool large) {
    for (const Folder& f : Folders(root, large)) {
        if (fs::exists(f.dir + "/done"))
            continue;
        std::fprintf(stderr, "Making %s in %s ...\n", f.name.c_str(), f.dir.c_str());
        fs::remove_all(f.dir);
        fs::create_directories(f.dir);
        const std::string from = GrowthDir(root, f.rows, 5);
        for (const char* file : {"Prodaja.db", "kupci.db", "Roba.db"})
            fs::copy_file(from + "/" + file, f.dir + "/" + file);
        if (f.log) {
            // As an existing shop's file is given the log; the tool makes new files with it.
            engine::Start();
            engine::Database db(f.dir);
            engine::AddChangeLog(db, "Prodaja.db");
        }
        ::sync();
        std::ofstream(f.dir + "/done") << "made\n";
    }
}

void RunPlainWriter(const std::string& file) {
    sqlite3* db = nullptr;
    // No busy timeout: a commit that meets a reader's lock fails at once, as in the shell.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        Fail("the other program cannot open " + file);
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            Fail(std::string(sql) + ": " + sqlite3_errmsg(db));
        return s;
    };
    // A reader of the file never locks a reader out: these reads are not the commits counted.
    auto scalar = [&](sqlite3_stmt* s) {
        for (int i = 0; i < 1000; ++i) {
            int rc = sqlite3_step(s);
            std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
            sqlite3_reset(s);
            if (rc != SQLITE_BUSY)
                return v;
            ::usleep(1'000);
        }
        Fail("the other program could not read");
    };
    // Another file of the shop's beside the table, which our process never reads: the same
    // commit there disturbs the machine as much (a process woken, an fsync, caches cold).
    sqlite3* other = nullptr;
    const std::string elsewhere = fs::path(file).parent_path().string() + "/elsewhere.db";
    if (sqlite3_open_v2(elsewhere.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(other,
                     "CREATE TABLE IF NOT EXISTS Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum "
                     "DATE, Kupac INTEGER, Roba INTEGER)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("the other program cannot make " + elsewhere);
    sqlite3_stmt* max = prepare("SELECT max(IDProdaje) FROM Prodaja");
    const std::int64_t last = scalar(max);
    // The middle of the table, before the row the user's moves are at (two thirds down).
    std::int64_t deleteFrom = last * 45 / 100, gapFrom = last / 2;
    sqlite3_stmt* nextRow = prepare("SELECT min(IDProdaje) FROM Prodaja WHERE IDProdaje >= ?1");
    sqlite3_stmt* nextGap = prepare(
        "SELECT p.IDProdaje + 1 FROM Prodaja p WHERE p.IDProdaje >= ?1 AND NOT EXISTS (SELECT 1 "
        "FROM Prodaja q WHERE q.IDProdaje = p.IDProdaje + 1) ORDER BY p.IDProdaje LIMIT 1");
    sqlite3_stmt* read = prepare("SELECT Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje = ?1");
    sqlite3_stmt* append = prepare(
        "INSERT INTO Prodaja (IDProdaje, Datum, Kupac, Roba) SELECT max(IDProdaje) + 1, "
        "'2024-05-17', 3, 4 FROM Prodaja");
    sqlite3_stmt* remove = prepare("DELETE FROM Prodaja WHERE IDProdaje = ?1");
    sqlite3_stmt* insert = prepare(
        "INSERT INTO Prodaja (IDProdaje, Datum, Kupac, Roba) VALUES (?1, '2024-05-17', 3, 4)");
    // What it changed, undone when it ends: the files keep their shape from run to run.
    std::vector<std::int64_t> added;
    std::vector<std::array<std::string, 4>> deleted;
    auto text = [](sqlite3_stmt* s, int i) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string(p ? p : "");
    };
    char c;
    while (::read(0, &c, 1) == 1) {
        if (c == 'x') {
            const char* sql =
                "INSERT INTO Prodaja (Datum, Kupac, Roba) VALUES ('2024-05-17', 3, 4)";
            if (sqlite3_exec(other, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                Fail(std::string("the other program's commit elsewhere: ") + sqlite3_errmsg(other));
            char answer = 'k';
            if (::write(1, &answer, 1) != 1)
                break;
            continue;
        }
        sqlite3_stmt* s = nullptr;
        std::int64_t id = 0;
        if (c == 'a') {
            s = append;
        } else if (c == 'd') {
            sqlite3_bind_int64(nextRow, 1, deleteFrom);
            id = scalar(nextRow);
            sqlite3_bind_int64(read, 1, id);
            std::array<std::string, 4> row{std::to_string(id)};
            if (sqlite3_step(read) == SQLITE_ROW)
                row = {std::to_string(id), text(read, 0), text(read, 1), text(read, 2)};
            sqlite3_reset(read);
            s = remove;
            sqlite3_bind_int64(s, 1, id);
            deleted.push_back(row);
        } else if (c == 'i') {
            sqlite3_bind_int64(nextGap, 1, gapFrom);
            id = scalar(nextGap);
            s = insert;
            sqlite3_bind_int64(s, 1, id);
        } else {
            Fail(std::string("the other program was asked for '") + c + "'");
        }
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        char answer = 'k';
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            answer = 'b';  // "database is locked": nothing was written
            if (c == 'd')
                deleted.pop_back();
        } else if (rc != SQLITE_DONE) {
            Fail(std::string("the other program's commit: ") + sqlite3_errmsg(db));
        } else if (c == 'a') {
            added.push_back(sqlite3_last_insert_rowid(db));
        } else if (c == 'd') {
            deleteFrom = id + 1;
        } else {
            added.push_back(id);
            gapFrom = id + 1;
        }
        if (::write(1, &answer, 1) != 1)
            break;
    }
    // Undone in one transaction, waiting for the program's readers as a careful tool would.
    sqlite3_busy_timeout(db, 20'000);
    for (sqlite3_stmt* s : {max, nextRow, nextGap, read, append, remove, insert})
        sqlite3_finalize(s);
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(std::string(sql) + ": " + sqlite3_errmsg(db));
    };
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* drop = prepare("DELETE FROM Prodaja WHERE IDProdaje = ?1");
    for (std::int64_t id : added) {
        sqlite3_bind_int64(drop, 1, id);
        sqlite3_step(drop);
        sqlite3_reset(drop);
    }
    sqlite3_stmt* put = prepare(
        "INSERT OR IGNORE INTO Prodaja (IDProdaje, Datum, Kupac, Roba) VALUES (?1, ?2, ?3, ?4)");
    for (auto& row : deleted) {
        for (int i = 0; i < 4; ++i)
            sqlite3_bind_text(put, i + 1, row[i].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(put);
        sqlite3_reset(put);
    }
    sqlite3_finalize(drop);
    sqlite3_finalize(put);
    exec("COMMIT");
    sqlite3_close(db);
    sqlite3_close(other);
}

void RunOtherWriters(const std::string& folder) {
    CheckClockCountsThreads();
    const std::string dir = fs::absolute(folder).string();  // this process enters it
    if (::chdir(dir.c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();
    auto form = ShowForm();
    Open(*form);
    FocusSales(*form);
    TDBGrid* g1 = form->DBGrid1;
    const std::vector<QWidget*> shown = {g1};
    const int rows = g1->VisibleRowCount();
    const std::int64_t count = form->prodaja->RecordCount();
    const bool large = count > 2'000'000;
    // The open's background count of a table with gaps, then the bottom row two thirds down,
    // so that each Down brings a row into view and the other program's changes in the middle
    // move the numbers of the rows shown.
    AwaitIdle();
    ReleaseThumb(g1, static_cast<int>(count * 2 / 3));
    for (int i = 0; i < rows; ++i) KeyDown();
    Pump();
    AwaitIdle();
    auto bareAfter = BareSalesAfter(dir);
    PlainWriter writer(dir + "/Prodaja.db");

    auto currentKey = [&] { return form->prodajaIDProdaje->Value().integer; };
    // Our Down with its paint, and what every thread of ours spends on it until no background
    // work it started is pending.
    struct Spent {
        double wall, cpu;
    };
    auto ours = [&] {
        const double cpu = ProcessCpuNanos();
        const auto start = Clock::now();
        KeyDown();
        Paint(shown);
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        AwaitIdle();
        return Spent{wall, ProcessCpuNanos() - cpu};
    };
    // The bare program's read of the row that came into view and the plain painter's paint of
    // what the grid shows (loaded beforehand, untimed).
    auto bare = [&](std::int64_t before) {
        std::vector<QWidget*> plain = LoadPlain(shown);
        Pump();
        const double cpu = ProcessCpuNanos();
        const auto start = Clock::now();
        bareAfter(before, 1);
        Paint(plain);
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        return Spent{wall, ProcessCpuNanos() - cpu};
    };

    // In turn at each repetition, a kind of commit at a time: the other program's commit and our
    // Down; the Down after it (which takes what a background walk found); our Down alone; our
    // Down after the same program's commit to another file (the machine disturbed as much, the
    // table untouched); the
    // same commit again and the bare program's read and paint; the bare read alone; two untimed
    // Downs that let our table learn of the bare side's commit and take what it led to.
    const int reps = large ? 7 : 11;
    std::map<std::string, std::vector<double>> cpu, wall;
    for (int i = 0; i < reps + 1; ++i) {
        for (const Kind& kind : kKinds) {
            const bool timed = i > 0;  // the first round warms up
            const std::string after = std::string("after ") + kind.name;
            if (!writer.Commit(kind.code))
                Fail("a commit was refused while the program was idle");
            std::int64_t before = currentKey();
            Spent a = ours();
            Pump();
            Spent next = ours();
            Pump();
            std::int64_t beforeAlone = currentKey();
            Spent b = ours();
            Pump();
            writer.Commit('x');
            Spent e = ours();
            Pump();
            if (!writer.Commit(kind.code))
                Fail("a commit was refused while the program was idle");
            Spent c = bare(before);
            Spent d = bare(beforeAlone);
            for (int k = 0; k < 2; ++k) {
                KeyDown();
                Pump();
                AwaitIdle();
            }
            if (!timed)
                continue;
            cpu[after].push_back(a.cpu);
            wall[after].push_back(a.wall);
            cpu["next " + after].push_back(next.cpu);
            wall["next " + after].push_back(next.wall);
            cpu["alone"].push_back(b.cpu);
            wall["alone"].push_back(b.wall);
            cpu["after a commit elsewhere"].push_back(e.cpu);
            wall["after a commit elsewhere"].push_back(e.wall);
            cpu["bare " + after].push_back(c.cpu);
            wall["bare " + after].push_back(c.wall);
            cpu["bare alone"].push_back(d.cpu);
            wall["bare alone"].push_back(d.wall);
        }
    }
    for (auto& [key, v] : cpu) Report("ow " + key + "#cpu", Median(v));
    for (auto& [key, v] : wall) Report("ow " + key, Median(v));
    Report("ow idle commits", writer.commits());
    Report("ow idle busy", writer.busy());

    // The other program commits at moments spread over what our process does after the Down
    // that learnt of its last commit: right after it, and until well after a background walk of
    // the table would have ended (about 0.1 s at 1,000,000 rows, 1-1.5 s at 10,000,000, begun
    // 100 ms after the Down).
    const std::vector<int> delaysMs = large
                                          ? std::vector<int>{0, 50, 150, 300, 500, 800, 1100, 1500}
                                          : std::vector<int>{0, 20, 60, 110, 150, 200, 300, 450};
    const int before = writer.busy(), commitsBefore = writer.commits();
    const double cpuFrom = ProcessCpuNanos();
    for (int round = 0; round < (large ? 2 : 3); ++round)
        for (size_t j = 0; j < delaysMs.size(); ++j) {
            KeyDown();
            Paint(shown);
            Pump();
            ::usleep(static_cast<useconds_t>(delaysMs[j]) * 1000);
            writer.Commit(kKinds[(round * delaysMs.size() + j) % kKinds.size()].code);
        }
    KeyDown();
    Paint(shown);
    AwaitIdle();
    const int moved = writer.commits() - commitsBefore;
    Report("ow moving commits", moved);
    Report("ow moving busy", writer.busy() - before);
    Report("ow moving cpu per commit", (ProcessCpuNanos() - cpuFrom) / moved);
    CloseForm(form);
}

void RunAndPrintOtherWriters(const std::string& root, bool large) {
    const std::vector<Folder> folders = Folders(root, large);
    std::map<std::string, std::map<std::string, double>> f;
    for (const Folder& folder : folders) {
        std::fprintf(stderr, "another program's commits: %s ...\n", folder.name.c_str());
        f[folder.name] = RunPart("otherwriters", folder.dir);
    }
    auto get = [&](const std::string& name, const std::string& key) {
        auto& m = f[name];
        auto it = m.find(key);
        return it == m.end() ? 0.0 : it->second;
    };
    std::printf(
        "\nA Down after another program's commit (a plain sqlite3 writer, no busy timeout): CPU "
        "of every\nthread of ours (microseconds) from the key until no background work is "
        "pending, and its ratio\nto the same Down with no commit before it (elsewhere: after "
        "the same program's commit to\nanother file); the other program's commits refused as "
        "locked\n");
    std::printf("%-26s %9s %9s", "shape", "alone", "elsewhere");
    for (const Kind& k : kKinds)
        std::printf(" %12s %6s",
                    k.name[0] == 'a'   ? "append"
                    : k.name[0] == 'd' ? "delete"
                                       : "insert",
                    "x");
    std::printf(" %7s %11s %11s\n", "target", "locked", "locked [1]");
    for (const Folder& folder : folders) {
        const std::string& n = folder.name;
        const double alone = get(n, "ow alone#cpu");
        std::printf("%-26s %9.1f %9.1f", n.c_str(), alone / 1e3,
                    get(n, "ow after a commit elsewhere#cpu") / 1e3);
        for (const Kind& k : kKinds) {
            const double after = get(n, std::string("ow after ") + k.name + "#cpu");
            const double ratio = alone > 0 ? after / alone : 0;
            std::printf(" %12.1f %6.2f", after / 1e3, ratio);
            if (folder.log && ratio > 3)
                Missed(n + ": CPU of a Down after another program's " + k.name + " " +
                       std::to_string(ratio) + " x the same Down alone");
        }
        const int busy = static_cast<int>(get(n, "ow idle busy")),
                  commits = static_cast<int>(get(n, "ow idle commits"));
        const int movingBusy = static_cast<int>(get(n, "ow moving busy")),
                  moving = static_cast<int>(get(n, "ow moving commits"));
        char idle[32], moved[32];
        std::snprintf(idle, sizeof idle, "%d/%d", busy, commits);
        std::snprintf(moved, sizeof moved, "%d/%d", movingBusy, moving);
        std::printf(" %7s %11s %11s\n", folder.log ? "3, 0" : "-", idle, moved);
        if (folder.log && busy + movingBusy > 0)
            Missed(n + ": " + std::to_string(busy + movingBusy) +
                   " of the other program's commits refused as locked");
    }
    std::printf(
        "locked: commits refused / made while our process was idle, between the measured moves;\n"
        "[1] the same while it still worked after a Down (commits 0 ms to 0.45 s after it, 1.5 s "
        "at 10M).\nTarget with the change log: at most 3 x, and no commit refused; without the "
        "log (the walk of\nthe table again in the background), none.\n");

    // The rest of each repetition: the next Down, the bare program's side, the wall times.
    auto row = [&](const char* title, const std::vector<std::pair<std::string, const char*>>& cols,
                   double scale) {
        std::printf("\n%s\n%-26s", title, "shape");
        for (auto& c : cols) std::printf(" %11s", c.second);
        std::printf("\n");
        for (const Folder& folder : folders) {
            std::printf("%-26s", folder.name.c_str());
            for (auto& c : cols) std::printf(" %11.1f", get(folder.name, c.first) / scale);
            std::printf("\n");
        }
    };
    std::printf(
        "\nThe same Downs after a commit to the table over the same Down after the same commit "
        "to another\nfile (CPU)\n%-26s %11s %11s %11s\n",
        "shape", "append", "delete", "insert");
    for (const Folder& folder : folders) {
        const double elsewhere = get(folder.name, "ow after a commit elsewhere#cpu");
        std::printf("%-26s", folder.name.c_str());
        for (const Kind& k : kKinds)
            std::printf(" %11.2f", elsewhere > 0 ? get(folder.name,
                                                       std::string("ow after ") + k.name + "#cpu") /
                                                       elsewhere
                                                 : 0.0);
        std::printf("\n");
    }
    row("CPU (microseconds) of the Down after the one measured above (it takes what a background "
        "walk\nfound), of the bare program's read and plain paint of the same row after the same "
        "commit and\nalone, and per commit while moving [1]",
        {{"ow next after append#cpu", "next, app."},
         {"ow next after delete in the middle#cpu", "next, del."},
         {"ow next after insert into a gap#cpu", "next, ins."},
         {"ow bare alone#cpu", "bare alone"},
         {"ow bare after append#cpu", "bare, app."},
         {"ow bare after delete in the middle#cpu", "bare, del."},
         {"ow bare after insert into a gap#cpu", "bare, ins."},
         {"ow moving cpu per commit", "per commit"}},
        1e3);
    row("The same Downs' wall time to the end of the paint (microseconds)",
        {{"ow alone", "alone"},
         {"ow after append", "append"},
         {"ow after delete in the middle", "delete"},
         {"ow after insert into a gap", "insert"},
         {"ow next after append", "next, app."},
         {"ow bare alone", "bare alone"},
         {"ow bare after append", "bare, app."}},
        1e3);
}

}  // namespace bench
