// The table engine over SQLite 3: opening and checking table files, record numbers, row locks
// and durable writes.
#include "Engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace engine {

namespace {

// Brief contention (another user's commit) is waited out; longer is an error.
constexpr int kBusyTimeoutMs = 3000;

bool gStarted = false;
int gStartFailure = 0;

[[noreturn]] void Fail(int code, std::vector<std::string> lines) {
    throw EDBEngineError(code, std::move(lines));
}

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Identifiers read from a file are always quoted, so a name can never change what a statement
// does.
std::string Quote(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    q += '"';
    return q;
}

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lines for a file SQLite cannot read as a table file: a file of another kind under the
// table's name, or one whose pages are damaged. The file is named first; the last line says
// what helps.
std::vector<std::string> Damaged(const std::string& path, int primary) {
    return {BaseName(path) + (primary == SQLITE_NOTADB ? " is not a table file, or it is damaged."
                                                       : " is damaged: some of its pages cannot be read."),
            "Put a good copy of the file (from a backup) in its place and try again."};
}

// What to do about a key another row has, in place of SQLite's "UNIQUE constraint failed:
// kupci.IDKupca", which names the column but says nothing a user can do.
std::string KeyTaken(const std::string& sqliteMessage) {
    const std::string unique = "UNIQUE constraint failed: ";
    std::string column;
    if (sqliteMessage.rfind(unique, 0) == 0) {
        column = sqliteMessage.substr(unique.size());
        column = column.substr(0, column.find(','));
        column = column.substr(column.find('.') + 1);
    }
    return "Another row already has this " + (column.empty() ? std::string("key") : column) +
           ": give the row a value no other row has" +
           (column.rfind("ID", 0) == 0 ? ", or leave it empty for the next free number." : ".");
}

std::string StripExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Row locks are byte locks on the table file itself, so that every path to one file (a
// symbolic link, a hard link, a bind mount) locks in one place and no file is ever made for
// them. The bytes lie from 2^62 on, far beyond any data and beyond the bytes SQLite locks
// (from 2^30 on). Ids beyond 2^61 may share a byte with another id: then two users could block
// each other on different rows, never edit the same row at once.
constexpr off_t kLockBase = off_t{1} << 62;
off_t LockOffset(RowId id) {
    constexpr std::int64_t kHalf = std::int64_t{1} << 61;
    if (id >= 0) return kLockBase + static_cast<off_t>(id & (kHalf - 1));
    return kLockBase + static_cast<off_t>(kHalf + ((-(id + 1)) & (kHalf - 1)));
}

// A file as the kernel knows it, whatever path reached it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The cursors open on each file, and descriptors of it that held row locks. Closing any
// descriptor of a file drops every POSIX lock the process holds on it, SQLite's own included, so
// a lock descriptor is closed only with the last cursor on its file (whose connection is closed
// by then); before that a closing cursor unlocks it and leaves it for the next cursor.
// Descriptors inherited by a forked child belong to its parent's locks: the child keeps its own.
struct OpenFile {
    int cursors = 0;
    std::vector<int> spareLockFds;
};

std::map<FileId, OpenFile>& OpenFiles() {
    static auto* files = new std::map<FileId, OpenFile>;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        files->clear();
        owner = ::getpid();
    }
    return *files;
}

OpenFile& OpenFileOf(const FileId& file) { return OpenFiles()[file]; }
void ForgetFile(const FileId& file) { OpenFiles().erase(file); }

// Places of the cached statements (Cursor::Impl::Cached). Finding a row by its key takes one
// place per bound column, from kSlotFindByKey on.
enum : size_t {
    kSlotBegin,
    kSlotCommit,
    kSlotDataVersion,
    kSlotReadFrom,
    kSlotReadAt,
    kSlotReadNext,
    kSlotReadPrior,
    kSlotReadRow,
    kSlotFindByKey,
};

// A run of rows whose ids follow each other: `first` has record number `recno`, the run ends
// where the next run begins (or after the last record).
struct Run {
    RowId first;
    std::int64_t recno;
};

}  // namespace

const char* FieldTypeName(FieldType type) {
    switch (type) {
        case FieldType::Unknown: return "Unknown";
        case FieldType::String: return "String";
        case FieldType::SmallInt: return "SmallInt";
        case FieldType::Integer: return "Integer";
        case FieldType::Word: return "Word";
        case FieldType::Boolean: return "Boolean";
        case FieldType::Float: return "Float";
        case FieldType::Currency: return "Currency";
        case FieldType::BCD: return "BCD";
        case FieldType::Date: return "Date";
        case FieldType::Time: return "Time";
        case FieldType::DateTime: return "DateTime";
        case FieldType::Bytes: return "Bytes";
        case FieldType::VarBytes: return "VarBytes";
        case FieldType::AutoInc: return "AutoInc";
        case FieldType::Blob: return "Blob";
        case FieldType::Memo: return "Memo";
        case FieldType::FixedChar: return "FixedChar";
        case FieldType::Largeint: return "Largeint";
        case FieldType::Guid: return "Guid";
    }
    return "Unknown";
}

