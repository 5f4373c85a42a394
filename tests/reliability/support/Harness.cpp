// SPDX-License-Identifier: GPL-3.0-or-later
#include "Harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace rel {

namespace fs = std::filesystem;

// Only the exact text "1" selects the full run; unset, "0" or "true" all give the reduced one.
bool FullRun() {
    const char* v = std::getenv("PRODAJA_RELIABILITY_FULL");
    return v && std::string(v) == "1";
}

int Scaled(int reduced, int full) {
    return FullRun() ? full : reduced;
}

// Without the variable each call draws a new number, so a caller keeps the value it printed.
// std::stoul throws when the variable doesn't start with a number.
unsigned Seed() {
    if (const char* v = std::getenv("PRODAJA_SEED"))
        return static_cast<unsigned>(std::stoul(v));
    return std::random_device{}();
}

void Figure(const std::string& part, const std::string& text) {
    std::printf("[figures] %s: %s\n", part.c_str(), text.c_str());
    // Flushed at once so the line is out before a later abort or kill, even when stdout is a pipe.
    std::fflush(stdout);
}

std::string MemoryParent() {
    return Exists("/dev/shm") ? "/dev/shm" : "";
}

// A file that can't be opened reads as "", the same as an empty one; use Exists to tell them
// apart.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat doesn't follow links, so a symbolic link with no target still counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Looks at direct entries only: a change inside a subfolder doesn't show, as that entry stays
// "<dir>". A folder that can't be opened gives an empty map, since the error code overload is
// used.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        out[name] = e.is_directory(ec) ? "<dir>" : ReadBytes(e.path().string());
    }
    return out;
}

void RemoveTableFiles(const std::string& dir) {
    for (const char* name : {"Prodaja.db", "kupci.db", "Roba.db"})
        for (const char* suffix : {"", "-journal", "-wal", "-shm", "-locks"})
            ::unlink((dir + "/" + name + suffix).c_str());
}

// A failed open leaves db_ null instead of throwing. Ok() then says false, and Exec and Rows
// answer "no connection". Read-only mode doesn't create a missing file.
Sql::Sql(const std::string& path, bool readOnly) {
    sqlite3* db = nullptr;
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "?");
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return;
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    db_ = db;
}

Sql::~Sql() {
    sqlite3_close(static_cast<sqlite3*>(db_));
}

std::string Sql::Exec(const std::string& sql) {
    if (!db_)
        return "no connection";
    char* error = nullptr;
    if (sqlite3_exec(static_cast<sqlite3*>(db_), sql.c_str(), nullptr, nullptr, &error) ==
        SQLITE_OK)
        return {};
    std::string message = error ? error : "?";
    sqlite3_free(error);
    return message;
}

// Failures come back as data: a row whose single column starts with "<error> ". An error midway
// through stepping adds that row after those already read.
std::vector<std::vector<std::string>> Sql::Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto* db = static_cast<sqlite3*>(db_);
    sqlite3_stmt* stmt = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows.push_back({"<error> " + std::string(db ? sqlite3_errmsg(db) : "no connection")});
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.push_back("<null>");
                continue;
            }
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The byte count is asked for after the text, because fetching the text may convert
            // the value and change its length. Passing the length keeps embedded zero bytes.
            row.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        rows.push_back({"<error> " + std::string(sqlite3_errmsg(db))});
    sqlite3_finalize(stmt);
    return rows;
}

std::string Sql::Text(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

// SQLite reports one problem per row; they are joined with "; " into one text.
std::string IntegrityCheck(const std::string& path) {
    Sql sql(path, true);
    if (!sql.Ok())
        return "cannot open";
    auto rows = sql.Rows("PRAGMA integrity_check");
    std::string out;
    for (auto& r : rows) out += (out.empty() ? "" : "; ") + (r.empty() ? "" : r[0]);
    return out;
}

// The files must not hold these tables yet, as CREATE TABLE would fail and the run would abort.
// Dates cycle through 28 days: sale 1 is on 2024-03-02, sale 27 on 2024-03-28 and sale 28 on
// 2024-03-01 again.
void MakeSalesFiles(const std::string& dir, int rows) {
    std::string n = std::to_string(rows);
    auto make = [&](const std::string& file, const std::string& sql) {
        Sql db(dir + "/" + file);
        std::string error = db.Exec(sql);
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
            std::abort();
        }
    };
    // The recursion yields 1 even when `rows` is 0; the `i <= n` in each INSERT drops that row,
    // leaving the table empty.
    const std::string series =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") ";
    make("Prodaja.db",
         "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
         "INTEGER);" +
             series +
             "INSERT INTO prodaja SELECT i, printf('2024-03-%02d', 1 + i % 28), i, 1 + i % 3 FROM "
             "n WHERE i <= " +
             n);
    make("kupci.db", "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));" +
                         series +
                         "INSERT INTO kupci SELECT i, 'Kupac ' || i FROM n WHERE i <= " + n);
    make("Roba.db", "CREATE TABLE roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250));" +
                        series + "INSERT INTO roba SELECT i, 'Roba ' || i FROM n WHERE i <= " + n);
}

