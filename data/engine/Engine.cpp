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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace engine {

namespace {

// Brief contention (another user's commit) is waited out; longer is an error.
constexpr int kBusyTimeoutMs = 3000;

bool gStarted = false;
int gStartFailure = 0;
Counters gCounters;

// Every statement a cursor's connection starts, counted as SQLite starts it.
int CountStatement(unsigned, void*, void*, void*) {
    ++gCounters.statements;
    return 0;
}

[[noreturn]] void Fail(int code, std::vector<std::string> lines) {
    throw EDBEngineError(code, std::move(lines));
}

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Identifiers read from a file are always quoted, so a name can never change what a statement
// does.
std::string Quote(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"')
            q += '"';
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
    return {BaseName(path) + (primary == SQLITE_NOTADB
                                  ? " is not a table file, or it is damaged."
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
    if (id >= 0)
        return kLockBase + static_cast<off_t>(id & (kHalf - 1));
    return kLockBase + static_cast<off_t>(kHalf + ((-(id + 1)) & (kHalf - 1)));
}

// A file as the kernel knows it, whatever path reached it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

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

OpenFile& OpenFileOf(const FileId& file) {
    return OpenFiles()[file];
}
void ForgetFile(const FileId& file) {
    OpenFiles().erase(file);
}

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
    kSlotStep,
    kSlotStepBack,
    kSlotCountBetween,
    kSlotKeyOf,
    kSlotFindByKey,
};

// A row's place in the default order: the values of the ordering columns (none when the row id
// orders the table), then its row id.
struct Key {
    RowId rowid = 0;
    std::vector<Value> order;
};

// A row whose record number is known.
struct Anchor {
    Key key;
    std::int64_t recno;
};

// Record numbers between two anchors are found by walking at most this many rows.
constexpr std::int64_t kSampleStep = 256;
// A table this small is counted and sampled again at once after another program's commit: it
// costs less than a paint of the grid.
constexpr std::int64_t kSmallTable = 4096;
// After another program's commit the sampling waits this long for the commits that follow.
constexpr int kSampleDelayMs = 100;
// Record numbers kept for the rows read lately.
constexpr size_t kNumbersKept = 4096;

// The text orders whose comparison the engine can make itself, as SQLite makes it.
enum class Collation { Binary, NoCase, RTrim, Other };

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

// SQLite's order of values: nulls, numbers, texts, blobs.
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

// The table's default order as statements need it: which columns order the rows, and how a
// key is compared, bound and read back.
struct Order {
    std::string table;      // quoted
    std::string rowidExpr;  // quoted column or alias
    std::vector<std::string>
        columns;  // quoted ordering columns before the row id; empty: row-id order
    std::vector<Collation> collations;  // of each ordering column
    std::string by, byDesc, keyList;    // "ORDER BY" lists, and the key's columns

    bool RowidOrder() const { return columns.empty(); }
    bool Comparable() const {
        return std::none_of(collations.begin(), collations.end(),
                            [](Collation c) { return c == Collation::Other; });
    }

    void Finish() {
        by.clear();
        byDesc.clear();
        keyList.clear();
        for (auto& c : columns) {
            by += c + ", ";
            byDesc += c + " DESC, ";
            keyList += c + ", ";
        }
        by += rowidExpr;
        byDesc += rowidExpr + " DESC";
        keyList += rowidExpr;
    }

    int Compare(const Key& a, const Key& b) const {
        for (size_t i = 0; i < columns.size() && i < a.order.size() && i < b.order.size(); ++i)
            if (int c = CompareValues(a.order[i], b.order[i], collations[i]))
                return c;
        return a.rowid < b.rowid ? -1 : a.rowid > b.rowid ? 1 : 0;
    }

    // The condition "the row's key <op> key", op one of < <= > >=, its values bound from ?p on
    // (BindKey). Row values serve it from the key's index; a null in the key, which row values
    // cannot compare, takes the long form, in which nulls come first as in SQLite's order.
    std::string Where(const std::string& op, int p, const Key& key) const {
        if (columns.empty())
            return rowidExpr + " " + op + " ?" + std::to_string(p);
        bool nulls = std::any_of(key.order.begin(), key.order.end(),
                                 [](const Value& v) { return v.IsNull(); });
        auto param = [&](size_t i) {
            std::string name = "?";
            name += std::to_string(p + static_cast<int>(i));
            return name;
        };
        if (!nulls) {
            std::string left = "(", right = "(";
            for (size_t i = 0; i < columns.size(); ++i) {
                left += columns[i] + ", ";
                right += param(i) + ", ";
            }
            return left + rowidExpr + ") " + op + " " + right + param(columns.size()) + ")";
        }
        bool greater = op[0] == '>';
        std::string any, equal;
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string beyond;
            if (greater)
                beyond = key.order[i].IsNull() ? columns[i] + " IS NOT NULL"
                                               : columns[i] + " > " + param(i);
            else
                beyond = key.order[i].IsNull() ? "0"
                                               : "(" + columns[i] + " < " + param(i) + " OR " +
                                                     columns[i] + " IS NULL)";
            any += "(" + equal + beyond + ") OR ";
            equal += columns[i] + " IS " + param(i) + " AND ";
        }
        return "(" + any + "(" + equal + rowidExpr + " " + op + " " + param(columns.size()) + "))";
    }

    // Binds a key for Where(..., p, key); returns the next free parameter.
    int BindKey(sqlite3_stmt* s, int p, const Key& key) const {
        for (size_t i = 0; i < columns.size(); ++i)
            BindValue(s, p + static_cast<int>(i),
                      i < key.order.size() ? key.order[i] : Value::Null());
        sqlite3_bind_int64(s, p + static_cast<int>(columns.size()), key.rowid);
        return p + static_cast<int>(columns.size()) + 1;
    }

    // The key of a row read as `keyList` from column `first` on.
    Key KeyFrom(sqlite3_stmt* s, int first) const {
        Key k;
        for (size_t i = 0; i < columns.size(); ++i)
            k.order.push_back(ColumnValueOf(s, first + static_cast<int>(i)));
        k.rowid = sqlite3_column_int64(s, first + static_cast<int>(columns.size()));
        return k;
    }
};

// SQLite's change counter in the file's header, which every commit to a file in rollback-journal
// mode changes: two connections that read the same counter, each inside a read transaction, see
// the same rows. 0 when it cannot be read.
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

// Every kSampleStep-th row of the table in default order, and the count, read in one state of
// the file. Returns false when a statement fails.
struct Samples {
    std::uint32_t counter = 0;
    std::int64_t count = 0;
    std::vector<Anchor> anchors;
};

// Walks the table from `from` (the anchor of record from.recno), appending an anchor every
// kSampleStep rows, at most `steps` of them (-1: to the end), until *stop. Returns 1 when it
// reached the end (with the count and the last row's anchor), 0 when more is left, -1 on a failure.
int SampleFrom(sqlite3* db, const Order& order, Samples* out, std::int64_t steps,
               const std::atomic<bool>* stop = nullptr) {
    auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK ? s : nullptr;
    };
    if (out->anchors.empty()) {
        sqlite3_stmt* s = prepare("SELECT " + order.keyList + " FROM " + order.table +
                                  " ORDER BY " + order.by + " LIMIT 1");
        if (!s)
            return -1;
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            out->anchors.push_back({order.KeyFrom(s, 0), 1});
        sqlite3_finalize(s);
        if (rc == SQLITE_DONE) {
            out->count = 0;
            return 1;
        }
        if (rc != SQLITE_ROW)
            return -1;
    }
    Key probe = out->anchors.back().key;
    sqlite3_stmt* s = prepare("SELECT " + order.keyList + " FROM " + order.table + " WHERE " +
                              order.Where(">", 1, probe) + " ORDER BY " + order.by +
                              " LIMIT 1 OFFSET " + std::to_string(kSampleStep - 1));
    if (!s)
        return -1;
    int rc = SQLITE_ROW;
    for (std::int64_t i = 0; steps < 0 || i < steps; ++i) {
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        order.BindKey(s, 1, out->anchors.back().key);
        rc = sqlite3_step(s);
        if (rc != SQLITE_ROW)
            break;
        std::int64_t recno = out->anchors.back().recno + kSampleStep;
        out->anchors.push_back({order.KeyFrom(s, 0), recno});
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_ROW)
        return 0;
    if (rc != SQLITE_DONE)
        return -1;
    // The rows after the last anchor, and the last of them.
    const Anchor last = out->anchors.back();
    s = prepare("SELECT count(*) FROM " + order.table + " WHERE " + order.Where(">", 1, last.key));
    if (!s)
        return -1;
    order.BindKey(s, 1, last.key);
    rc = sqlite3_step(s);
    std::int64_t tail = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    if (tail < 0)
        return -1;
    out->count = last.recno + tail;
    if (tail > 0) {
        s = prepare("SELECT " + order.keyList + " FROM " + order.table + " ORDER BY " +
                    order.byDesc + " LIMIT 1");
        if (!s)
            return -1;
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            out->anchors.push_back({order.KeyFrom(s, 0), out->count});
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW)
            return -1;
    }
    return 1;
}