FieldType FieldTypeFromDeclared(const std::string& declaredType, bool autoIncrement, int* size) {
    *size = 0;
    if (autoIncrement) return FieldType::AutoInc;
    auto paren = declaredType.find('(');
    std::string word = Upper(Trim(declaredType.substr(0, paren)));
    int declaredSize = -1;
    if (paren != std::string::npos) {
        size_t i = paren + 1;
        while (i < declaredType.size() && declaredType[i] == ' ') ++i;
        long n = 0;
        bool any = false;
        while (i < declaredType.size() && std::isdigit(static_cast<unsigned char>(declaredType[i]))) {
            n = std::min(n * 10 + (declaredType[i] - '0'), 1L << 30);
            any = true;
            ++i;
        }
        if (any) declaredSize = static_cast<int>(n);
    }
    static const std::map<std::string, FieldType> kTypes = {
        {"SMALLINT", FieldType::SmallInt}, {"INT2", FieldType::SmallInt},
        {"INT", FieldType::Integer},       {"INTEGER", FieldType::Integer},
        {"INT4", FieldType::Integer},      {"MEDIUMINT", FieldType::Integer},
        {"BIGINT", FieldType::Largeint},   {"INT8", FieldType::Largeint},
        {"WORD", FieldType::Word},         {"DATE", FieldType::Date},
        {"TIME", FieldType::Time},         {"DATETIME", FieldType::DateTime},
        {"TIMESTAMP", FieldType::DateTime}, {"VARCHAR", FieldType::String},
        {"NVARCHAR", FieldType::String},   {"TEXT", FieldType::String},
        {"CLOB", FieldType::String},       {"CHAR", FieldType::FixedChar},
        {"CHARACTER", FieldType::FixedChar}, {"NCHAR", FieldType::FixedChar},
        {"GUID", FieldType::Guid},         {"UUID", FieldType::Guid},
        {"REAL", FieldType::Float},        {"FLOAT", FieldType::Float},
        {"DOUBLE", FieldType::Float},      {"MONEY", FieldType::Currency},
        {"CURRENCY", FieldType::Currency}, {"NUMERIC", FieldType::BCD},
        {"DECIMAL", FieldType::BCD},       {"BOOLEAN", FieldType::Boolean},
        {"BOOL", FieldType::Boolean},      {"MEMO", FieldType::Memo},
        {"BLOB", FieldType::Blob},
    };
    auto it = kTypes.find(word);
    if (it == kTypes.end()) return FieldType::Unknown;
    if (it->second == FieldType::String) *size = declaredSize >= 0 ? declaredSize : 255;
    if (it->second == FieldType::FixedChar) *size = declaredSize >= 0 ? declaredSize : 1;
    return it->second;
}

void Start() {
    if (gStarted) return;
    if (gStartFailure != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "An error occurred while attempting to initialize the Borland Database "
                      "Engine (error $%.4X)",
                      static_cast<unsigned>(gStartFailure) & 0xFFFFu);
        throw EDBEngineError(kErrStart, {text});
    }
    // A write past a file-size limit must fail as an error, not kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    sqlite3_initialize();
    gStarted = true;
}

bool Started() { return gStarted; }

void SetStartFailureForTesting(int code) {
    gStartFailure = code;
    if (code != 0) gStarted = false;
}

Database& Database::Default() {
    static Database* db = [] {
        std::string dir = ".";
        if (char* cwd = ::getcwd(nullptr, 0)) {
            dir = cwd;
            std::free(cwd);
        }
        return new Database(dir);
    }();
    return *db;
}

struct Cursor::Impl {
    sqlite3* db = nullptr;
    std::string path;
    std::string table;      // quoted
    std::string rowidExpr;  // quoted column or rowid alias that addresses rows
    bool readOnly = false;
    std::vector<ColumnDesc> columns;
    std::vector<int> bound;
    int rowidColumn = -1;          // the column that is the row id under its own name, if any
    std::string orderBy;           // default order
    bool rowidOrder = true;        // default order is the row id's
    std::string selectList;        // rowid, bound columns

    // Record numbers: valid while dataVersion matches the file's.
    bool statsValid = false;
    std::int64_t dataVersion = -1;
    std::int64_t count = 0;
    std::vector<Run> runs;         // rowid order
    std::vector<RowId> keys;       // other orders: every row id, in order
    std::vector<RowId> oldKeys;    // `keys` before the last rebuild, to place rows gone since
    mutable std::unordered_map<RowId, std::int64_t> positions;  // record number by row id, built on use

    int readDepth = 0;
    bool foldRegistered = false;
    FileId file;     // the file opened, to notice when another takes its place
    bool registered = false;  // counted in OpenFileOf(file)
    pid_t owner = 0;          // the process that counted it
    int lockFd = -1;  // the table file again, for row locks
    std::set<RowId> locks;
    std::map<std::string, sqlite3_stmt*> statements;
    // The statements of the frequent calls, found without building their text; cleared when the
    // bound columns change. Owned by `statements`.
    std::vector<sqlite3_stmt*> cached;
    bool refreshed = false;  // Refresh() ran in the read transaction open now
    std::uint64_t writes = 0;  // this cursor's writes so far

    // Recent prefix searches, while the file stays as it was: a longer prefix's first row is at
    // or after a shorter one's, so typing a name on searches on from the row found before.
    struct PrefixFound {
        int column;
        std::string prefix;
        std::optional<RowId> rowid;
        std::int64_t dataVersion;
        std::uint64_t writes;
    };
    std::vector<PrefixFound> prefixesFound;  // most recent last

