// SPDX-License-Identifier: GPL-3.0-or-later
// What the SQLite driver's files share: names, values, files and their locks.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "SqliteCursor.h"

namespace engine::sqlite {

namespace {

// Every file SQLite opens (a table, its journal, -wal and -shm, a folder to sync) is opened
// without waiting, and kept only when it is a file or a folder: a named pipe planted as a
// journal would otherwise hold the open, and every read after it, for ever. SQLite reads its
// randomness from /dev/urandom.
int OpenWithoutWaiting(const char* path, int flags, int mode) {
    // O_NONBLOCK keeps the open itself from hanging, and the check that follows is made on the
    // open descriptor, not on the path, so what was judged is the very file SQLite goes on to use.
    int fd = ::open(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
          (S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/urandom") == 0))) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// May be called repeatedly: SQLite's open is replaced once, while MakeSpare runs on each call.
// sqlite3_initialize comes first because it registers the "unix" VFS that is looked up next.
void Start() {
    sqlite3_initialize();
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_vfs* vfs = sqlite3_vfs_find("unix"); vfs && vfs->xSetSystemCall)
            vfs->xSetSystemCall(vfs, "open",
                                reinterpret_cast<sqlite3_syscall_ptr>(&OpenWithoutWaiting));
    });
    MakeSpare();
}

const char* SpecialKind(const struct stat& st) {
    if (S_ISFIFO(st.st_mode))
        return "a named pipe";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return nullptr;
}

void RefuseSpecialFilesBeside(const std::string& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string beside = path + suffix;
        struct stat st;
        if (::lstat(beside.c_str(), &st) != 0)
            continue;
        if (const char* kind = SpecialKind(st))
            Fail(kErrNotATable,
                 {BaseName(beside) + " is " + kind +
                      ", not a file, which is never used as the table's journal: remove it to use "
                      "the table.",
                  "Journal: " + beside, "File: " + path});
    }
}

void MakeDefensive(sqlite3* db) {
    // Calls now return codes such as SQLITE_CONSTRAINT_UNIQUE, 2067, in place of plain
    // SQLITE_CONSTRAINT, 19. RowWriter tells a taken key from other broken rules by them; code
    // that wants the plain one masks with 0xFF.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Triggers run only as the change log's own: adding to the log, nothing else.
    GuardTriggers(db);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

int CountStatement(unsigned, void*, void*, void*) {
    ++DriverCounters().statements;
    return 0;
}

// SQLite's three names for the row id give way to a real column of the same name, whatever its
// case. With a column ROWID the answer is _rowid_; with all three taken it is empty.
std::string RowidAlias(const std::vector<std::string>& columnNames) {
    for (const char* alias : {"rowid", "_rowid_", "oid"})
        if (std::none_of(columnNames.begin(), columnNames.end(), [&](const std::string& name) {
                return ::strcasecmp(name.c_str(), alias) == 0;
            }))
            return alias;
    return {};
}

std::string BaseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> Damaged(const std::string& path, int primary) {
    return {BaseName(path) + (primary == SQLITE_NOTADB
                                  ? " is not a table file, or it is damaged."
                                  : " is damaged: some of its pages cannot be read."),
            "Put a good copy of the file (from a backup) in its place and try again."};
}

std::string KeyTaken(const std::string& sqliteMessage) {
    const std::string unique = "UNIQUE constraint failed: ";
    std::string column;
    if (sqliteMessage.rfind(unique, 0) == 0) {
        column = sqliteMessage.substr(unique.size());
        // For "kupci.Sifra, kupci.Grupa" this leaves kupci.Sifra, and the next step Sifra. Without
        // a dot, find gives npos, which plus one wraps to 0, so the text stays whole.
        column = column.substr(0, column.find(','));
        column = column.substr(column.find('.') + 1);
    }
    return KeyTakenAdvice(column);
}

std::string StripExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Ids from 0 up take the first 2^61 offsets after kLockBase, negative ids the next 2^61. So 5
// gives kLockBase + 5 and -1 gives kLockBase + 2^61. Larger ids wrap: 2^61 lands where 0 does.
off_t LockOffset(RowId id) {
    constexpr std::int64_t kHalf = std::int64_t{1} << 61;
    if (id >= 0)
        return kLockBase + static_cast<off_t>(id & (kHalf - 1));
    // One is added before the sign is turned, since negating the smallest 64-bit number would
    // overflow: -1 becomes 0, -2 becomes 1.
    return kLockBase + static_cast<off_t>(kHalf + ((-(id + 1)) & (kHalf - 1)));
}

FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

namespace {

std::map<FileId, OpenFile>& OpenFiles() {
    static auto* files = new std::map<FileId, OpenFile>;
    static pid_t owner = ::getpid();
    // After a fork the child sees a new process id and drops the entries copied from its parent,
    // which tell of the parent's use of the files.
    if (owner != ::getpid()) {
        files->clear();
        owner = ::getpid();
    }
    return *files;
}

}  // namespace

// Makes an entry when the file has none. The reference stays good while other files are added, but
// not after ForgetFile for this one or the clearing after a fork.
OpenFile& OpenFileOf(const FileId& file) {
    return OpenFiles()[file];
}
void ForgetFile(const FileId& file) {
    OpenFiles().erase(file);
}

namespace {

int CompareBytes(const std::string& a, const std::string& b) {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0)
        return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int CompareText(const std::string& a, const std::string& b, Collation collation) {
    if (collation == Collation::RTrim) {
        auto trimmed = [](const std::string& s) {
            return s.substr(0, s.find_last_not_of(' ') + 1);
        };
        return CompareBytes(trimmed(a), trimmed(b));
    }
    if (collation != Collation::NoCase)
        return CompareBytes(a, b);
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = std::tolower(static_cast<unsigned char>(a[i])),
            y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
}  // namespace

// Orders values as SQLite does: nulls, then numbers, then text, then blobs. Integers and reals
// share a rank, so 2 sorts before 2.5. Two nulls count as equal here, unlike with = in SQL.
int CompareValues(const Value& a, const Value& b, Collation collation) {
    auto rank = [](const Value& v) {
        switch (v.kind) {
            case Value::Kind::Null:
                return 0;
            case Value::Kind::Integer:
            case Value::Kind::Real:
                return 1;
            case Value::Kind::Text:
                return 2;
            case Value::Kind::Blob:
                return 3;
        }
        return 0;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (ra) {
        case 1: {
            if (a.kind == Value::Kind::Integer && b.kind == Value::Kind::Integer)
                return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
            // A double cannot tell 9007199254740993 from 9007199254740992; a long double with a
            // wider mantissa can, so large integers keep their place beside reals.
            long double x =
                a.kind == Value::Kind::Integer ? static_cast<long double>(a.integer) : a.real;
            long double y =
                b.kind == Value::Kind::Integer ? static_cast<long double>(b.integer) : b.real;
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case 2:
            return CompareText(a.bytes, b.bytes, collation);
        case 3:
            return CompareBytes(a.bytes, b.bytes);
        default:
            return 0;
    }
}

// `index` counts from 1, as SQLite's parameters do, while ColumnValueOf counts from 0.
// SQLITE_TRANSIENT has text and blobs copied, so `v` may go away before the statement runs.
void BindValue(sqlite3_stmt* stmt, int index, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            sqlite3_bind_null(stmt, index);
            break;
        case Value::Kind::Integer:
            sqlite3_bind_int64(stmt, index, v.integer);
            break;
        case Value::Kind::Real:
            sqlite3_bind_double(stmt, index, v.real);
            break;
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

Value ColumnValueOf(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return Value::Int(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return Value::Real(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            // The text is fetched before its length, since fetching may convert the value and
            // change the byte count. The explicit length keeps zero bytes inside the text.
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return Value::Text(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            return Value::Blob(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
        }
        default:
            return Value::Null();
    }
}

// Reads the change counter at bytes 24 to 27 of the file header, past SQLite's page cache. The
// high byte comes first: 0, 0, 1, 2 gives 258. A failed or short read gives 0, which cannot be
// told from a real 0.
std::uint32_t ChangeCounter(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return 0;
    unsigned char b[4] = {};
    if (file->pMethods->xRead(file, b, 4, 24) != SQLITE_OK)
        return 0;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// Builds an SQL condition that holds while the id SQLite is about to give is at most 2147483647.
// It is empty, with nothing to check, when there is no row id column, when that column is not
// among those bound, or when the row brings its own id.
std::string SqliteCursor::NewKeyFits(const std::vector<std::optional<Value>>& values) const {
    size_t key = 0;
    while (key < bound.size() && bound[key] != rowidColumn) ++key;
    if (rowidColumn < 0 || key == bound.size() ||
        (key < values.size() && values[key] && values[key]->kind != Value::Kind::Null))
        return {};
    const std::string largest = "2147483647";
    // The next id is one past the largest: a maximum of 2147483646 passes and gives 2147483647,
    // after which the condition fails. An empty table has no maximum, hence the coalesce to 0.
    std::string fits =
        "coalesce((SELECT max(" + rowidExpr + ") FROM " + table + "), 0) < " + largest;
    // AUTOINCREMENT gives one past the largest id the table ever had, kept in sqlite_sequence
    // under the table's name (the quoted name, unquoted, as a string).
    if (columns[static_cast<size_t>(rowidColumn)].type == FieldType::AutoInc) {
        // Turns the quoted identifier into a string literal: the outer quotes go, a doubled "
        // becomes one, and ' is doubled. So "o'k" becomes 'o''k'.
        std::string name = "'";
        for (size_t i = 1; i + 1 < table.size(); ++i) {
            if (table[i] == '"')
                ++i;
            name += table[i] == '\'' ? "''" : std::string(1, table[i]);
        }
        name += "'";
        // The row with the largest id may be deleted while sqlite_sequence still remembers it, so
        // the maximum alone could let through an id that is too large.
        fits += " AND coalesce((SELECT seq FROM sqlite_sequence WHERE name = " + name + "), 0) < " +
                largest;
    }
    return fits;
}

}  // namespace engine::sqlite