// Samples a large table on a connection of its own, away from the calls a user waits for, after
// the table opened with gaps in its keys or another program committed. It only reads, and in
// short read transactions so that no writer waits long for it. The cursor takes the result at
// its next read when the file's change counter shows the same state.
// Samplings asked for or running in the process, for tests and benchmarks that wait for them.
std::atomic<int> gSamplingsPending{0};

class Sampler {
public:
    Sampler(std::string path, Order order)
        : state_(std::make_shared<State>(std::move(path), std::move(order))) {}
    ~Sampler() {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->stop = true;
            state_->SetBusy(false);
        }
        state_->cv.notify_all();
        // The thread ends by itself within one step of its walk: a table being closed never
        // waits for it.
        if (thread_.joinable())
            thread_.detach();
    }

    // Asks for a sampling of the file as it is now, begun `delayMs` from now: commits that follow
    // each other closely (a till posting) then cost one sampling. A request made during one
    // starts another.
    void Request(int delayMs) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->wanted = true;
            state_->SetBusy(true);
            state_->notBefore =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            if (!thread_.joinable())
                thread_ = std::thread(Run, state_);
        }
        state_->cv.notify_all();
    }

    // A finished sampling, once.
    std::optional<Samples> Take() {
        std::lock_guard<std::mutex> lock(state_->mu);
        std::optional<Samples> out = std::move(state_->ready);
        state_->ready.reset();
        return out;
    }