    ~Impl() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (db) sqlite3_close_v2(db);
        if (!registered) return;
        // A forked child's copy shares the parent's lock descriptor: unlocking it would free the
        // parent's rows, so the child only closes it.
        if (owner != ::getpid()) {
            if (lockFd >= 0) ::close(lockFd);
            return;
        }
        OpenFile& open = OpenFileOf(file);
        if (lockFd >= 0) {
            struct flock fl {};
            fl.l_type = F_UNLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = kLockBase;
            fl.l_len = 0;  // to the end of every offset
            if (::fcntl(lockFd, F_OFD_SETLK, &fl) == 0)
                open.spareLockFds.push_back(lockFd);
            else
                ::close(lockFd);  // still holding locks: only closing releases them
        }
        if (--open.cursors == 0) {
            for (int fd : open.spareLockFds) ::close(fd);
            ForgetFile(file);
        }
    }

    // Counts this cursor among those open on its file.
    void Register() {
        ++OpenFileOf(file).cursors;
        registered = true;
        owner = ::getpid();
    }

    std::vector<std::string> Context(std::vector<std::string> lines) const {
        lines.push_back("File: " + path);
        return lines;
    }

    // SQLite reports a write past the file-size limit (EFBIG) as a plain I/O error, and the
    // errno it keeps is gone by then: a finite limit close to the file's size is the likely cause.
    bool NearFileSizeLimit() const {
        struct rlimit limit;
        struct stat st;
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
        if (::stat(path.c_str(), &st) != 0) return false;
        constexpr rlim_t kLargestWrite = 1 << 20;  // the pages one write adds, with room to spare
        return static_cast<rlim_t>(st.st_size) + kLargestWrite > limit.rlim_cur;
    }

    [[noreturn]] void FailSql(int code, const std::string& general, int rc) const {
        std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int primary = rc & 0xFF;
        std::string text = general;
        if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && NearFileSizeLimit()))
            text = "The disk is full or the file has reached its size limit.";
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            text = "The table is in use by another user; try again.";
        // SQLite's own words here ("file is not a database") tell a user nothing to do.
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) Fail(code, Context(Damaged(path, primary)));
        if (rc == SQLITE_READONLY_DBMOVED) FailReplaced();
        if (primary == SQLITE_CANTOPEN) FailIfJournalIsNotAFile();
        if (primary == SQLITE_READONLY) code = kErrReadOnly;
        Fail(code, Context({text, detail}));
    }

    sqlite3_stmt* Prepare(const std::string& sql) {
        auto it = statements.find(sql);
        if (it != statements.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) FailSql(kErrRead, "The table file could not be read.", rc);
        statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs one statement that returns no rows (BEGIN, COMMIT, ...).
    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // The statement kept in `slot`, prepared from sql() the first time.
    template <class MakeSql>
    sqlite3_stmt* Cached(size_t slot, MakeSql&& sql) {
        if (slot >= cached.size()) cached.resize(slot + 1, nullptr);
        if (!cached[slot]) cached[slot] = Prepare(sql());
        return cached[slot];
    }

    // Steps a statement that returns no rows, such as BEGIN; returns SQLite's result.
    int Step(size_t slot, const char* sql) {
        sqlite3_stmt* s = Cached(slot, [sql] { return std::string(sql); });
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    static void Bind(sqlite3_stmt* stmt, int index, const Value& v) {
        switch (v.kind) {
            case Value::Kind::Null: sqlite3_bind_null(stmt, index); break;
            case Value::Kind::Integer: sqlite3_bind_int64(stmt, index, v.integer); break;
            case Value::Kind::Real: sqlite3_bind_double(stmt, index, v.real); break;
            case Value::Kind::Text:
                sqlite3_bind_text(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                  SQLITE_TRANSIENT);
                break;
            case Value::Kind::Blob:
                sqlite3_bind_blob(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                  SQLITE_TRANSIENT);
                break;
        }
    }

    static Value ColumnValue(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: return Value::Int(sqlite3_column_int64(stmt, i));
            case SQLITE_FLOAT: return Value::Real(sqlite3_column_double(stmt, i));
            case SQLITE_TEXT: {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                return Value::Text(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
            }
            case SQLITE_BLOB: {
                auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                return Value::Blob(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
            }
            default: return Value::Null();
        }
    }

    Record RowFrom(sqlite3_stmt* stmt) const {
        Record r;
        r.rowid = sqlite3_column_int64(stmt, 0);
        r.values.reserve(bound.size());
        for (size_t i = 0; i < bound.size(); ++i) r.values.push_back(ColumnValue(stmt, static_cast<int>(i) + 1));
        return r;
    }

    // Steps a prepared query to its end, collecting rows. Resets the statement in every case.
    std::vector<Record> Collect(sqlite3_stmt* stmt) {
        std::vector<Record> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.push_back(RowFrom(stmt));
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) FailSql(kErrRead, "The table file could not be read.", rc);
        return out;
    }

    // BEGIN and COMMIT run on every read: prepared once, not parsed each time.
    void BeginRead() {
        if (readDepth++ > 0) return;
        refreshed = false;
        int rc = Step(kSlotBegin, "BEGIN");
        if (rc != SQLITE_OK) {
            readDepth = 0;
            FailSql(kErrRead, "The table file could not be read.", rc);
        }
    }

    void EndRead() {
        if (--readDepth > 0) return;
        refreshed = false;
        if (Step(kSlotCommit, "COMMIT") != SQLITE_OK) Exec("ROLLBACK");
    }

    // REQUIRES: inside a read transaction. Rebuilds the record-number map when another
    // connection changed the file since it was built. No other connection can commit while the
    // transaction is open, so once per transaction is enough.
    void Refresh() {
        if (refreshed) return;
        sqlite3_stmt* v = Cached(kSlotDataVersion, [] { return std::string("PRAGMA data_version"); });
        int rc = sqlite3_step(v);
        std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(v, 0) : -2;
        sqlite3_reset(v);
        if (rc != SQLITE_ROW) FailSql(kErrRead, "The table file could not be read.", rc);
        if (statsValid && version == dataVersion) {
            refreshed = true;
            return;
        }
        runs.clear();
        oldKeys = std::move(keys);
        keys.clear();
        positions.clear();
        if (rowidOrder) {
            // Three statements, not one: SQLite counts a table from its pages and finds min and max
            // at the b-tree's edges only when each is asked alone; together they scan every row.
            auto scalar = [&](const std::string& sql) {
                sqlite3_stmt* s = Prepare(sql);
                int step = sqlite3_step(s);
                std::int64_t value = step == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
                sqlite3_reset(s);
                if (step != SQLITE_ROW) FailSql(kErrRead, "The table file could not be read.", step);
                return value;
            };
            // Counting visits every page of the table but reads none of its rows: the cell checks
            // made as a page is loaded (cell_size_check) would cost ten times the count itself.
            // The pages so loaded are dropped afterwards, so every row read is checked as before.
            Exec("PRAGMA cell_size_check=OFF");
            try {
                count = scalar("SELECT count(*) FROM " + table);
            } catch (...) {
                Exec("PRAGMA cell_size_check=ON");
                throw;
            }
            Exec("PRAGMA cell_size_check=ON");
            sqlite3_db_release_memory(db);
            RowId lo = scalar("SELECT min(" + rowidExpr + ") FROM " + table);
            RowId hi = scalar("SELECT max(" + rowidExpr + ") FROM " + table);
            // Ids without gaps, the usual case, need no scan at all.
            if (count > 0 && static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) ==
                                 static_cast<std::uint64_t>(count - 1)) {
                runs.push_back({lo, 1});
            } else if (count > 0) {
                sqlite3_stmt* ids = Prepare("SELECT " + rowidExpr + " FROM " + table + " ORDER BY " +
                                            rowidExpr);
                std::int64_t recno = 0;
                RowId prev = 0;
                while ((rc = sqlite3_step(ids)) == SQLITE_ROW) {
                    RowId id = sqlite3_column_int64(ids, 0);
                    ++recno;
                    if (runs.empty() || id != prev + 1) runs.push_back({id, recno});
                    prev = id;
                }
                sqlite3_reset(ids);
                if (rc != SQLITE_DONE) FailSql(kErrRead, "The table file could not be read.", rc);
                count = recno;
            }
        } else {
            sqlite3_stmt* ids = Prepare("SELECT " + rowidExpr + " FROM " + table + " ORDER BY " + orderBy);
            while ((rc = sqlite3_step(ids)) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(ids, 0));
            sqlite3_reset(ids);
            if (rc != SQLITE_DONE) FailSql(kErrRead, "The table file could not be read.", rc);
            count = static_cast<std::int64_t>(keys.size());
        }
        dataVersion = version;
        statsValid = true;
        refreshed = true;
    }

    std::int64_t RunLength(size_t k) const {
        return (k + 1 < runs.size() ? runs[k + 1].recno : count + 1) - runs[k].recno;
    }

    // REQUIRES: 1 <= recno <= count, rowid order.
    RowId RowIdAt(std::int64_t recno) const {
        auto it = std::upper_bound(runs.begin(), runs.end(), recno,
                                   [](std::int64_t r, const Run& run) { return r < run.recno; });
        --it;
        return it->first + (recno - it->recno);
    }

    // The index of the last run that starts at or before `id`, or -1.
    std::ptrdiff_t RunAtOrBefore(RowId id) const {
        auto it = std::upper_bound(runs.begin(), runs.end(), id,
                                   [](RowId i, const Run& run) { return i < run.first; });
        return (it - runs.begin()) - 1;
    }

    std::int64_t RecnoOf(RowId id) const {
        if (!rowidOrder) {
            if (positions.empty() && !keys.empty()) {
                positions.reserve(keys.size());
                for (size_t i = 0; i < keys.size(); ++i) positions.emplace(keys[i], static_cast<std::int64_t>(i) + 1);
            }
            if (auto it = positions.find(id); it != positions.end()) return it->second;
            // A row gone since the last rebuild takes the place of the first row after it, in the
            // order it was last seen in, that is still there.
            auto old = std::find(oldKeys.begin(), oldKeys.end(), id);
            if (old != oldKeys.end())
                for (++old; old != oldKeys.end(); ++old)
                    if (auto it = positions.find(*old); it != positions.end()) return it->second;
            return count + 1;
        }
        std::ptrdiff_t k = RunAtOrBefore(id);
        if (k < 0) return 1;
        std::int64_t offset = id - runs[k].first;
        std::int64_t len = RunLength(static_cast<size_t>(k));
        return runs[k].recno + std::min(offset, len);
    }

    // Keeps the map right after this cursor's own insert of `id` (not present before).
    void NoteInserted(RowId id) {
        if (!statsValid) return;
        if (!rowidOrder) {
            statsValid = false;
            return;
        }
        std::ptrdiff_t k = RunAtOrBefore(id);
        std::int64_t pos = k < 0 ? 1 : runs[k].recno + RunLength(static_cast<size_t>(k));
        bool extendsPrev = k >= 0 && runs[k].first + RunLength(static_cast<size_t>(k)) == id;
        size_t next = static_cast<size_t>(k + 1);
        bool joinsNext = next < runs.size() && runs[next].first == id + 1;
        for (size_t i = next; i < runs.size(); ++i) ++runs[i].recno;
        ++count;
        if (extendsPrev && joinsNext) {
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(next));
        } else if (extendsPrev) {
            // the run grows because the next one starts one record later
        } else if (joinsNext) {
            runs[next].first = id;
            --runs[next].recno;
        } else {
            runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(next), Run{id, pos});
        }
    }

    // Keeps the map right after this cursor's own delete of `id` (present before).
    void NoteDeleted(RowId id) {
        if (!statsValid) return;
        if (!rowidOrder) {
            statsValid = false;
            return;
        }
        std::ptrdiff_t k = RunAtOrBefore(id);
        if (k < 0 || id - runs[k].first >= RunLength(static_cast<size_t>(k))) {
            statsValid = false;  // not where the map says: count again on the next read
            return;
        }
        size_t run = static_cast<size_t>(k);
        std::int64_t len = RunLength(run);
        std::int64_t recno = runs[run].recno + (id - runs[run].first);
        for (size_t i = run + 1; i < runs.size(); ++i) --runs[i].recno;
        --count;
        if (len == 1) {
            runs.erase(runs.begin() + k);
        } else if (id == runs[run].first) {
            ++runs[run].first;
        } else if (id != runs[run].first + len - 1) {
            runs.insert(runs.begin() + k + 1, Run{id + 1, recno});
        }
    }

    // SQLite never opens a journal through a symbolic link, nor one that is not a file: say that,
    // rather than leave it to look like a folder the program may not write.
    void FailIfJournalIsNotAFile() const {
        const std::string journal = path + "-journal";
        struct stat st;
        if (::lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
        Fail(kErrWrite, Context({BaseName(journal) + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a file") +
                                     ", which is never used as the table's journal: remove it to use the table.",
                                 "Journal: " + journal}));
    }

    [[noreturn]] void FailReplaced() const {
        Fail(kErrFileReplaced,
             Context({BaseName(path) + " was removed or replaced while the program had it open.",
                      "Nothing was written to it; the file now at its place was left alone."}));
    }

    // The file at the table's path is still the one opened: a write to a file deleted, or to
    // one another has put in its place, would go to the wrong file or nowhere.
    void RequireSameFile() const {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !(IdOf(st) == file)) FailReplaced();
    }

    void RequireWritable() {
        if (readOnly) Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed."}));
        if (readDepth > 0) Fail(kErrWrite, Context({"A change was attempted while rows were being read."}));
        RequireSameFile();
        // SQLite keeps its cached pages while the file's change counter is unchanged. A copy
        // written over the file in place may carry the same counter: a write from those pages
        // would put the old rows back over the copy. Pages are read again for every write.
        sqlite3_db_release_memory(db);
    }

    // Runs one prepared write as its own transaction; durable when it returns.
    void StepWrite(sqlite3_stmt* stmt) {
        ++writes;
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc == SQLITE_DONE) return;
        int primary = rc & 0xFF;
        if (primary == SQLITE_CONSTRAINT) {
            if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE ||
                rc == SQLITE_CONSTRAINT_ROWID)
                Fail(kErrKeyViolation, Context({"Key violation.", KeyTaken(sqlite3_errmsg(db))}));
            Fail(kErrWrite, Context({"The row breaks a rule of the table.", sqlite3_errmsg(db)}));
        }
        if (primary == SQLITE_MISMATCH)
            Fail(kErrWrite, Context({"A value does not suit its column.", sqlite3_errmsg(db)}));
        FailSql(kErrWrite, "The table file could not be written.", rc);
    }

    // The table file opened again for its row locks: the same file SQLite has open, whatever
    // path now leads to it. Never creates a file.
    void LockFile() {
        if (lockFd >= 0) return;
        std::vector<int>& spare = OpenFileOf(file).spareLockFds;
        if (!spare.empty()) {
            lockFd = spare.back();
            spare.pop_back();
            return;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
        }
        if (!(IdOf(st) == file)) {
            // Another file, perhaps open in this process with SQLite's locks on it: closing this
            // descriptor would drop them, so it is left with that file's cursors, or closed.
            OpenFile& other = OpenFileOf(IdOf(st));
            if (other.cursors > 0)
                other.spareLockFds.push_back(fd);
            else
                ::close(fd);
            FailReplaced();
        }
        lockFd = fd;
    }

    bool SetLock(RowId id, short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = LockOffset(id);
        fl.l_len = 1;
        return ::fcntl(lockFd, F_OFD_SETLK, &fl) == 0;
    }
};

