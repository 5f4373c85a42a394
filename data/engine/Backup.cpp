// SPDX-License-Identifier: GPL-3.0-or-later
// Backups through SQLite's online backup, and the hold a restore takes on the files it replaces.
#include "Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "Engine.h"
#include "sqlite/SqliteCursor.h"

namespace engine {

namespace {

// How long a backup tries to find a moment when no program is writing any of its files.
constexpr int kSnapshotWaitMs = 30000;

// The engine's row locks: one byte per row id from 2^62 on (sqlite/SqliteCursor.h).
constexpr off_t kRowLockBase = sqlite::kLockBase;
// SQLite's lock bytes in a rollback-journal file: the pending byte at 2^30, the reserved byte
// after it, then 510 shared bytes.
constexpr off_t kSqliteLockBase = off_t{1} << 30;
constexpr off_t kSqliteLockBytes = 512;

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void Fail(int code, std::vector<std::string> lines, const std::string& path) {
    lines.push_back("File: " + path);
    throw EDBEngineError(code, std::move(lines));
}

// One SQLite connection of the backup, closed on every way out.
struct Connection {
    sqlite3* db = nullptr;
    bool inRead = false;
    std::string path;

    ~Connection() {
        if (inRead)
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (db)
            sqlite3_close_v2(db);
    }

    [[noreturn]] void FailSql(int code, const std::string& general, int rc) const {
        int primary = rc & 0xFF;
        std::string text = general;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            text = "The table is in use by another user; try again.";
        if (primary == SQLITE_FULL)
            text = "The disk is full or the file has reached its size limit.";
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
            text = BaseName(path) + " is not a table file, or it is damaged.";
        Fail(code, {text, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)}, path);
    }

    void Exec(int code, const std::string& general, const char* sql) const {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            FailSql(code, general, rc);
    }

    // Opens `path` with the engine's defensive settings: a table file is outside input.
    void Open(int code, const std::string& general, int flags) {
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 flags | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK)
            FailSql(code, general, rc);
        sqlite::MakeDefensive(db);
    }
};

void SyncPath(const std::string& path, bool required) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    int rc = fd < 0 ? -1 : ::fsync(fd);
    int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (rc != 0 && required)
        Fail(kErrWrite, {"The copy could not be written to the disk.", std::strerror(error)}, path);
}

bool NonEmptyFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

}  // namespace