// Finds out by mounting a small tmpfs and taking it down again. The answer is kept in a static, so
// only the first call mounts anything.
bool CanMount() {
    static const bool can = [] {
        TempDir dir;
        if (!MountTmpfs(dir.Path(), 64).empty())
            return false;
        // Must come before `dir` goes out of scope, since a folder can't be removed while it is a
        // mount point.
        Unmount(dir.Path());
        return true;
    }();
    return can;
}

// Writes beyond `sizeKb` fail as on a full disk. Mode 0755 lets other users enter the folder but
// not create files in it.
std::string MountTmpfs(const std::string& dir, int sizeKb) {
    std::string options = "size=" + std::to_string(sizeKb) + "k,mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::strerror(errno);
    return {};
}

std::string RemountReadOnly(const std::string& dir) {
    // A bind mount is made read-only with MS_BIND in the remount; a tmpfs without it.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
        return {};
    // Tried only after the first form was refused, so a returned error text belongs to this
    // attempt.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0)
        return {};
    return std::strerror(errno);
}

std::string BindMount(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::strerror(errno);
    return {};
}

// A plain unmount fails while files on it are open. The fallback detaches it from the folder tree
// at once and lets the kernel free it when the last user is gone.
void Unmount(const std::string& dir) {
    if (::umount2(dir.c_str(), 0) != 0)
        ::umount2(dir.c_str(), MNT_DETACH);
}

// Empty unless the suite runs as root, as only then can a child switch users; Child takes the
// empty value as "stay the same user".
std::optional<User> Nobody() {
    if (::geteuid() != 0)
        return std::nullopt;
    if (passwd* pw = ::getpwnam("nobody"))
        return User{pw->pw_uid, pw->pw_gid};
    return User{65534, 65534};
}

// Returns once the fork is done, without waiting for the program to start. A failed start shows
// later as the end of output and, in Wait's status, exit code 120 for the folder, 121 for the user
// or 122 for the program. argv[0] must be a path: execv doesn't search PATH.
Child::Child(const std::vector<std::string>& argv, const std::string& cwd,
             std::optional<User> user) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these descriptors out of started programs; the dup2 copies on 0 and 1
    // don't inherit the flag. A stray copy of a write end would hide the end of input or output
    // from its reader.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        std::abort();
    pid_ = ::fork();
    if (pid_ < 0)
        std::abort();
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(120);
        if (user) {
            // Groups go first and the user last: after setuid the process no longer has the right
            // to change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 ||
                ::setuid(user->uid) != 0)
                ::_exit(121);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(122);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

// Closes the input first, then kills and reaps a child not yet waited for, so no zombie is left.
Child::~Child() {
    if (in_ >= 0)
        ::close(in_);
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
    if (out_ >= 0)
        ::close(out_);
}

// A pipe may accept only part of the text, so writing goes on from `done`. Other write errors end
// it silently and the caller learns of them from ReadLine. Writing to an ended child also raises
// SIGPIPE.
void Child::Send(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// One read may bring part of a line or several, so the rest waits in buffer_. From "ok\nrea" it
// returns "ok" and keeps "rea"; "dy\n" then completes "ready". Text without a line break at the
// end of output is not returned.
std::optional<std::string> Child::ReadLine() {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// Counts on exactly one answer line per command; an extra line would be taken as the answer to the
// next.
std::string Child::Ask(const std::string& line) {
    Send(line);
    return ReadLine().value_or("<ended>");
}

std::string Child::AskWithin(const std::string& line, int seconds) {
    Send(line);
    // poll sees only the pipe, so a line already in buffer_ must be checked for first.
    if (buffer_.find('\n') == std::string::npos) {
        pollfd out{out_, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&out, 1, seconds * 1000)) < 0 && errno == EINTR) {
        }
        // A closed pipe also makes poll return, and ReadLine then leads to "<ended>". After
        // "<hung>" a late answer remains to be read by the next call.
        if (ready == 0)
            return "<hung>";
    }
    return ReadLine().value_or("<ended>");
}

void Child::Kill(int signal) {
    // After Wait has reaped the child its number may belong to another process, so no signal is
    // sent.
    if (!ended_)
        ::kill(pid_, signal);
}

// Only the first call returns the real status; later ones return 0. It leaves in_ open, so a child
// that runs until its input ends must be told to stop first.
int Child::Wait() {
    if (ended_)
        return 0;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return status;
}

std::string ProgramPath(const std::string& name) {
    return std::string(PRODAJA_RELIABILITY_BIN_DIR) + "/" + name;
}

}  // namespace rel