namespace {

// Rolls a read transaction back on every way out.
struct ReadTxn {
    Cursor::Impl& impl;
    explicit ReadTxn(Cursor::Impl& i) : impl(i) {
        impl.BeginRead();
        try {
            impl.Refresh();
        } catch (...) {
            impl.EndRead();
            throw;
        }
    }
    ~ReadTxn() { impl.EndRead(); }
};

// Column facts read from the schema at open.
struct SchemaColumn {
    std::string name;
    std::string type;
    int pk = 0;
};

std::string ResolveName(const std::string& dir, const std::string& fileName) {
    std::string exact = dir + "/" + fileName;
    if (FileExists(exact) || fileName.find('/') != std::string::npos) return exact;
    std::vector<std::string> matches;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (::strcasecmp(e->d_name, fileName.c_str()) == 0) matches.push_back(e->d_name);
        ::closedir(d);
    }
    if (matches.size() == 1) return dir + "/" + matches[0];
    if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end());
        std::vector<std::string> lines = {"Several files match the table name " + fileName + "."};
        for (auto& m : matches) lines.push_back("File: " + dir + "/" + m);
        Fail(kErrAmbiguousName, lines);
    }
    return exact;
}

// SQLite reads only the schema when it opens a file. A file cut short inside a page, or a table
// whose pages are damaged, is refused here rather than at the first read of the grid: reading
// the first and the last row walks the table's edges, where a cut or a bad root shows.
void CheckTableReadable(Cursor::Impl& m) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m.db, "PRAGMA page_size", -1, &s, nullptr);
    std::int64_t pageSize = rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    struct stat st;
    if (pageSize > 0 && ::stat(m.path.c_str(), &st) == 0 && st.st_size % pageSize != 0)
        Fail(kErrNotATable,
             m.Context({BaseName(m.path) + " is damaged: the file ends inside a page, it was cut short.",
                        Damaged(m.path, SQLITE_CORRUPT)[1]}));
    for (const char* direction : {"", " DESC"}) {
        std::string sql = "SELECT " + m.rowidExpr + " FROM " + m.table + " ORDER BY " + m.rowidExpr + direction +
                          " LIMIT 1";
        rc = sqlite3_prepare_v2(m.db, sql.c_str(), -1, &s, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
}

bool MayWrite(const std::string& path) {
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (dir.empty()) dir = "/";
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return false;
    // access() lets root write anything: a file nobody may write is read-only for root too.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) return false;
    // The rollback journal goes beside the file, so the folder must take new files too.
    return ::access(path.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::~Cursor() = default;

std::unique_ptr<Cursor> Cursor::Open(Database& database, const std::string& fileName) {
    auto impl = std::make_unique<Impl>();
    impl->path = ResolveName(database.Directory(), fileName);
    Impl& m = *impl;
    struct stat st;
    if (::stat(m.path.c_str(), &st) != 0)
        Fail(kErrNoSuchTable, m.Context({"Table does not exist.", std::strerror(errno)}));
    if (!S_ISREG(st.st_mode)) Fail(kErrNotATable, m.Context({"The table file is not a regular file."}));
    if (st.st_size == 0) Fail(kErrNotATable, m.Context({"The table file is empty: it holds no table."}));
    m.file = IdOf(st);
    m.Register();

    m.readOnly = !MayWrite(m.path);
    int flags = (m.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_EXRESCODE |
                SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(m.path.c_str(), &m.db, flags, nullptr);
    if (rc != SQLITE_OK && !m.readOnly) {
        sqlite3_close_v2(m.db);
        m.db = nullptr;
        m.readOnly = true;
        rc = sqlite3_open_v2(m.path.c_str(), &m.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
    }
    if (rc != SQLITE_OK) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    // SQLite falls back to reading when the file cannot be opened for writing; say so at once.
    if (sqlite3_db_readonly(m.db, "main") == 1) m.readOnly = true;
    sqlite3_extended_result_codes(m.db, 1);
    // A table file is outside input: its schema may not run functions or change the file behind
    // the program's back.
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(m.db, kBusyTimeoutMs);
    m.Exec("PRAGMA cell_size_check=ON");
    if (!m.readOnly) m.Exec("PRAGMA synchronous=EXTRA");

    // Read the schema; a hot journal is rolled back here when the file can be written.
    std::vector<std::pair<std::string, std::string>> entries;  // type, name
    std::vector<std::string> triggersOn;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT type, name, tbl_name FROM sqlite_schema", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                auto col = [&](int i) {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    return std::string(p ? p : "");
                };
                entries.emplace_back(col(0), col(1));
                if (col(0) == "trigger") triggersOn.push_back(col(2));
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if ((rc & 0xFF) == SQLITE_CANTOPEN) m.FailIfJournalIsNotAFile();
        if (rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY ||
            ((rc & 0xFF) == SQLITE_CANTOPEN && FileExists(m.path + "-journal")))
            Fail(kErrHotJournal,
                 m.Context({"The table file holds a change left unfinished by a crash, which cannot "
                            "be undone because the file or its folder is read-only.",
                            "Journal: " + m.path + "-journal"}));
        if (rc != SQLITE_OK) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    // A file of a newer format version is only read, which SQLite tells once it has read it.
    if (sqlite3_db_readonly(m.db, "main") == 1) m.readOnly = true;

    std::vector<std::string> tables, views;
    for (auto& [type, name] : entries) {
        if (name.rfind("sqlite_", 0) == 0) continue;
        if (type == "table") tables.push_back(name);
        if (type == "view") views.push_back(name);
    }
    std::string base = StripExtension(BaseName(m.path));
    std::string chosen;
    if (tables.size() == 1) {
        chosen = tables[0];
    } else {
        for (auto& t : tables)
            if (::strcasecmp(t.c_str(), base.c_str()) == 0) chosen = t;
    }
    if (chosen.empty()) {
        for (auto& v : views)
            if (tables.empty() || ::strcasecmp(v.c_str(), base.c_str()) == 0)
                Fail(kErrNotATable, m.Context({"The table file holds a view, not a table: " + v + "."}));
        if (tables.empty()) Fail(kErrNotATable, m.Context({"The table file holds no table."}));
        Fail(kErrNotATable, m.Context({"The table file holds several tables and none is named " + base + "."}));
    }
    for (auto& t : triggersOn)
        if (::strcasecmp(t.c_str(), chosen.c_str()) == 0)
            Fail(kErrNotATable, m.Context({"The table has triggers, which this program does not run: a "
                                           "trigger could change what the user never asked to change."}));
    m.table = Quote(chosen);

    // Row ids, and the kind of table.
    bool withoutRowid = false, isVirtual = false;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT type, wr FROM pragma_table_list WHERE name = ?1 AND schema = 'main'",
                                -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
            if ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                std::string type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                isVirtual = type == "virtual";
                withoutRowid = sqlite3_column_int(s, 1) != 0;
                rc = SQLITE_OK;
            } else if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
        if (isVirtual) Fail(kErrNotATable, m.Context({"The table is a virtual table, which this program cannot use."}));
        if (withoutRowid)
            Fail(kErrNotATable, m.Context({"The table has no row ids (WITHOUT ROWID), which this program cannot use."}));
    }

    std::vector<SchemaColumn> cols;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1)", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                if (sqlite3_column_int(s, 3) != 0) continue;  // generated columns cannot be written
                auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                cols.push_back({name ? name : "", type ? type : "", sqlite3_column_int(s, 2)});
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    if (cols.empty()) Fail(kErrNotATable, m.Context({"The table has no columns."}));

    std::vector<const SchemaColumn*> pkCols;
    for (auto& c : cols)
        if (c.pk > 0) pkCols.push_back(&c);
    std::sort(pkCols.begin(), pkCols.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
    // A key is the row id under another name only when SQLite made no index for it: a column
    // declared "INTEGER PRIMARY KEY DESC", for one, is a plain unique column beside the row id.
    bool integerKey = pkCols.size() == 1 && Upper(Trim(pkCols[0]->type)) == "INTEGER";
    if (integerKey) {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT count(*) FROM pragma_index_list(?1) WHERE origin = 'pk'", -1, &s,
                                nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                integerKey = sqlite3_column_int(s, 0) == 0;
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK) m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    int autoIncrement = 0;
    if (integerKey &&
        sqlite3_table_column_metadata(m.db, "main", chosen.c_str(), pkCols[0]->name.c_str(), nullptr,
                                      nullptr, nullptr, nullptr, &autoIncrement) != SQLITE_OK)
        autoIncrement = 0;

    for (size_t i = 0; i < cols.size(); ++i) {
        ColumnDesc d;
        d.name = cols[i].name;
        d.declaredType = cols[i].type;
        bool isKey = integerKey && &cols[i] == pkCols[0];
        d.type = FieldTypeFromDeclared(cols[i].type, isKey && autoIncrement != 0, &d.size);
        if (isKey) m.rowidColumn = static_cast<int>(i);
        m.columns.push_back(std::move(d));
    }
    if (m.rowidColumn >= 0) {
        m.rowidExpr = Quote(m.columns[m.rowidColumn].name);
    } else {
        for (const char* alias : {"rowid", "_rowid_", "oid"}) {
            bool shadowed = std::any_of(cols.begin(), cols.end(),
                                        [&](const SchemaColumn& c) { return ::strcasecmp(c.name.c_str(), alias) == 0; });
            if (!shadowed) {
                m.rowidExpr = alias;
                break;
            }
        }
        if (m.rowidExpr.empty())
            Fail(kErrNotATable, m.Context({"The table's columns hide its row ids (rowid, _rowid_ and oid)."}));
    }
    m.rowidOrder = pkCols.empty() || integerKey;
    if (m.rowidOrder) {
        m.orderBy = m.rowidExpr;
    } else {
        for (auto* c : pkCols) m.orderBy += Quote(c->name) + ", ";
        m.orderBy += m.rowidExpr;
    }
    CheckTableReadable(m);
    auto cursor = std::unique_ptr<Cursor>(new Cursor(std::move(impl)));
    cursor->BindColumns({});
    return cursor;
}

const std::string& Cursor::Path() const { return impl_->path; }
bool Cursor::ReadOnly() const { return impl_->readOnly; }
const std::vector<ColumnDesc>& Cursor::DescribeFields() const { return impl_->columns; }

void Cursor::BindColumns(std::vector<int> columns) {
    Impl& m = *impl_;
    for (int c : columns)
        if (c < 0 || c >= static_cast<int>(m.columns.size()))
            Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    m.bound = std::move(columns);
    m.cached.clear();  // the statements stay prepared in `statements`, under their text
    m.prefixesFound.clear();
    m.selectList = m.rowidExpr;
    for (int c : m.bound) m.selectList += ", " + Quote(m.columns[c].name);
}

std::int64_t Cursor::RecordCount() {
    ReadTxn txn(*impl_);
    return impl_->count;
}

std::vector<Record> Cursor::ReadAt(std::int64_t recno, int n) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    recno = std::max<std::int64_t>(recno, 1);
    std::vector<Record> out;
    if (n <= 0 || recno > m.count) return out;
    if (m.rowidOrder) {
        sqlite3_stmt* s = m.Cached(kSlotReadFrom, [&] {
            return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " >= ?1 ORDER BY " +
                   m.rowidExpr + " LIMIT ?2";
        });
        sqlite3_bind_int64(s, 1, m.RowIdAt(recno));
        sqlite3_bind_int(s, 2, n);
        out = m.Collect(s);
    } else {
        sqlite3_stmt* s = m.Cached(kSlotReadAt, [&] {
            return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1";
        });
        for (std::int64_t r = recno; r < recno + n && r <= m.count; ++r) {
            sqlite3_bind_int64(s, 1, m.keys[static_cast<size_t>(r - 1)]);
            auto one = m.Collect(s);
            if (!one.empty()) out.push_back(std::move(one[0]));
        }
    }
    for (size_t i = 0; i < out.size(); ++i) out[i].recno = recno + static_cast<std::int64_t>(i);
    return out;
}

std::vector<Record> Cursor::ReadNext(RowId rowid, int n) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    if (!m.rowidOrder) {
        std::int64_t r = m.RecnoOf(rowid);
        // A row that is gone has the number of the row after it, which comes next.
        bool present = r <= m.count && m.keys[static_cast<size_t>(r - 1)] == rowid;
        return ReadAt(present ? r + 1 : r, n);
    }
    sqlite3_stmt* s = m.Cached(kSlotReadNext, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " > ?1 ORDER BY " +
               m.rowidExpr + " LIMIT ?2";
    });
    sqlite3_bind_int64(s, 1, rowid);
    sqlite3_bind_int(s, 2, std::max(n, 0));
    auto out = m.Collect(s);
    if (!out.empty()) {
        std::int64_t first = m.RecnoOf(out[0].rowid);
        for (size_t i = 0; i < out.size(); ++i) out[i].recno = first + static_cast<std::int64_t>(i);
    }
    return out;
}