void BackupFiles(const std::vector<std::string>& sources, const std::vector<std::string>& targets) {
    const char* kCannotRead = "The table could not be read for the backup.";
    const char* kCannotWrite = "The backup copy could not be written.";
    std::vector<std::unique_ptr<Connection>> from;
    for (const auto& source : sources) {
        auto c = std::make_unique<Connection>();
        c->path = source;
        // Read-write where allowed, so that a crash's journal is rolled back before copying, as
        // the program's own open does; nothing is written otherwise.
        struct stat st;
        if (::stat(source.c_str(), &st) != 0)
            Fail(kErrNoSuchTable, {"Table does not exist.", std::strerror(errno)}, source);
        if (!S_ISREG(st.st_mode))
            Fail(kErrNotATable, {"The table file is not a regular file."}, source);
        sqlite::RefuseSpecialFilesBeside(source);
        bool writable = ::access(source.c_str(), W_OK) == 0;
        c->Open(kErrRead, kCannotRead, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
        from.push_back(std::move(c));
    }
    // A read transaction on every file at once: the state of all of them at one moment. A till
    // posting without pause holds its file's write lock nearly all the time, and SQLite's own
    // waiting, which sleeps ever longer, would miss the moments between its posts: so every file
    // is tried often, without waiting, and all are let go again while one is busy, so that no
    // writer of the others waits on the backup meanwhile.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotWaitMs);
    for (size_t i = 0; i < from.size();) {
        Connection& c = *from[i];
        sqlite3_busy_timeout(c.db, 0);
        int rc = sqlite3_exec(c.db, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                              nullptr);
        if (rc == SQLITE_OK) {
            c.inRead = true;
            ++i;
            continue;
        }
        // A damaged or foreign file fails here, in words; only a busy one is tried again.
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline)
            c.FailSql(kErrRead, kCannotRead, rc);
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (size_t j = 0; j < i; ++j) {
            sqlite3_exec(from[j]->db, "COMMIT", nullptr, nullptr, nullptr);
            from[j]->inRead = false;
        }
        i = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (size_t i = 0; i < from.size(); ++i) {
        Connection to;
        to.path = targets[i];
        to.Open(kErrWrite, kCannotWrite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // A new file needs no journal while it is made: a failure leaves it to be removed whole.
        to.Exec(kErrWrite, kCannotWrite, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
        sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from[i]->db, "main");
        if (!backup)
            to.FailSql(kErrWrite, kCannotWrite, sqlite3_extended_errcode(to.db));
        // All pages in one step, inside the source's read transaction: no writer can get between.
        int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
            int source = sqlite3_extended_errcode(from[i]->db);
            if ((source & 0xFF) != SQLITE_OK && (source & 0xFF) != SQLITE_DONE)
                from[i]->FailSql(kErrRead, kCannotRead, source);
            to.FailSql(kErrWrite, kCannotWrite, rc);
        }
        // The copy opens as the program's files do, in rollback-journal mode, whatever the source.
        to.Exec(kErrWrite, kCannotWrite, "PRAGMA journal_mode=DELETE");
        sqlite3_close_v2(to.db);
        to.db = nullptr;
        SyncPath(targets[i], true);
    }
}

FileHold::FileHold(const std::string& path, bool evenIfOpen) {
    const std::string name = BaseName(path);
    const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    fd_ = ::open(path.c_str(), flags | O_NOFOLLOW);
    if (fd_ < 0 && errno == ELOOP)
        fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0)
        Fail(errno == ENOENT ? kErrNoSuchTable : kErrWrite,
             {"The table file could not be opened for writing.", std::strerror(errno)}, path);
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        Fail(kErrNotATable, {"The table file is not a regular file."}, path);
    }
    struct Range {
        off_t start, length;  // length 0: to the end of every offset
        int code;
        std::string busy, advice;
    };
    const Range ranges[] = {
        {kRowLockBase, 0, kErrRecordLocked,
         "A row of " + name + " is being edited in another program.",
         "Post or cancel the change there, or close that program, and try again."},
        {kSqliteLockBase, kSqliteLockBytes, kErrWrite,
         "Another program is reading or writing " + name + ".",
         "Wait until it is done, or close it, and try again."},
        {sqlite::kOpenLockOffset, 1, kErrRestoring, name + " is open in another program.",
         "Close the program on every computer and try again."},
    };
    // Whether the range is free of other programs' locks; then taking it, which closes the gap
    // between asking and replacing the file.
    auto writeLock = [&](const Range& r, int command, struct flock* fl) {
        *fl = {};
        fl->l_type = F_WRLCK;
        fl->l_whence = SEEK_SET;
        fl->l_start = r.start;
        fl->l_len = r.length;
        return ::fcntl(fd_, command, fl) == 0;
    };
    auto freeOfOthers = [&](const Range& r) {
        struct flock fl;
        return writeLock(r, F_OFD_GETLK, &fl) && fl.l_type == F_UNLCK;
    };
    auto take = [&](const Range& r) {
        struct flock fl;
        return writeLock(r, F_OFD_SETLK, &fl);
    };
    for (const auto& r : ranges) {
        // Asked first, to tell which kind of holder is there.
        bool free = freeOfOthers(r) && take(r);
        if (!free && r.start == sqlite::kOpenLockOffset && evenIfOpen) {
            openElsewhere_ = true;
            continue;
        }
        if (!free) {
            ::close(fd_);
            fd_ = -1;
            Fail(r.code, {r.busy, r.advice}, path);
        }
    }
    // A journal left by a crash would be rolled back into whatever file then bears the name.
    try {
        sqlite::RefuseSpecialFilesBeside(path);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    for (const char* suffix : {"-journal", "-wal"}) {
        if (!NonEmptyFile(path + suffix))
            continue;
        ::close(fd_);
        fd_ = -1;
        Fail(kErrWrite,
             {name + suffix + " holds a write that is not finished in the file.",
              "Open and close the table in the program once, which settles it, and try again."},
             path);
    }
}