private:
    struct State {
        State(std::string p, Order o) : path(std::move(p)), order(std::move(o)) {}
        ~State() {
            if (db)
                sqlite3_close_v2(db);
        }
        void SetBusy(bool b) {
            if (b != busy)
                gSamplingsPending += b ? 1 : -1;
            busy = b;
        }
        const std::string path;
        const Order order;
        sqlite3* db = nullptr;  // used by the thread only
        std::mutex mu;
        std::condition_variable cv;
        bool wanted = false, busy = false;
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point notBefore;
        std::optional<Samples> ready;
    };

    static void Run(std::shared_ptr<State> s) {
        // The user's calls come first: this thread runs at the lowest priority.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        std::unique_lock<std::mutex> lock(s->mu);
        for (;;) {
            s->cv.wait(lock, [&] { return s->stop || s->wanted; });
            while (!s->stop && std::chrono::steady_clock::now() < s->notBefore)
                s->cv.wait_until(lock, s->notBefore);
            if (s->stop)
                return;
            s->wanted = false;
            lock.unlock();
            std::optional<Samples> result = Sample(*s);
            lock.lock();
            if (result)
                s->ready = std::move(result);
            if (!s->wanted)
                s->SetBusy(false);
        }
    }

    static std::optional<Samples> Sample(State& s) {
        auto stopping = [&] { return s.stop.load(std::memory_order_relaxed); };
        if (!s.db) {
            if (sqlite3_open_v2(s.path.c_str(), &s.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK) {
                sqlite3_close_v2(s.db);
                s.db = nullptr;
                return std::nullopt;
            }
            sqlite3_db_config(s.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
            sqlite3_db_config(s.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
            sqlite3_db_config(s.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
            sqlite3_db_config(s.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
            sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
            // Only keys are read here, never a row's values.
            sqlite3_exec(s.db, "PRAGMA cell_size_check=OFF", nullptr, nullptr, nullptr);
        }
        // A commit in between starts the walk again; a file that changes all the time is left to
        // the cursor's own counts.
        for (int attempt = 0; attempt < 8 && !stopping(); ++attempt) {
            Samples out;
            bool same = true, first = true;
            int done = 0;
            // Some 256 steps of 256 rows a transaction: a millisecond or two.
            while (done == 0 && same && !stopping()) {
                if (sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
                    return std::nullopt;
                // Reading the version takes the read lock, under which the counter holds still.
                sqlite3_stmt* v = nullptr;
                sqlite3_prepare_v2(s.db, "PRAGMA data_version", -1, &v, nullptr);
                bool read = v && sqlite3_step(v) == SQLITE_ROW;
                sqlite3_finalize(v);
                std::uint32_t counter = read ? ChangeCounter(s.db) : 0;
                if (first)
                    out.counter = counter;
                first = false;
                same = read && counter != 0 && counter == out.counter;
                if (same)
                    done = SampleFrom(s.db, s.order, &out, 256, &s.stop);
                sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
            }
            sqlite3_db_release_memory(s.db);
            if (done < 0)
                return std::nullopt;
            if (done == 1 && same)
                return out;
        }
        return std::nullopt;
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace

const char* FieldTypeName(FieldType type) {
    switch (type) {
        case FieldType::Unknown:
            return "Unknown";
        case FieldType::String:
            return "String";
        case FieldType::SmallInt:
            return "SmallInt";
        case FieldType::Integer:
            return "Integer";
        case FieldType::Word:
            return "Word";
        case FieldType::Boolean:
            return "Boolean";
        case FieldType::Float:
            return "Float";
        case FieldType::Currency:
            return "Currency";
        case FieldType::BCD:
            return "BCD";
        case FieldType::Date:
            return "Date";
        case FieldType::Time:
            return "Time";
        case FieldType::DateTime:
            return "DateTime";
        case FieldType::Bytes:
            return "Bytes";
        case FieldType::VarBytes:
            return "VarBytes";
        case FieldType::AutoInc:
            return "AutoInc";
        case FieldType::Blob:
            return "Blob";
        case FieldType::Memo:
            return "Memo";
        case FieldType::FixedChar:
            return "FixedChar";
        case FieldType::Largeint:
            return "Largeint";
        case FieldType::Guid:
            return "Guid";
    }
    return "Unknown";
}

FieldType FieldTypeFromDeclared(const std::string& declaredType, bool autoIncrement, int* size) {
    *size = 0;
    if (autoIncrement)
        return FieldType::AutoInc;
    auto paren = declaredType.find('(');
    std::string word = Upper(Trim(declaredType.substr(0, paren)));
    int declaredSize = -1;
    if (paren != std::string::npos) {
        size_t i = paren + 1;
        while (i < declaredType.size() && declaredType[i] == ' ') ++i;
        long n = 0;
        bool any = false;
        while (i < declaredType.size() &&
               std::isdigit(static_cast<unsigned char>(declaredType[i]))) {
            n = std::min(n * 10 + (declaredType[i] - '0'), 1L << 30);
            any = true;
            ++i;
        }
        if (any)
            declaredSize = static_cast<int>(n);
    }
    static const std::map<std::string, FieldType> kTypes = {
        {"SMALLINT", FieldType::SmallInt},   {"INT2", FieldType::SmallInt},
        {"INT", FieldType::Integer},         {"INTEGER", FieldType::Integer},
        {"INT4", FieldType::Integer},        {"MEDIUMINT", FieldType::Integer},
        {"BIGINT", FieldType::Largeint},     {"INT8", FieldType::Largeint},
        {"WORD", FieldType::Word},           {"DATE", FieldType::Date},
        {"TIME", FieldType::Time},           {"DATETIME", FieldType::DateTime},
        {"TIMESTAMP", FieldType::DateTime},  {"VARCHAR", FieldType::String},
        {"NVARCHAR", FieldType::String},     {"TEXT", FieldType::String},
        {"CLOB", FieldType::String},         {"CHAR", FieldType::FixedChar},
        {"CHARACTER", FieldType::FixedChar}, {"NCHAR", FieldType::FixedChar},
        {"GUID", FieldType::Guid},           {"UUID", FieldType::Guid},
        {"REAL", FieldType::Float},          {"FLOAT", FieldType::Float},
        {"DOUBLE", FieldType::Float},        {"MONEY", FieldType::Currency},
        {"CURRENCY", FieldType::Currency},   {"NUMERIC", FieldType::BCD},
        {"DECIMAL", FieldType::BCD},         {"BOOLEAN", FieldType::Boolean},
        {"BOOL", FieldType::Boolean},        {"MEMO", FieldType::Memo},
        {"BLOB", FieldType::Blob},
    };
    auto it = kTypes.find(word);
    if (it == kTypes.end())
        return FieldType::Unknown;
    if (it->second == FieldType::String)
        *size = declaredSize >= 0 ? declaredSize : 255;
    if (it->second == FieldType::FixedChar)
        *size = declaredSize >= 0 ? declaredSize : 1;
    return it->second;
}

void Start() {
    if (gStarted)
        return;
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

bool Started() {
    return gStarted;
}

void SetStartFailureForTesting(int code) {
    gStartFailure = code;
    if (code != 0)
        gStarted = false;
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
    int rowidColumn = -1;    // the column that is the row id under its own name, if any
    std::string orderBy;     // default order
    bool rowidOrder = true;  // default order is the row id's
    std::string selectList;  // rowid, bound columns, and the key for an order by other columns
    std::vector<int> orderFileColumns;  // the columns of that order

    Order order;  // the default order, as statements need it

    // Record numbers, valid while dataVersion matches the file's. The anchors hold the first and
    // the last row and rows between, in order; a record number between two of them is found by
    // arithmetic where the row ids between them have no gaps, else by walking from the nearer.
    bool statsValid = false;
    std::int64_t dataVersion = -1;
    std::int64_t count = 0;
    std::vector<Anchor> anchors;
    std::unordered_map<RowId, std::int64_t> numbers;  // the record numbers of rows read lately
    std::unordered_map<RowId, Key>
        seenKeys;  // other orders: keys of rows read, to place rows gone since
    // After another program's commit to a large table the record numbers are taken from what is
    // cheap to read (rows past the last known one, the ends) until the sampler's count comes.
    bool inDoubt = false;
    std::set<RowId>
        checkedStretches;       // while in doubt: stretches counted again, by their first row id
    bool samplerUsable = true;  // not for a file in WAL mode, whose change counter stays
    bool wantSamples = false;   // a sampling is asked for and not yet taken
    std::unique_ptr<Sampler> sampler;

    int readDepth = 0;
    bool foldRegistered = false;
    FileId file;              // the file opened, to notice when another takes its place
    bool registered = false;  // counted in OpenFileOf(file)
    pid_t owner = 0;          // the process that counted it
    int lockFd = -1;          // the table file again, for row locks
    std::set<RowId> locks;
    std::map<std::string, sqlite3_stmt*> statements;
    // The statements of the frequent calls, found without building their text; cleared when the
    // bound columns change. Owned by `statements`.
    std::vector<sqlite3_stmt*> cached;
    bool refreshed = false;    // Refresh() ran in the read transaction open now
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
        // A forked child has no sampler thread: its copy is left alone.
        if (sampler && registered && owner != ::getpid())
            (void)sampler.release();
        sampler.reset();
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (db)
            sqlite3_close_v2(db);
        if (!registered)
            return;
        // A forked child's copy shares the parent's lock descriptor: unlocking it would free the
        // parent's rows, so the child only closes it.
        if (owner != ::getpid()) {
            if (lockFd >= 0)
                ::close(lockFd);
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
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return false;
        if (::stat(path.c_str(), &st) != 0)
            return false;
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
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
            Fail(code, Context(Damaged(path, primary)));
        if (rc == SQLITE_READONLY_DBMOVED)
            FailReplaced();
        if (primary == SQLITE_CANTOPEN)
            FailIfJournalIsNotAFile();
        if (primary == SQLITE_READONLY)
            code = kErrReadOnly;
        Fail(code, Context({text, detail}));
    }

    sqlite3_stmt* Prepare(const std::string& sql) {
        auto it = statements.find(sql);
        if (it != statements.end())
            return it->second;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK)
            FailSql(kErrRead, "The table file could not be read.", rc);
        statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs one statement that returns no rows (BEGIN, COMMIT, ...).
    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // The statement kept in `slot`, prepared from sql() the first time.
    template <class MakeSql>
    sqlite3_stmt* Cached(size_t slot, MakeSql&& sql) {
        if (slot >= cached.size())
            cached.resize(slot + 1, nullptr);
        if (!cached[slot])
            cached[slot] = Prepare(sql());
        return cached[slot];
    }

    // Steps a statement that returns no rows, such as BEGIN; returns SQLite's result.
    int Step(size_t slot, const char* sql) {
        sqlite3_stmt* s = Cached(slot, [sql] { return std::string(sql); });
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    static void Bind(sqlite3_stmt* stmt, int index, const Value& v) { BindValue(stmt, index, v); }
    static Value ColumnValue(sqlite3_stmt* stmt, int i) { return ColumnValueOf(stmt, i); }

    Record RowFrom(sqlite3_stmt* stmt) const {
        Record r;
        r.rowid = sqlite3_column_int64(stmt, 0);
        r.values.reserve(bound.size());
        for (size_t i = 0; i < bound.size(); ++i)
            r.values.push_back(ColumnValue(stmt, static_cast<int>(i) + 1));
        return r;
    }

    // Steps a prepared query to its end, collecting rows (and their keys, when asked).
    // Resets the statement in every case.
    std::vector<Record> Collect(sqlite3_stmt* stmt, std::vector<Key>* keys = nullptr) {
        std::vector<Record> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            out.push_back(RowFrom(stmt));
            if (keys)
                keys->push_back(order.RowidOrder()
                                    ? Key{out.back().rowid, {}}
                                    : order.KeyFrom(stmt, 1 + static_cast<int>(bound.size())));
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            FailSql(kErrRead, "The table file could not be read.", rc);
        return out;
    }

    // BEGIN and COMMIT run on every read: prepared once, not parsed each time.
    void BeginRead() {
        if (readDepth++ > 0)
            return;
        refreshed = false;
        ++gCounters.readTransactions;
        int rc = Step(kSlotBegin, "BEGIN");
        if (rc != SQLITE_OK) {
            readDepth = 0;
            FailSql(kErrRead, "The table file could not be read.", rc);
        }
    }

    void EndRead() {
        if (--readDepth > 0)
            return;
        refreshed = false;
        if (Step(kSlotCommit, "COMMIT") != SQLITE_OK)
            Exec("ROLLBACK");
    }

    // REQUIRES: inside a read transaction. Brings the record numbers up to the file's state:
    // counted at the first read, then, after another connection's commit, learnt from what is
    // cheap to read. No other connection can commit while the transaction is open, so once per
    // transaction is enough.
    void Refresh() {
        if (refreshed)
            return;
        sqlite3_stmt* v =
            Cached(kSlotDataVersion, [] { return std::string("PRAGMA data_version"); });
        int rc = sqlite3_step(v);
        std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(v, 0) : -2;
        sqlite3_reset(v);
        if (rc != SQLITE_ROW)
            FailSql(kErrRead, "The table file could not be read.", rc);
        if (!statsValid)
            Build();
        else if (version != dataVersion)
            OtherCommitted();
        TakeSamples();
        dataVersion = version;
        statsValid = true;
        refreshed = true;
    }

    std::int64_t ScalarInt(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (rc != SQLITE_ROW)
            FailSql(kErrRead, "The table file could not be read.", rc);
        return value;
    }

    // Counting visits every page of the table but reads none of its rows: the cell checks made
    // as a page is loaded (cell_size_check) would cost ten times the count itself. The pages so
    // loaded are dropped afterwards, so every row read is checked as before.
    template <class F>
    auto Unchecked(F&& f) {
        Exec("PRAGMA cell_size_check=OFF");
        struct On {
            Impl* m;
            ~On() {
                m->Exec("PRAGMA cell_size_check=ON");
                sqlite3_db_release_memory(m->db);
            }
        } on{this};
        return f();
    }

    // The first (last) row's key; none in an empty table.
    std::optional<Key> EdgeKey(bool last) {
        sqlite3_stmt* s = Prepare("SELECT " + order.keyList + " FROM " + table + " ORDER BY " +
                                  (last ? order.byDesc : order.by) + " LIMIT 1");
        int rc = sqlite3_step(s);
        std::optional<Key> k;
        if (rc == SQLITE_ROW)
            k = order.KeyFrom(s, 0);
        sqlite3_reset(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            FailSql(kErrRead, "The table file could not be read.", rc);
        return k;
    }

    // The key d >= 1 rows after `from` (before it, going back), or none.
    std::optional<Key> StepFrom(const Key& from, std::int64_t d, bool back) {
        sqlite3_stmt* s;
        if (order.RowidOrder())
            s = Cached(back ? kSlotStepBack : kSlotStep, [&] {
                return "SELECT " + rowidExpr + " FROM " + table + " WHERE " + rowidExpr +
                       (back ? " < ?1 ORDER BY " + rowidExpr + " DESC"
                             : " > ?1 ORDER BY " + rowidExpr) +
                       " LIMIT 1 OFFSET ?2";
            });
        else
            s = Prepare("SELECT " + order.keyList + " FROM " + table + " WHERE " +
                        order.Where(back ? "<" : ">", 1, from) + " ORDER BY " +
                        (back ? order.byDesc : order.by) + " LIMIT 1 OFFSET ?" +
                        std::to_string(order.columns.size() + 2));
        int p = order.BindKey(s, 1, from);
        sqlite3_bind_int64(s, p, d - 1);
        int rc = sqlite3_step(s);
        std::optional<Key> k;
        if (rc == SQLITE_ROW)
            k = order.KeyFrom(s, 0);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            FailSql(kErrRead, "The table file could not be read.", rc);
        return k;
    }

    // The rows strictly between two keys; a null bound is the table's edge.
    std::int64_t CountBetween(const Key* lo, const Key* hi) {
        std::string where;
        int p2 = lo ? static_cast<int>(order.columns.size()) + 2 : 1;
        if (lo)
            where = order.Where(">", 1, *lo);
        if (hi)
            where += (where.empty() ? "" : " AND ") + order.Where("<", p2, *hi);
        sqlite3_stmt* s =
            Prepare("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
        if (lo)
            order.BindKey(s, 1, *lo);
        if (hi)
            order.BindKey(s, p2, *hi);
        return ScalarInt(s);
    }

    // Row ids without gaps between anchors i and i + 1: numbers between them are arithmetic.
    bool Dense(size_t i) const {
        return order.RowidOrder() && i + 1 < anchors.size() &&
               static_cast<std::uint64_t>(anchors[i + 1].key.rowid) -
                       static_cast<std::uint64_t>(anchors[i].key.rowid) ==
                   static_cast<std::uint64_t>(anchors[i + 1].recno - anchors[i].recno);
    }

    // True when anchor j (not an end) lies inside a run without gaps from j - 1 to j + 1.
    bool Inside(size_t j) const {
        const Anchor& prev = anchors[j - 1];
        const Anchor& next = anchors[j + 1];
        return static_cast<std::uint64_t>(next.key.rowid) -
                   static_cast<std::uint64_t>(prev.key.rowid) ==
               static_cast<std::uint64_t>(next.recno - prev.recno);
    }

    // Drops anchors inside a run without gaps: such a run needs only its ends. In place: a
    // sampled table holds tens of thousands of anchors.
    void Compact() {
        if (!order.RowidOrder() || anchors.size() < 3)
            return;
        size_t kept = 1;
        for (size_t j = 1; j + 1 < anchors.size(); ++j) {
            const Anchor& prev = anchors[kept - 1];
            const Anchor& next = anchors[j + 1];
            bool inside = static_cast<std::uint64_t>(next.key.rowid) -
                              static_cast<std::uint64_t>(prev.key.rowid) ==
                          static_cast<std::uint64_t>(next.recno - prev.recno);
            if (inside)
                continue;
            if (kept != j)
                anchors[kept] = std::move(anchors[j]);
            ++kept;
        }
        if (kept != anchors.size() - 1)
            anchors[kept] = std::move(anchors.back());
        anchors.resize(kept + 1);
    }

    // Compact() for the few anchors at both ends, where another program's commit changed them.
    void CompactEnds() {
        if (!order.RowidOrder())
            return;
        for (int k = 0; k < 2 && anchors.size() >= 3; ++k)
            if (Inside(anchors.size() - 2))
                anchors.erase(anchors.end() - 2);
        for (int k = 0; k < 2 && anchors.size() >= 3; ++k)
            if (Inside(1))
                anchors.erase(anchors.begin() + 1);
    }

    void Adopt(Samples&& s) {
        count = s.count;
        anchors = std::move(s.anchors);
        Compact();
        numbers.clear();
        inDoubt = false;
        checkedStretches.clear();
        wantSamples = false;
    }

    bool Forked() const { return registered && owner != ::getpid(); }

    void RequestSampling(int delayMs = 0) {
        if (!samplerUsable || Forked())
            return;
        if (!sampler)
            sampler = std::make_unique<Sampler>(path, order);
        wantSamples = true;
        sampler->Request(delayMs);
    }

    // A finished sampling is taken when it read the very state this transaction reads.
    void TakeSamples() {
        if (!sampler || Forked())
            return;
        std::optional<Samples> s = sampler->Take();
        if (!s)
            return;
        if (s->counter != 0 && s->counter == ChangeCounter(db))
            Adopt(std::move(*s));
        else if (wantSamples)
            RequestSampling();
    }

    // Every anchor every kSampleStep rows, read now: for a small table, cheaper than a paint.
    void SampleNow() {
        Samples out;
        int done = Unchecked([&] { return SampleFrom(db, order, &out, -1); });
        if (done < 0)
            FailSql(kErrRead, "The table file could not be read.", sqlite3_extended_errcode(db));
        Adopt(std::move(out));
    }

    // The count and the ends, as at open. Keys without gaps need nothing more; a small table
    // is sampled at once, a large one by the sampler while the user works.
    void Build() {
        numbers.clear();
        anchors.clear();
        inDoubt = false;
        wantSamples = false;
        count = Unchecked([&] { return ScalarInt(Prepare("SELECT count(*) FROM " + table)); });
        if (count == 0)
            return;
        std::optional<Key> first = EdgeKey(false), last = EdgeKey(true);
        if (!first || !last) {
            count = 0;
            return;
        }
        anchors.push_back({*first, 1});
        if (count > 1)
            anchors.push_back({*last, count});
        if (count <= 2 || Dense(0))
            return;
        if (count <= kSmallTable) {
            SampleNow();
            return;
        }
        RequestSampling();
    }

    // Another connection committed. A small table is counted again; a large one learns what is
    // cheap to read: rows past the last known row (a till appending) are counted, rows gone at
    // either end are left out, and the rest keeps its numbers until the sampler's count arrives.
    void OtherCommitted() {
        numbers.clear();
        if (!samplerUsable || count <= kSmallTable || anchors.empty()) {
            Build();
            return;
        }
        std::optional<Key> first = EdgeKey(false), last = EdgeKey(true);
        if (!first || !last) {
            count = 0;
            anchors.clear();
            inDoubt = false;
            return;
        }
        const Key oldLast = anchors.back().key;
        if (int c = order.Compare(*last, oldLast); c > 0) {
            count += CountBetween(&oldLast, nullptr);
            anchors.push_back({*last, count});
        } else if (c < 0) {
            while (!anchors.empty() && order.Compare(anchors.back().key, *last) > 0)
                anchors.pop_back();
            if (anchors.empty()) {
                Build();
                return;
            }
            const Anchor& a = anchors.back();
            if (order.Compare(a.key, *last) == 0) {
                count = a.recno;
            } else {
                count = a.recno + CountBetween(&a.key, &*last) + 1;
                anchors.push_back({*last, count});
            }
        }
        const Key oldFirst = anchors.front().key;
        if (int c = order.Compare(*first, oldFirst); c < 0) {
            std::int64_t added = CountBetween(nullptr, &oldFirst);
            for (auto& a : anchors) a.recno += added;
            count += added;
            anchors.insert(anchors.begin(), {*first, 1});
        } else if (c > 0) {
            size_t i = 0;
            while (i < anchors.size() && order.Compare(anchors[i].key, *first) < 0) ++i;
            if (i == anchors.size()) {
                Build();
                return;
            }
            std::int64_t place = order.Compare(anchors[i].key, *first) == 0
                                     ? 1
                                     : CountBetween(&*first, &anchors[i].key) + 2;
            std::int64_t gone = anchors[i].recno - place;
            anchors.erase(anchors.begin(), anchors.begin() + static_cast<std::ptrdiff_t>(i));
            for (auto& a : anchors) a.recno -= gone;
            count -= gone;
            if (order.Compare(anchors.front().key, *first) != 0)
                anchors.insert(anchors.begin(), {*first, 1});
        }
        CompactEnds();
        inDoubt = true;
        checkedStretches.clear();
        RequestSampling(kSampleDelayMs);
    }

    // A stretch between anchors i and i + 1 holds another number of rows than they say (another
    // program wrote there): count it and move the numbers after it.
    void FixStretch(size_t i) {
        std::int64_t real = CountBetween(&anchors[i].key, &anchors[i + 1].key);
        std::int64_t delta = real - (anchors[i + 1].recno - anchors[i].recno - 1);
        for (size_t j = i + 1; j < anchors.size(); ++j) anchors[j].recno += delta;
        count += delta;
        numbers.clear();
    }

    // While the numbers are in doubt, a short stretch about to number rows is counted again
    // first (a few microseconds): the rows shown then carry numbers that agree both ways.
    void CheckStretch(size_t i) {
        if (!inDoubt || i + 1 >= anchors.size() || Dense(i) ||
            anchors[i + 1].recno - anchors[i].recno > 4 * kSampleStep)
            return;
        if (!checkedStretches.insert(anchors[i].key.rowid).second)
            return;
        FixStretch(i);
    }

    // The key of record `recno`. REQUIRES: 1 <= recno <= count. A long walk leaves an anchor
    // every kSampleStep rows, so the next look near it is short.
    Key KeyAt(std::int64_t recno) {
        for (int attempt = 0;; ++attempt) {
            auto it = std::upper_bound(anchors.begin(), anchors.end(), recno,
                                       [](std::int64_t r, const Anchor& a) { return r < a.recno; });
            size_t i = static_cast<size_t>(std::max<std::ptrdiff_t>(0, (it - anchors.begin()) - 1));
            if (anchors[i].recno >= recno || i + 1 == anchors.size())
                return anchors[i].key;
            if (Dense(i))
                return Key{anchors[i].key.rowid + (recno - anchors[i].recno), {}};
            if (inDoubt && !checkedStretches.count(anchors[i].key.rowid) &&
                anchors[i + 1].recno - anchors[i].recno <= 4 * kSampleStep) {
                CheckStretch(i);
                continue;
            }
            if (anchors[i + 1].recno == recno)
                return anchors[i + 1].key;
            bool back = anchors[i + 1].recno - recno < recno - anchors[i].recno;
            bool ok = true;
            std::optional<Key> found;
            if (!back) {
                while (ok && recno - anchors[i].recno > kSampleStep) {
                    auto k = StepFrom(anchors[i].key, kSampleStep, false);
                    ok = k && order.Compare(*k, anchors[i + 1].key) < 0;
                    if (ok) {
                        anchors.insert(anchors.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       {*k, anchors[i].recno + kSampleStep});
                        ++i;
                    }
                }
                if (ok)
                    found = StepFrom(anchors[i].key, recno - anchors[i].recno, false);
                ok = ok && found && order.Compare(*found, anchors[i + 1].key) < 0;
            } else {
                size_t j = i + 1;
                while (ok && anchors[j].recno - recno > kSampleStep) {
                    auto k = StepFrom(anchors[j].key, kSampleStep, true);
                    ok = k && order.Compare(*k, anchors[j - 1].key) > 0;
                    if (ok)
                        anchors.insert(anchors.begin() + static_cast<std::ptrdiff_t>(j),
                                       {*k, anchors[j].recno - kSampleStep});
                }
                if (ok)
                    found = StepFrom(anchors[j].key, anchors[j].recno - recno, true);
                ok = ok && found && order.Compare(*found, anchors[j - 1].key) > 0;
                i = j - 1;
            }
            if (ok)
                return *found;
            if (attempt > 0)
                return anchors[i].key;
            FixStretch(i);
        }
    }

    // The record number the row with key `k` has, or would have if it existed (that of the
    // first row after it); count + 1 after the last row.
    std::int64_t RecnoOf(const Key& k) {
        if (count == 0 || anchors.empty())
            return 1;
        if (!order.Comparable())
            return CountBetween(nullptr, &k) + 1;
        auto it = std::upper_bound(
            anchors.begin(), anchors.end(), k,
            [&](const Key& x, const Anchor& a) { return order.Compare(x, a.key) < 0; });
        if (it == anchors.begin())
            return 1;
        size_t i = static_cast<size_t>(it - anchors.begin()) - 1;
        if (order.Compare(anchors[i].key, k) == 0)
            return anchors[i].recno;
        if (i + 1 == anchors.size())
            return count + 1;
        if (Dense(i))
            return anchors[i].recno + (k.rowid - anchors[i].key.rowid);
        CheckStretch(i);
        // A long stretch not sampled yet is sampled up to the key on the way.
        while (anchors[i + 1].recno - anchors[i].recno > 2 * kSampleStep) {
            auto s = StepFrom(anchors[i].key, kSampleStep, false);
            if (!s || order.Compare(*s, anchors[i + 1].key) >= 0)
                break;
            int c = order.Compare(*s, k);
            if (c > 0)
                break;
            anchors.insert(anchors.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           {*s, anchors[i].recno + kSampleStep});
            ++i;
            if (c == 0)
                return anchors[i].recno;
        }
        std::int64_t r = anchors[i].recno + 1 + CountBetween(&anchors[i].key, &k);
        if (r > anchors[i + 1].recno) {
            FixStretch(i);
            r = std::min(anchors[i].recno + 1 + CountBetween(&anchors[i].key, &k),
                         anchors[i + 1].recno);
        }
        return r;
    }

    // The key of row `rowid` as it is now, or as it was last read when the row is gone.
    std::optional<Key> KeyOfRowId(RowId rowid) {
        if (order.RowidOrder())
            return Key{rowid, {}};
        sqlite3_stmt* s = Cached(kSlotKeyOf, [&] {
            return "SELECT " + order.keyList + " FROM " + table + " WHERE " + rowidExpr + " = ?1";
        });
        sqlite3_bind_int64(s, 1, rowid);
        int rc = sqlite3_step(s);
        std::optional<Key> k;
        if (rc == SQLITE_ROW)
            k = order.KeyFrom(s, 0);
        sqlite3_reset(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            FailSql(kErrRead, "The table file could not be read.", rc);
        if (k)
            return k;
        if (auto it = seenKeys.find(rowid); it != seenKeys.end())
            return it->second;
        return std::nullopt;
    }

    // The record number of row `rowid`: count + 1 for a row gone that was never read.
    std::int64_t RecnoOfRowId(RowId rowid) {
        if (auto it = numbers.find(rowid); it != numbers.end())
            return it->second;
        std::optional<Key> k = KeyOfRowId(rowid);
        return k ? RecnoOf(*k) : count + 1;
    }

    // Keeps the numbers (and keys) of rows just read and numbered.
    void Remember(const std::vector<Record>& rows, const std::vector<Key>& keys) {
        if (numbers.size() + rows.size() > kNumbersKept)
            numbers.clear();
        if (seenKeys.size() + rows.size() > 4 * kNumbersKept)
            seenKeys.clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            numbers[rows[i].rowid] = rows[i].recno;
            if (!order.RowidOrder() && i < keys.size())
                seenKeys[rows[i].rowid] = keys[i];
        }
    }

    // Up to n rows from key `k` on in default order (op ">=" or ">"), or before it going back
    // (op "<"), with their keys.
    std::vector<Record> ReadFrom(const Key& k, const char* op, int n, std::vector<Key>* keys) {
        const bool back = op[0] == '<';
        sqlite3_stmt* s;
        if (order.RowidOrder()) {
            size_t slot = back ? kSlotReadPrior : op[1] == '=' ? kSlotReadFrom : kSlotReadNext;
            s = Cached(slot, [&] {
                return "SELECT " + selectList + " FROM " + table + " WHERE " + rowidExpr + " " +
                       op + " ?1 ORDER BY " + rowidExpr + (back ? " DESC" : "") + " LIMIT ?2";
            });
        } else {
            s = Prepare("SELECT " + selectList + " FROM " + table + " WHERE " +
                        order.Where(op, 1, k) + " ORDER BY " + (back ? order.byDesc : order.by) +
                        " LIMIT ?" + std::to_string(order.columns.size() + 2));
        }
        int p = order.BindKey(s, 1, k);
        sqlite3_bind_int(s, p, std::max(n, 0));
        auto out = Collect(s, keys);
        sqlite3_clear_bindings(s);
        return out;
    }

    // Keeps the numbers right after this cursor's own insert of the row with key `k`.
    void NoteInserted(const Key& k) {
        if (!statsValid)
            return;
        numbers.clear();
        if (anchors.empty() || count == 0) {
            anchors = {{k, 1}};
            count = 1;
            return;
        }
        // An anchor may already name the key: an end read again while the row was out of place.
        anchors.erase(std::remove_if(anchors.begin(), anchors.end(),
                                     [&](const Anchor& a) { return order.Compare(a.key, k) == 0; }),
                      anchors.end());
        if (anchors.empty()) {
            Build();
            return;
        }
        std::int64_t r = RecnoOf(k);
        for (auto& a : anchors)
            if (order.Compare(a.key, k) > 0)
                ++a.recno;
        ++count;
        if (r == 1) {
            anchors.insert(anchors.begin(), {k, 1});
        } else if (r == count) {
            // Rows appended one by one keep one anchor at the end, not one each.
            if (anchors.size() >= 3 &&
                anchors[anchors.size() - 1].recno - anchors[anchors.size() - 2].recno <
                    kSampleStep &&
                !Dense(anchors.size() - 2))
                anchors.pop_back();
            anchors.push_back({k, count});
        }
        Compact();
    }

    // Keeps the numbers right after this cursor's own delete of the row with key `k`.
    void NoteDeleted(const Key& k) {
        if (!statsValid)
            return;
        numbers.clear();
        if (count <= 1 || anchors.empty()) {
            Build();
            return;
        }
        std::int64_t r = RecnoOf(k);
        auto it = std::upper_bound(
            anchors.begin(), anchors.end(), k,
            [&](const Key& x, const Anchor& a) { return order.Compare(x, a.key) < 0; });
        if (it != anchors.begin()) {
            size_t i = static_cast<size_t>(it - anchors.begin()) - 1;
            // A run without gaps is cut around the row, so both parts keep their arithmetic.
            if (Dense(i) && k.rowid > anchors[i].key.rowid && k.rowid < anchors[i + 1].key.rowid) {
                RowId lo = anchors[i].key.rowid, hi = anchors[i + 1].key.rowid;
                std::vector<Anchor> cut;
                if (k.rowid - 1 > lo)
                    cut.push_back({Key{k.rowid - 1, {}}, r - 1});
                if (k.rowid + 1 < hi)
                    cut.push_back({Key{k.rowid + 1, {}}, r + 1});
                anchors.insert(anchors.begin() + static_cast<std::ptrdiff_t>(i + 1), cut.begin(),
                               cut.end());
            }
        }
        anchors.erase(std::remove_if(anchors.begin(), anchors.end(),
                                     [&](const Anchor& a) { return order.Compare(a.key, k) == 0; }),
                      anchors.end());
        for (auto& a : anchors)
            if (order.Compare(a.key, k) > 0)
                --a.recno;
        --count;
        if (anchors.empty() || anchors.front().recno != 1) {
            std::optional<Key> first = EdgeKey(false);
            if (first)
                anchors.insert(anchors.begin(), {*first, 1});
        }
        if (anchors.back().recno != count) {
            std::optional<Key> last = EdgeKey(true);
            if (last)
                anchors.push_back({*last, count});
        }
        Compact();
    }

    // SQLite never opens a journal through a symbolic link, nor one that is not a file: say that,
    // rather than leave it to look like a folder the program may not write.
    void FailIfJournalIsNotAFile() const {
        const std::string journal = path + "-journal";
        struct stat st;
        if (::lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode))
            return;
        Fail(kErrWrite,
             Context(
                 {BaseName(journal) +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a file") +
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
        if (::stat(path.c_str(), &st) != 0 || !(IdOf(st) == file))
            FailReplaced();
    }

    void RequireWritable() {
        if (readOnly)
            Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed."}));
        if (readDepth > 0)
            Fail(kErrWrite, Context({"A change was attempted while rows were being read."}));
        RequireSameFile();
        // SQLite keeps its cached pages while the file's change counter is unchanged. A copy
        // written over the file in place may carry the same counter: a write from those pages
        // would put the old rows back over the copy. Pages are read again for every write.
        sqlite3_db_release_memory(db);
    }

    // Runs one prepared write as its own transaction; durable when it returns.
    void StepWrite(sqlite3_stmt* stmt) {
        ++writes;
        ++gCounters.writeTransactions;
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc == SQLITE_DONE)
            return;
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
        if (lockFd >= 0)
            return;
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
    if (FileExists(exact) || fileName.find('/') != std::string::npos)
        return exact;
    std::vector<std::string> matches;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (::strcasecmp(e->d_name, fileName.c_str()) == 0)
                matches.push_back(e->d_name);
        ::closedir(d);
    }
    if (matches.size() == 1)
        return dir + "/" + matches[0];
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
    std::int64_t pageSize =
        rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    struct stat st;
    if (pageSize > 0 && ::stat(m.path.c_str(), &st) == 0 && st.st_size % pageSize != 0)
        Fail(kErrNotATable,
             m.Context(
                 {BaseName(m.path) + " is damaged: the file ends inside a page, it was cut short.",
                  Damaged(m.path, SQLITE_CORRUPT)[1]}));
    for (const char* direction : {"", " DESC"}) {
        std::string sql = "SELECT " + m.rowidExpr + " FROM " + m.table + " ORDER BY " +
                          m.rowidExpr + direction + " LIMIT 1";
        rc = sqlite3_prepare_v2(m.db, sql.c_str(), -1, &s, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
}

bool MayWrite(const std::string& path) {
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (dir.empty())
        dir = "/";
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return false;
    // access() lets root write anything: a file nobody may write is read-only for root too.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
        return false;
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
    if (!S_ISREG(st.st_mode))
        Fail(kErrNotATable, m.Context({"The table file is not a regular file."}));
    if (st.st_size == 0)
        Fail(kErrNotATable, m.Context({"The table file is empty: it holds no table."}));
    m.file = IdOf(st);
    m.Register();

    m.readOnly = !MayWrite(m.path);
    int flags = (m.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(m.path.c_str(), &m.db, flags, nullptr);
    if (rc != SQLITE_OK && !m.readOnly) {
        sqlite3_close_v2(m.db);
        m.db = nullptr;
        m.readOnly = true;
        rc = sqlite3_open_v2(m.path.c_str(), &m.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    }
    if (rc != SQLITE_OK)
        m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    // SQLite falls back to reading when the file cannot be opened for writing; say so at once.
    if (sqlite3_db_readonly(m.db, "main") == 1)
        m.readOnly = true;
    sqlite3_extended_result_codes(m.db, 1);
    // A table file is outside input: its schema may not run functions or change the file behind
    // the program's back.
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(m.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(m.db, kBusyTimeoutMs);
    sqlite3_trace_v2(m.db, SQLITE_TRACE_STMT, CountStatement, nullptr);
    m.Exec("PRAGMA cell_size_check=ON");
    if (!m.readOnly)
        m.Exec("PRAGMA synchronous=EXTRA");

    // Read the schema; a hot journal is rolled back here when the file can be written.
    std::vector<std::pair<std::string, std::string>> entries;  // type, name
    std::vector<std::string> triggersOn;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT type, name, tbl_name FROM sqlite_schema", -1, &s,
                                nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                auto col = [&](int i) {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    return std::string(p ? p : "");
                };
                entries.emplace_back(col(0), col(1));
                if (col(0) == "trigger")
                    triggersOn.push_back(col(2));
            }
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if ((rc & 0xFF) == SQLITE_CANTOPEN)
            m.FailIfJournalIsNotAFile();
        if (rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY ||
            ((rc & 0xFF) == SQLITE_CANTOPEN && FileExists(m.path + "-journal")))
            Fail(
                kErrHotJournal,
                m.Context({"The table file holds a change left unfinished by a crash, which cannot "
                           "be undone because the file or its folder is read-only.",
                           "Journal: " + m.path + "-journal"}));
        if (rc != SQLITE_OK)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    // A file of a newer format version is only read, which SQLite tells once it has read it.
    if (sqlite3_db_readonly(m.db, "main") == 1)
        m.readOnly = true;

    std::vector<std::string> tables, views;
    for (auto& [type, name] : entries) {
        if (name.rfind("sqlite_", 0) == 0)
            continue;
        if (type == "table")
            tables.push_back(name);
        if (type == "view")
            views.push_back(name);
    }
    std::string base = StripExtension(BaseName(m.path));
    std::string chosen;
    if (tables.size() == 1) {
        chosen = tables[0];
    } else {
        for (auto& t : tables)
            if (::strcasecmp(t.c_str(), base.c_str()) == 0)
                chosen = t;
    }
    if (chosen.empty()) {
        for (auto& v : views)
            if (tables.empty() || ::strcasecmp(v.c_str(), base.c_str()) == 0)
                Fail(kErrNotATable,
                     m.Context({"The table file holds a view, not a table: " + v + "."}));
        if (tables.empty())
            Fail(kErrNotATable, m.Context({"The table file holds no table."}));
        Fail(kErrNotATable,
             m.Context({"The table file holds several tables and none is named " + base + "."}));
    }
    for (auto& t : triggersOn)
        if (::strcasecmp(t.c_str(), chosen.c_str()) == 0)
            Fail(kErrNotATable,
                 m.Context({"The table has triggers, which this program does not run: a "
                            "trigger could change what the user never asked to change."}));
    m.table = Quote(chosen);

    // Row ids, and the kind of table.
    bool withoutRowid = false, isVirtual = false;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(
            m.db, "SELECT type, wr FROM pragma_table_list WHERE name = ?1 AND schema = 'main'", -1,
            &s, nullptr);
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
        if (rc != SQLITE_OK)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
        if (isVirtual)
            Fail(kErrNotATable,
                 m.Context({"The table is a virtual table, which this program cannot use."}));
        if (withoutRowid)
            Fail(kErrNotATable,
                 m.Context(
                     {"The table has no row ids (WITHOUT ROWID), which this program cannot use."}));
    }

    std::vector<SchemaColumn> cols;
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1)",
                                -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                if (sqlite3_column_int(s, 3) != 0)
                    continue;  // generated columns cannot be written
                auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                cols.push_back({name ? name : "", type ? type : "", sqlite3_column_int(s, 2)});
            }
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    if (cols.empty())
        Fail(kErrNotATable, m.Context({"The table has no columns."}));

    std::vector<const SchemaColumn*> pkCols;
    for (auto& c : cols)
        if (c.pk > 0)
            pkCols.push_back(&c);
    std::sort(pkCols.begin(), pkCols.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
    // A key is the row id under another name only when SQLite made no index for it: a column
    // declared "INTEGER PRIMARY KEY DESC", for one, is a plain unique column beside the row id.
    bool integerKey = pkCols.size() == 1 && Upper(Trim(pkCols[0]->type)) == "INTEGER";
    if (integerKey) {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db,
                                "SELECT count(*) FROM pragma_index_list(?1) WHERE origin = 'pk'",
                                -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                integerKey = sqlite3_column_int(s, 0) == 0;
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_OK)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    int autoIncrement = 0;
    if (integerKey && sqlite3_table_column_metadata(m.db, "main", chosen.c_str(),
                                                    pkCols[0]->name.c_str(), nullptr, nullptr,
                                                    nullptr, nullptr, &autoIncrement) != SQLITE_OK)
        autoIncrement = 0;

    for (size_t i = 0; i < cols.size(); ++i) {
        ColumnDesc d;
        d.name = cols[i].name;
        d.declaredType = cols[i].type;
        bool isKey = integerKey && &cols[i] == pkCols[0];
        d.type = FieldTypeFromDeclared(cols[i].type, isKey && autoIncrement != 0, &d.size);
        if (isKey)
            m.rowidColumn = static_cast<int>(i);
        m.columns.push_back(std::move(d));
    }
    if (m.rowidColumn >= 0) {
        m.rowidExpr = Quote(m.columns[m.rowidColumn].name);
    } else {
        for (const char* alias : {"rowid", "_rowid_", "oid"}) {
            bool shadowed = std::any_of(cols.begin(), cols.end(), [&](const SchemaColumn& c) {
                return ::strcasecmp(c.name.c_str(), alias) == 0;
            });
            if (!shadowed) {
                m.rowidExpr = alias;
                break;
            }
        }
        if (m.rowidExpr.empty())
            Fail(kErrNotATable,
                 m.Context({"The table's columns hide its row ids (rowid, _rowid_ and oid)."}));
    }
    m.rowidOrder = pkCols.empty() || integerKey;
    m.order.table = m.table;
    m.order.rowidExpr = m.rowidExpr;
    if (!m.rowidOrder) {
        for (auto* c : pkCols) {
            m.order.columns.push_back(Quote(c->name));
            m.orderFileColumns.push_back(static_cast<int>(c - cols.data()));
            const char* collation = nullptr;
            if (sqlite3_table_column_metadata(m.db, "main", chosen.c_str(), c->name.c_str(),
                                              nullptr, &collation, nullptr, nullptr,
                                              nullptr) != SQLITE_OK)
                collation = "?";
            std::string name = Upper(collation ? collation : "BINARY");
            m.order.collations.push_back(name == "BINARY"   ? Collation::Binary
                                         : name == "NOCASE" ? Collation::NoCase
                                         : name == "RTRIM"  ? Collation::RTrim
                                                            : Collation::Other);
        }
    }
    m.order.Finish();
    m.orderBy = m.order.by;
    // The sampler tells states of the file apart by the change counter, which WAL mode leaves.
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m.db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            m.samplerUsable = mode && Upper(mode) != "WAL";
        }
        sqlite3_finalize(s);
    }
    CheckTableReadable(m);
    auto cursor = std::unique_ptr<Cursor>(new Cursor(std::move(impl)));
    cursor->BindColumns({});
    return cursor;
}

const std::string& Cursor::Path() const {
    return impl_->path;
}
bool Cursor::ReadOnly() const {
    return impl_->readOnly;
}
const std::vector<ColumnDesc>& Cursor::DescribeFields() const {
    return impl_->columns;
}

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
    if (!m.order.RowidOrder())
        m.selectList += ", " + m.order.keyList;
}

std::int64_t Cursor::RecordCount() {
    ReadTxn txn(*impl_);
    return impl_->count;
}

Counters CountersNow() {
    return gCounters;
}

bool SamplingsPending() {
    return gSamplingsPending.load() > 0;
}

bool Cursor::RecordNumbersSettled() {
    Impl& m = *impl_;
    ReadTxn txn(m);
    return !m.inDoubt && !m.wantSamples;
}

std::vector<Record> Cursor::ReadAt(std::int64_t recno, int n) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    recno = std::max<std::int64_t>(recno, 1);
    std::vector<Record> out;
    if (n <= 0 || recno > m.count)
        return out;
    std::vector<Key> keys;
    out = m.ReadFrom(m.KeyAt(recno), ">=", n, &keys);
    for (size_t i = 0; i < out.size(); ++i) out[i].recno = recno + static_cast<std::int64_t>(i);
    m.Remember(out, keys);
    return out;
}

// The n rows after (step 1) or before (step -1) row `rowid`, numbered from it.
static std::vector<Record> ReadBeside(Cursor::Impl& m, RowId rowid, int n, int step) {
    ReadTxn txn(m);
    std::optional<Key> from = m.KeyOfRowId(rowid);
    if (!from)
        return {};
    std::vector<Key> keys;
    auto out = m.ReadFrom(*from, step > 0 ? ">" : "<", n, &keys);
    if (out.empty())
        return out;
    // The row moved from was numbered in this state of the file: its neighbours follow it.
    auto known = m.numbers.find(rowid);
    std::int64_t first = known != m.numbers.end() ? known->second + step : m.RecnoOf(keys[0]);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].recno = first + step * static_cast<std::int64_t>(i);
    m.Remember(out, keys);
    return out;
}

std::vector<Record> Cursor::ReadNext(RowId rowid, int n) {
    return ReadBeside(*impl_, rowid, n, 1);
}

std::vector<Record> Cursor::ReadPrior(RowId rowid, int n) {
    return ReadBeside(*impl_, rowid, n, -1);
}

std::optional<Record> Cursor::ReadRow(RowId rowid) {
    Impl& m = *impl_;
    ReadTxn txn(m);
    sqlite3_stmt* s = m.Cached(kSlotReadRow, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, rowid);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    if (out.empty())
        return std::nullopt;
    auto known = m.numbers.find(rowid);
    out[0].recno = known != m.numbers.end() ? known->second : m.RecnoOf(keys[0]);
    m.Remember(out, keys);
    return std::move(out[0]);
}

std::int64_t Cursor::RecordNumberOf(RowId rowid) {
    ReadTxn txn(*impl_);
    return impl_->RecnoOfRowId(rowid);
}

std::optional<Record> Cursor::FindByKey(int column, const Value& key) {
    Impl& m = *impl_;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    if (key.IsNull() && fileColumn == m.rowidColumn)
        return std::nullopt;  // row ids are never empty
    auto sql = [&] {
        std::string where =
            Quote(m.columns[fileColumn].name) + (key.IsNull() ? " IS NULL" : " = ?1");
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where + " ORDER BY " +
               m.orderBy + " LIMIT 1";
    };
    // A window's names come here once a row: the statement for a value is kept per column.
    sqlite3_stmt* s = key.IsNull() ? m.Prepare(sql())
                                   : m.Cached(kSlotFindByKey + static_cast<size_t>(column), sql);
    if (!key.IsNull())
        Impl::Bind(s, 1, key);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    sqlite3_clear_bindings(s);
    if (out.empty())
        return std::nullopt;
    auto known = m.numbers.find(out[0].rowid);
    out[0].recno = known != m.numbers.end() ? known->second : m.RecnoOf(keys[0]);
    m.Remember(out, keys);
    return std::move(out[0]);
}

namespace {

// Lower-case form of one code point for the letters a shop's names are written in: ASCII,
// Latin-1, Latin Extended-A (č, ć, đ, š, ž, ...) and basic Cyrillic.
char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 32;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17E) {
        bool pairEven = (c < 0x138) || (c > 0x148 && c < 0x179);
        if (pairEven)
            return (c % 2 == 0) ? c + 1 : c;
        return (c % 2 == 1) ? c + 1 : c;  // 0x139..0x148 and 0x179..0x17E pair odd with even
    }
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Decodes one UTF-8 character at text[i], advancing i; a stray byte stands for itself.
char32_t NextCodePoint(const unsigned char* text, int length, int* i) {
    unsigned char c = text[*i];
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (*i + n > length)
        n = 1;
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
        if (m.rowidOrder && f.column == column && f.dataVersion == m.dataVersion &&
            f.writes == m.writes && prefix.compare(0, f.prefix.size(), f.prefix) == 0 &&
            (!known || f.prefix.size() > known->prefix.size()))
            known = &f;
    std::vector<Record> out;
    std::vector<Key> keys;
    if (!known || known->rowid) {
        const std::string where =
            "starts_with_folded(" + Quote(m.columns[fileColumn].name) + ", ?1)";
        sqlite3_stmt* s =
            known ? m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " +
                              m.rowidExpr + " >= ?2 AND " + where + " ORDER BY " + m.orderBy +
                              " LIMIT 1")
                  : m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where +
                              " ORDER BY " + m.orderBy + " LIMIT 1");
        sqlite3_bind_text(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
        if (known)
            sqlite3_bind_int64(s, 2, *known->rowid);
        out = m.Collect(s, &keys);
        sqlite3_clear_bindings(s);
    }
    constexpr size_t kPrefixesKept = 8;
    if (m.prefixesFound.size() >= kPrefixesKept)
        m.prefixesFound.erase(m.prefixesFound.begin());
    m.prefixesFound.push_back({column, prefix,
                               out.empty() ? std::nullopt : std::optional(out[0].rowid),
                               m.dataVersion, m.writes});
    if (out.empty())
        return std::nullopt;
    auto numbered = m.numbers.find(out[0].rowid);
    out[0].recno = numbered != m.numbers.end() ? numbered->second : m.RecnoOf(keys[0]);
    m.Remember(out, keys);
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
        if (!held)
            Unlock(rowid);
        throw;
    }
    if (!row) {
        if (!held)
            Unlock(rowid);
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    }
    return std::move(*row);
}

void Cursor::Unlock(RowId rowid) {
    Impl& m = *impl_;
    if (m.locks.erase(rowid) == 0 || m.lockFd < 0)
        return;
    m.SetLock(rowid, F_UNLCK);
}

RowId Cursor::Insert(const std::vector<std::optional<Value>>& values) {
    Impl& m = *impl_;
    m.RequireWritable();
    std::string names, params;
    std::vector<const Value*> given;
    for (size_t i = 0; i < m.bound.size() && i < values.size(); ++i) {
        if (!values[i])
            continue;
        if (!names.empty()) {
            names += ", ";
            params += ", ";
        }
        names += Quote(m.columns[m.bound[i]].name);
        params += "?" + std::to_string(given.size() + 1);
        given.push_back(&*values[i]);
    }
    std::string sql = names.empty()
                          ? "INSERT INTO " + m.table + " DEFAULT VALUES"
                          : "INSERT INTO " + m.table + " (" + names + ") VALUES (" + params + ")";
    sqlite3_stmt* s = m.Prepare(sql);
    for (size_t i = 0; i < given.size(); ++i) Impl::Bind(s, static_cast<int>(i) + 1, *given[i]);
    m.StepWrite(s);
    RowId id = sqlite3_last_insert_rowid(m.db);
    if (m.statsValid)
        if (std::optional<Key> k = m.KeyOfRowId(id))
            m.NoteInserted(*k);
    return id;
}

RowId Cursor::Modify(RowId rowid, const std::vector<std::pair<int, Value>>& changes) {
    Impl& m = *impl_;
    m.RequireWritable();
    if (changes.empty())
        return rowid;
    std::string sets;
    const Value* newKey = nullptr;
    bool orderChanges = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        int bound = changes[i].first;
        if (bound < 0 || bound >= static_cast<int>(m.bound.size()))
            Fail(kErrWrite,
                 m.Context({"A column that the table does not have was to be written."}));
        int fileColumn = m.bound[static_cast<size_t>(bound)];
        if (!sets.empty())
            sets += ", ";
        sets += Quote(m.columns[fileColumn].name) + " = ?" + std::to_string(i + 1);
        if (fileColumn == m.rowidColumn)
            newKey = &changes[i].second;
        if (std::count(m.orderFileColumns.begin(), m.orderFileColumns.end(), fileColumn))
            orderChanges = true;
    }
    // A row that changes its place in the order is taken out at its old key and put in at its new.
    std::optional<Key> oldKey = orderChanges && m.statsValid ? m.KeyOfRowId(rowid) : std::nullopt;
    sqlite3_stmt* s = m.Prepare("UPDATE " + m.table + " SET " + sets + " WHERE " + m.rowidExpr +
                                " = ?" + std::to_string(changes.size() + 1));
    for (size_t i = 0; i < changes.size(); ++i)
        Impl::Bind(s, static_cast<int>(i) + 1, changes[i].second);
    sqlite3_bind_int64(s, static_cast<int>(changes.size()) + 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    if (oldKey) {
        std::optional<Key> now = m.KeyOfRowId(rowid);
        if (!now) {
            m.statsValid = false;
        } else if (m.order.Compare(*now, *oldKey) != 0) {
            m.NoteDeleted(*oldKey);
            m.NoteInserted(*now);
        }
    }
    if (newKey) {
        // The row id column was written: the row now lives under its new id.
        sqlite3_stmt* q = m.Prepare("SELECT " + m.rowidExpr + " FROM " + m.table + " WHERE " +
                                    m.rowidExpr + " = ?1");
        Impl::Bind(q, 1, *newKey);
        RowId now = rowid;
        if (sqlite3_step(q) == SQLITE_ROW)
            now = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
        if (now != rowid) {
            m.NoteDeleted(Key{rowid, {}});
            m.NoteInserted(Key{now, {}});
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
    std::optional<Key> key = m.statsValid ? m.KeyOfRowId(rowid) : std::nullopt;
    sqlite3_stmt* s = m.Prepare("DELETE FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1");
    sqlite3_bind_int64(s, 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    if (key)
        m.NoteDeleted(*key);
    Unlock(rowid);
}

Cursor::ReadScope::ReadScope(Cursor& cursor) : cursor_(cursor) {
    cursor_.impl_->BeginRead();
}
Cursor::ReadScope::~ReadScope() {
    cursor_.impl_->EndRead();
}

}  // namespace engine