std::vector<Record> Cursor::ReadPrior(RowId rowid, int n) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    if (!m.rowidOrder) {
        std::int64_t r = m.RecnoOf(rowid);
        std::vector<Record> out;
        std::int64_t from = std::max<std::int64_t>(1, r - n);
        if (r <= 1) return out;
        out = ReadAt(from, static_cast<int>(r - from));
        std::reverse(out.begin(), out.end());
        return out;
    }
    sqlite3_stmt* s = m.Cached(kSlotReadPrior, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " < ?1 ORDER BY " +
               m.rowidExpr + " DESC LIMIT ?2";
    });
    sqlite3_bind_int64(s, 1, rowid);
    sqlite3_bind_int(s, 2, std::max(n, 0));
    auto out = m.Collect(s);
    if (!out.empty()) {
        std::int64_t first = m.RecnoOf(out[0].rowid);
        for (size_t i = 0; i < out.size(); ++i) out[i].recno = first - static_cast<std::int64_t>(i);
    }
    return out;
}

std::optional<Record> Cursor::ReadRow(RowId rowid) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    sqlite3_stmt* s = m.Cached(kSlotReadRow, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, rowid);
    auto out = m.Collect(s);
    if (out.empty()) return std::nullopt;
    out[0].recno = m.RecnoOf(rowid);
    return std::move(out[0]);
}