FileHold::~FileHold() {
    // Closing the description releases its locks.
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

const char kJournalTitle[] = "prodaja-tables restore journal 1";

const char* StateName(RestoreJournal::State state) {
    switch (state) {
        case RestoreJournal::State::Preparing:
            return "preparing";
        case RestoreJournal::State::Replacing:
            return "replacing";
        case RestoreJournal::State::Undoing:
            return "undoing";
    }
    return "";
}

std::string ShellWord(const std::string& word) {
    bool plain = !word.empty();
    for (unsigned char c : word)
        plain = plain && (std::isalnum(c) || std::strchr("_./+-:,@%=", c) != nullptr);
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string RestoreJournal::Text() const {
    std::string text = std::string(kJournalTitle) + "\nfrom " + source + "\ninto " + folder + "\n";
    for (const auto& f : files)
        text += "table " + f.table + "\ncopy " + f.copy + "\nkept " + f.kept + "\n";
    return text + "end\n" + (state == State::Preparing ? "" : StateLine(state));
}

std::string RestoreJournal::StateLine(State state) {
    return std::string(StateName(state)) + "\n";
}

std::optional<RestoreJournal> RestoreJournal::Parse(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    const std::string cut = text.substr(start);  // a line not ended
    auto ended = std::find(lines.begin(), lines.end(), "end");
    if (ended == lines.end()) {
        // Written in one piece and synced before anything else is made: a journal without its
        // end is one a power cut stopped before that.
        const std::string first = lines.empty() ? cut : lines[0];
        if (std::string(kJournalTitle).rfind(first, 0) != 0)
            return std::nullopt;
        RestoreJournal j;
        j.complete = false;
        return j;
    }
    auto value = [&](size_t i, const char* key) -> std::optional<std::string> {
        const std::string prefix = std::string(key) + " ";
        if (i >= lines.size() || lines[i].rfind(prefix, 0) != 0)
            return std::nullopt;
        return lines[i].substr(prefix.size());
    };
    const size_t header = static_cast<size_t>(ended - lines.begin());
    if (header < 3 || lines[0] != kJournalTitle || (header - 3) % 3 != 0)
        return std::nullopt;
    RestoreJournal j;
    auto source = value(1, "from");
    auto folder = value(2, "into");
    if (!source || !folder || source->empty() || folder->empty())
        return std::nullopt;
    j.source = *source;
    j.folder = *folder;
    for (size_t i = 3; i < header; i += 3) {
        auto table = value(i, "table");
        auto copy = value(i + 1, "copy");
        auto kept = value(i + 2, "kept");
        if (!table || !copy || !kept || table->empty() || copy->empty())
            return std::nullopt;
        j.files.push_back({*table, *copy, *kept});
    }
    // The states added since, each a whole line; a line a stop cut short was never added.
    for (size_t i = header + 1; i < lines.size(); ++i) {
        if (lines[i] == "replacing")
            j.state = State::Replacing;
        else if (lines[i] == "undoing")
            j.state = State::Undoing;
        else
            return std::nullopt;
    }
    return j;
}

std::string RestoreJournal::Command() const {
    return "prodaja-tables restore " + ShellWord(source) + " " + ShellWord(folder);
}

void RefuseUnfinishedRestore(const std::string& folder) {
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + kRestoreJournal;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    std::optional<RestoreJournal> journal;
    bool running = false;
    // Without waiting: whatever has the journal's name, a named pipe included.
    int fd = S_ISREG(st.st_mode)
                 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)
                 : -1;
    if (fd >= 0) {
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        running = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
        std::string text;
        char chunk[4096];
        for (ssize_t n; text.size() < (1 << 20) && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        ::close(fd);
        journal = RestoreJournal::Parse(text);
    }
    if (running)
        Fail(kErrRestoring,
             {"The tables in this folder are being restored from a backup.",
              "Wait until prodaja-tables restore is done, and open the tables again."},
             path);
    if (journal && !journal->complete)
        return;
    if (!journal)
        Fail(
            kErrRestoring,
            {kRestoreJournal + std::string(" is in the tables' folder but is not the journal of a "
                                           "restore: the tables are not opened while it is there."),
             "Remove it when no prodaja-tables restore is running, and open the tables again."},
            path);
    const bool partly = journal->state != RestoreJournal::State::Preparing;
    Fail(kErrRestoring,
         {std::string("A restore of the tables from a backup was stopped halfway: ") +
              (partly ? "some of them may be from the backup, the others not."
                      : "none is replaced yet, but its copies lie beside them."),
          "Run " + journal->Command() + " to finish it, and open the tables again."},
         path);
}

}  // namespace engine