std::int64_t Cursor::RecordNumberOf(RowId rowid) {
    ReadTxn txn(*impl_);
    return impl_->RecnoOf(rowid);
}

std::optional<Record> Cursor::FindByKey(int column, const Value& key) {
    Impl& m = *impl_;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    if (key.IsNull() && fileColumn == m.rowidColumn) return std::nullopt;  // row ids are never empty
    auto sql = [&] {
        std::string where = Quote(m.columns[fileColumn].name) + (key.IsNull() ? " IS NULL" : " = ?1");
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where + " ORDER BY " + m.orderBy +
               " LIMIT 1";
    };
    // A window's names come here once a row: the statement for a value is kept per column.
    sqlite3_stmt* s = key.IsNull() ? m.Prepare(sql()) : m.Cached(kSlotFindByKey + static_cast<size_t>(column), sql);
    if (!key.IsNull()) Impl::Bind(s, 1, key);
    auto out = m.Collect(s);
    sqlite3_clear_bindings(s);
    if (out.empty()) return std::nullopt;
    out[0].recno = m.RecnoOf(out[0].rowid);
    return std::move(out[0]);
}

namespace {

// Lower-case form of one code point for the letters a shop's names are written in: ASCII,
// Latin-1, Latin Extended-A (č, ć, đ, š, ž, ...) and basic Cyrillic.
char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x17E) {
        bool pairEven = (c < 0x138) || (c > 0x148 && c < 0x179);
        if (pairEven) return (c % 2 == 0) ? c + 1 : c;
        return (c % 2 == 1) ? c + 1 : c;  // 0x139..0x148 and 0x179..0x17E pair odd with even
    }
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Decodes one UTF-8 character at text[i], advancing i; a stray byte stands for itself.
char32_t NextCodePoint(const unsigned char* text, int length, int* i) {
    unsigned char c = text[*i];
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (*i + n > length) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
        unsigned char next = text[*i + k];
        if ((next & 0xC0) != 0x80) {
            n = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    *i += n;
    return cp;
}

// SQL function starts_with_folded(text, prefix): 1 when text begins with prefix, case ignored.
// It runs once a row over the whole table, so the prefix is folded once a search and kept with
// the statement (SQLite's auxiliary data for a constant argument).
void StartsWithFolded(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* text = sqlite3_value_text(argv[0]);
    const auto* kept = static_cast<const std::u32string*>(sqlite3_get_auxdata(ctx, 1));
    std::u32string folded;
    if (!kept) {
        auto* prefix = sqlite3_value_text(argv[1]);
        if (!prefix) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        int pn = sqlite3_value_bytes(argv[1]);
        for (int pi = 0; pi < pn;) folded.push_back(FoldCase(NextCodePoint(prefix, pn, &pi)));
        sqlite3_set_auxdata(ctx, 1, new std::u32string(folded),
                            [](void* p) { delete static_cast<std::u32string*>(p); });
        kept = &folded;
    }
    if (!text) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    int tn = sqlite3_value_bytes(argv[0]);
    int ti = 0;
    for (char32_t p : *kept) {
        if (ti >= tn) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        unsigned char c = text[ti];
        char32_t t = c < 0x80 ? (++ti, c) : NextCodePoint(text, tn, &ti);
        if (FoldCase(t) != p) {
            sqlite3_result_int(ctx, 0);
            return;
        }
    }
    sqlite3_result_int(ctx, 1);
}

}  // namespace

std::optional<Record> Cursor::FindFirstWithPrefix(int column, const std::string& prefix) {
    Impl& m = *impl_;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    // Registered once: defining a function again would expire every prepared statement.
    if (!m.foldRegistered) {
        sqlite3_create_function_v2(m.db, "starts_with_folded", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                   StartsWithFolded, nullptr, nullptr, nullptr);
        m.foldRegistered = true;
    }
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    // The longest earlier prefix that this one extends, found in the file as it is now. Rows
    // come in row-id order only there, so other orders search from the start.
    const Impl::PrefixFound* known = nullptr;
    for (const auto& f : m.prefixesFound)
        if (m.rowidOrder && f.column == column && f.dataVersion == m.dataVersion && f.writes == m.writes &&
            prefix.compare(0, f.prefix.size(), f.prefix) == 0 && (!known || f.prefix.size() > known->prefix.size()))
            known = &f;
    std::vector<Record> out;
    if (!known || known->rowid) {
        const std::string where = "starts_with_folded(" + Quote(m.columns[fileColumn].name) + ", ?1)";
        sqlite3_stmt* s = known ? m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr +
                                            " >= ?2 AND " + where + " ORDER BY " + m.orderBy + " LIMIT 1")
                                : m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where +
                                            " ORDER BY " + m.orderBy + " LIMIT 1");
        sqlite3_bind_text(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
        if (known) sqlite3_bind_int64(s, 2, *known->rowid);
        out = m.Collect(s);
        sqlite3_clear_bindings(s);
    }
    constexpr size_t kPrefixesKept = 8;
    if (m.prefixesFound.size() >= kPrefixesKept) m.prefixesFound.erase(m.prefixesFound.begin());
    m.prefixesFound.push_back({column, prefix, out.empty() ? std::nullopt : std::optional(out[0].rowid),
                               m.dataVersion, m.writes});
    if (out.empty()) return std::nullopt;
    out[0].recno = m.RecnoOf(out[0].rowid);
    return std::move(out[0]);
}

Record Cursor::LockForEdit(RowId rowid) {
    Impl& m = *impl_;
    m.RequireWritable();
    m.LockFile();
    bool held = m.locks.count(rowid) > 0;
    if (!held) {
        if (!m.SetLock(rowid, F_WRLCK)) {
            if (errno == EAGAIN || errno == EACCES)
                Fail(kErrRecordLocked, m.Context({"Record locked by another user."}));
            Fail(kErrWrite, m.Context({"The row could not be locked.", std::strerror(errno)}));
        }
        m.locks.insert(rowid);
    }
    std::optional<Record> row;
    try {
        row = ReadRow(rowid);
    } catch (...) {
        if (!held) Unlock(rowid);
        throw;
    }
    if (!row) {
        if (!held) Unlock(rowid);
        Fail(kErrRecordDeleted, m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    }
    return std::move(*row);
}

void Cursor::Unlock(RowId rowid) {
    Impl& m = *impl_;
    if (m.locks.erase(rowid) == 0 || m.lockFd < 0) return;
    m.SetLock(rowid, F_UNLCK);
}

RowId Cursor::Insert(const std::vector<std::optional<Value>>& values) {
    Impl& m = *impl_;
    m.RequireWritable();
    std::string names, params;
    std::vector<const Value*> given;
    for (size_t i = 0; i < m.bound.size() && i < values.size(); ++i) {
        if (!values[i]) continue;
        if (!names.empty()) {
            names += ", ";
            params += ", ";
        }
        names += Quote(m.columns[m.bound[i]].name);
        params += "?" + std::to_string(given.size() + 1);
        given.push_back(&*values[i]);
    }
    std::string sql = names.empty() ? "INSERT INTO " + m.table + " DEFAULT VALUES"
                                    : "INSERT INTO " + m.table + " (" + names + ") VALUES (" + params + ")";
    sqlite3_stmt* s = m.Prepare(sql);
    for (size_t i = 0; i < given.size(); ++i) Impl::Bind(s, static_cast<int>(i) + 1, *given[i]);
    m.StepWrite(s);
    RowId id = sqlite3_last_insert_rowid(m.db);
    m.NoteInserted(id);
    return id;
}

RowId Cursor::Modify(RowId rowid, const std::vector<std::pair<int, Value>>& changes) {
    Impl& m = *impl_;
    m.RequireWritable();
    if (changes.empty()) return rowid;
    std::string sets;
    const Value* newKey = nullptr;
    bool orderChanges = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        int bound = changes[i].first;
        if (bound < 0 || bound >= static_cast<int>(m.bound.size()))
            Fail(kErrWrite, m.Context({"A column that the table does not have was to be written."}));
        int fileColumn = m.bound[static_cast<size_t>(bound)];
        if (!sets.empty()) sets += ", ";
        sets += Quote(m.columns[fileColumn].name) + " = ?" + std::to_string(i + 1);
        if (fileColumn == m.rowidColumn) newKey = &changes[i].second;
        if (!m.rowidOrder) orderChanges = true;
    }
    sqlite3_stmt* s = m.Prepare("UPDATE " + m.table + " SET " + sets + " WHERE " + m.rowidExpr + " = ?" +
                                std::to_string(changes.size() + 1));
    for (size_t i = 0; i < changes.size(); ++i) Impl::Bind(s, static_cast<int>(i) + 1, changes[i].second);
    sqlite3_bind_int64(s, static_cast<int>(changes.size()) + 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted, m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    if (orderChanges) m.statsValid = false;
    if (newKey) {
        // The row id column was written: the row now lives under its new id.
        sqlite3_stmt* q = m.Prepare("SELECT " + m.rowidExpr + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1");
        Impl::Bind(q, 1, *newKey);
        RowId now = rowid;
        if (sqlite3_step(q) == SQLITE_ROW) now = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
        if (now != rowid) {
            m.NoteDeleted(rowid);
            m.NoteInserted(now);
            if (m.locks.count(rowid)) {
                Unlock(rowid);
            }
        }
        return now;
    }
    return rowid;
}

void Cursor::Delete(RowId rowid) {
    Impl& m = *impl_;
    m.RequireWritable();
    sqlite3_stmt* s = m.Prepare("DELETE FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1");
    sqlite3_bind_int64(s, 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted, m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    m.NoteDeleted(rowid);
    Unlock(rowid);
}

Cursor::ReadScope::ReadScope(Cursor& cursor) : cursor_(cursor) { cursor_.impl_->BeginRead(); }
Cursor::ReadScope::~ReadScope() { cursor_.impl_->EndRead(); }

}  // namespace engine
