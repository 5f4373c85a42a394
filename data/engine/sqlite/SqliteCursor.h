// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite driver's private state: what its files share. Not part of the engine's contract
// (Engine.h); only the driver's own files include it.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Driver.h"
#include "Engine.h"
#include "RecordNumbers.h"

namespace engine::sqlite {

// Brief contention (another user's commit) is waited out; longer is an error.
constexpr int kBusyTimeoutMs = 3000;

// A table file is outside input: its schema may not run functions or change the file behind the
// program's back. Every connection to a table file is made so.
void MakeDefensive(sqlite3* db);

// The first of SQLite's names for the row id (rowid, _rowid_, oid) that no column of
// `columnNames` hides, or "" when they all are.
std::string RowidAlias(const std::vector<std::string>& columnNames);
std::string BaseName(const std::string& path);
std::string StripExtension(const std::string& name);
bool FileExists(const std::string& path);
// "a named pipe", "a device" or "a socket" for such a file, else null: what no open may wait on.
const char* SpecialKind(const struct stat& st);
// Throws EDBEngineError (kErrNotATable) when a named pipe, device or socket lies under the name
// of the table's journal, -wal or -shm (`path` the table file's).
void RefuseSpecialFilesBeside(const std::string& path);
// The lines for a file SQLite cannot read as a table file: a file of another kind under the
// table's name, or one whose pages are damaged. The file is named first; the last line says
// what helps.
std::vector<std::string> Damaged(const std::string& path, int primary);
// What to do about a key another row has, in place of SQLite's "UNIQUE constraint failed:
// kupci.IDKupca", which names the column but says nothing a user can do.
std::string KeyTaken(const std::string& sqliteMessage);

// Row locks are byte locks on the table file itself, so that every path to one file (a
// symbolic link, a hard link, a bind mount) locks in one place and no file is ever made for
// them. The bytes lie from 2^62 on, far beyond any data and beyond the bytes SQLite locks
// (from 2^30 on). Ids beyond 2^61 may share a byte with another id: then two users could block
// each other on different rows, never edit the same row at once.
constexpr off_t kLockBase = off_t{1} << 62;
off_t LockOffset(RowId id);

// Every process with a table file open holds a read lock on this byte of it while it does, idle
// or not, so that a restore can tell the file is in use: beyond SQLite's bytes, below the rows'.
// A restore holds a write lock on it, which keeps new opens off the file meanwhile.
constexpr off_t kOpenLockOffset = off_t{1} << 61;

// A file as the kernel knows it, whatever path reached it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
FileId IdOf(const struct stat& st);

// The cursors open on each file, and descriptors of it that held row locks. Closing any
// descriptor of a file drops every POSIX lock the process holds on it, SQLite's own included, so
// a lock descriptor is closed only with the last cursor on its file (whose connection is closed
// by then); before that a closing cursor unlocks it and leaves it for the next cursor.
// Descriptors inherited by a forked child belong to its parent's locks: the child keeps its own.
struct OpenFile {
    int cursors = 0;
    std::vector<int> spareLockFds;
};
OpenFile& OpenFileOf(const FileId& file);
void ForgetFile(const FileId& file);

// Places of the cached statements (SqliteCursor::Cached). Finding a row by its key takes one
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
    kSlotEdgeFirst,
    kSlotReadAround,
    kSlotLogHead,
    kSlotLogVersions,
    kSlotLogSince,
    kSlotEdgeLast,
    kSlotFindByKey,
};

// The change log of a file made by this program: a table of the last kChangeLogSize row changes
// that move rows in the default order (inserts, deletes, key changes), kept by three triggers in
// the writer's own transaction.
inline constexpr const char* kChangeLogTable = "row_changes";
inline constexpr const char* kChangeLogInsert = "row_changes_insert";
inline constexpr const char* kChangeLogDelete = "row_changes_delete";
inline constexpr const char* kChangeLogUpdate = "row_changes_update";
constexpr int kChangeLogSize = 4096;
// The log's table and its triggers for `table` (quoted), whose rows are addressed by `rowidExpr`
// and ordered by the column `keyExpr` (quoted; empty when the row id orders them).
std::vector<std::string> ChangeLogSchema(const std::string& table, const std::string& rowidExpr,
                                         const std::string& keyExpr);
bool IsChangeLogName(const std::string& name);
// Lets triggers run on `db` only as the log's own triggers do: adding to the log. A log given
// to a file while a connection has it open so hears of that connection's writes too.
void GuardTriggers(sqlite3* db);

// An entry of a file's schema (sqlite_schema).
struct SchemaEntry {
    std::string type, name, table, sql;
};

// The text orders whose comparison the engine can make itself, as SQLite makes it.
enum class Collation { Binary, NoCase, RTrim, Other };

// SQLite's order of values: nulls, numbers, texts, blobs.
int CompareValues(const Value& a, const Value& b, Collation collation);
void BindValue(sqlite3_stmt* stmt, int index, const Value& v);
Value ColumnValueOf(sqlite3_stmt* stmt, int i);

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
std::uint32_t ChangeCounter(sqlite3* db);

// Every kSampleStep-th row of the table in default order, and the count, read in one state of
// the file (its change counter).
struct Samples {
    std::uint32_t counter = 0;
    std::int64_t count = 0;
    std::vector<Anchor> anchors;
};

// Walks the table from the last anchor in *out (from the first row when there is none),
// appending an anchor every kSampleStep rows, at most `steps` of them (-1: to the end), until
// *stop. Returns 1 when it reached the end (with the count and the last row's anchor), 0 when
// more is left, -1 on a failure.
int SampleFrom(sqlite3* db, const Order& order, Samples* out, std::int64_t steps,
               const std::atomic<bool>* stop = nullptr);

// Samples a large table on a connection and thread of its own, away from the calls a user waits
// for, after the table opened with gaps in its keys or another program committed. It only reads,
// in short read transactions so that no writer waits long for it. The cursor takes the result
// at its next read when the file's change counter shows the same state.
class Sampler {
public:
    Sampler(std::string path, Order order);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    // Asks for a sampling of the file as it is now, begun `delayMs` from now: commits that follow
    // each other closely (a till posting) then cost one sampling. A request made during one
    // starts another.
    void Request(int delayMs);
    // A finished sampling, once.
    std::optional<Samples> Take();

    // What the sampling thread shares with its cursor.
    struct State;

private:
    std::shared_ptr<State> state_;
    bool started_ = false;  // a thread runs for it, its own or one made ahead
    std::thread thread_;
};

// Makes a thread ahead for the next sampler to ask for one (Sampler::Request).
void MakeSpare();

// Counts every statement a cursor's connection starts (sqlite3_trace_v2).
int CountStatement(unsigned, void*, void*, void*);

// One table file open: a connection, its statements, its record numbers and its row locks.
class SqliteCursor final : public Cursor::Impl, public RowWalker {
public:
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
    std::int64_t dataVersion = -1;
    bool samplerUsable = true;  // not for a file in WAL mode, whose change counter stays
    std::unique_ptr<Sampler> sampler;
    // Made once the order is known, at the end of the open.
    std::optional<RecordNumbers> numbering;

    int readDepth = 0;
    bool foldRegistered = false;
    FileId file;                   // the file opened, to notice when another takes its place
    std::int64_t openedBytes = 0;  // its size then
    bool registered = false;       // counted in OpenFileOf(file)
    pid_t owner = 0;               // the process that counted it
    int lockFd = -1;               // the table file again, for row locks
    std::set<RowId> locks;
    // The rows as LockForEdit read them: a write to a locked row is made only while it is so.
    std::map<RowId, Record> lockedAs;
    std::map<std::string, sqlite3_stmt*> statements;
    // The statements of the frequent calls, found without building their text; cleared when the
    // bound columns change. Owned by `statements`.
    std::vector<sqlite3_stmt*> cached;
    bool refreshed = false;    // Refresh() ran in the read transaction open now
    std::uint64_t writes = 0;  // this cursor's writes so far
    // The file keeps a change log (exactly as this program makes it): the numbers follow each
    // change it tells, this cursor's own included, instead of walking the table again.
    bool changeLog = false;
    std::int64_t logSeq = 0;          // the last change applied
    std::int64_t schemaVersion = -1;  // the schema's version when the log was checked
    std::uint64_t writesApplied = 0;  // `writes` when the log was last read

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

    SqliteCursor() = default;
    ~SqliteCursor() override;

    // Counts this cursor among those open on its file.
    void Register();

    std::vector<std::string> Context(std::vector<std::string> lines) const override;

    // SQLite reports a write past the file-size limit (EFBIG) as a plain I/O error, and the
    // errno it keeps is gone by then: a finite limit close to the file's size is the likely cause.
    bool NearFileSizeLimit() const;

    [[noreturn]] void FailSql(int code, const std::string& general, int rc) const;

    // The statement of that text, prepared once and kept until the cursor closes; Kept leaves a
    // failure to the caller (nullptr, *rc).
    sqlite3_stmt* Prepare(const std::string& sql);
    sqlite3_stmt* Kept(const std::string& sql, int* rc);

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
    int Step(size_t slot, const char* sql);

    static void Bind(sqlite3_stmt* stmt, int index, const Value& v) { BindValue(stmt, index, v); }

    // For a new row of `values` (bound columns) that leaves its row-id column to SQLite: an SQL
    // condition that holds while the id SQLite would give still fits a 32-bit key. Empty when
    // the row gives its key itself or its key is not a column the table layer binds.
    std::string NewKeyFits(const std::vector<std::optional<Value>>& values) const;
    static Value ColumnValue(sqlite3_stmt* stmt, int i) { return ColumnValueOf(stmt, i); }

    Record RowFrom(sqlite3_stmt* stmt) const;

    // Steps a prepared query to its end, collecting rows (and their keys, when asked).
    // Resets the statement in every case.
    std::vector<Record> Collect(sqlite3_stmt* stmt, std::vector<Key>* keys = nullptr);

    // BEGIN and COMMIT run on every read: prepared once, not parsed each time.
    void BeginRead() override;
    void EndRead() override;

    // Whether the schema holds the change log exactly as this program makes it for the table, and
    // no trigger beside it; sets changeLog.
    void CheckChangeLog(const std::vector<SchemaEntry>& schema);
    std::vector<SchemaEntry> ReadSchema();
    // REQUIRES: inside a read transaction, changeLog. The last change's number.
    std::int64_t ChangeLogHead();
    // REQUIRES: inside a read transaction, changeLog. Applies the changes told since logSeq to
    // the numbers; false when some are missing (the ring went round) or too many to apply.
    bool ReplayChangeLog();

    // REQUIRES: inside a read transaction. Brings the record numbers up to the file's state:
    // counted at the first read, then, after another connection's commit, learnt from what is
    // cheap to read. No other connection can commit while the transaction is open, so once per
    // transaction is enough.
    void Refresh();

    std::int64_t ScalarInt(sqlite3_stmt* s);

    // Counting visits every page of the table but reads none of its rows: the cell checks made
    // as a page is loaded (cell_size_check) would cost ten times the count itself. The pages so
    // loaded are dropped afterwards, so every row read is checked as before. With `fewPages`
    // they are not kept meanwhile either: in a cache of a few pages they reuse one another's
    // memory, where SQLite's usual 2 MB would be allocated (on a new connection, faulted in)
    // page by page, which doubled the count of a large table read from disk.
    template <class F>
    auto Unchecked(F&& f, bool fewPages = false) {
        Exec("PRAGMA cell_size_check=OFF");
        if (fewPages)
            Exec("PRAGMA cache_size=16");
        struct On {
            SqliteCursor* m;
            bool fewPages;
            ~On() {
                if (fewPages)
                    m->Exec("PRAGMA cache_size=-2000");  // SQLite's default, set nowhere else
                m->Exec("PRAGMA cell_size_check=ON");
                sqlite3_db_release_memory(m->db);
            }
        } on{this, fewPages};
        return f();
    }

    // What the record numbers ask of the file.
    int Compare(const Key& a, const Key& b) const override { return order.Compare(a, b); }
    std::int64_t CountAll() override;
    std::optional<Key> EdgeKey(bool last) override;
    // Steps a statement that reads one key (order.keyList from its first column); none when it
    // finds no row.
    std::optional<Key> OneKey(sqlite3_stmt* s);
    std::optional<Key> StepFrom(const Key& from, std::int64_t d, bool back) override;
    std::int64_t CountBetween(const Key* lo, const Key* hi) override;
    std::vector<Anchor> SampleAll(std::int64_t* count) override;
    bool RequestSampling(int delayMs) override;
    bool SamplesInBackground() const override { return samplerUsable; }

    bool Forked() const { return registered && owner != ::getpid(); }

    // A finished sampling is taken when it read the very state this transaction reads.
    void TakeSamples();

    // The key of row `rowid` as it is now, or as it was last read when the row is gone.
    std::optional<Key> KeyOfRowId(RowId rowid);

    // The record number of row `rowid`: count + 1 for a row gone that was never read.
    std::int64_t RecnoOfRowId(RowId rowid);
    // The number of a row just read under `key`.
    std::int64_t NumberOf(RowId rowid, const Key& key);

    // Up to n rows from key `k` on in default order (op ">=" or ">"), or before it going back
    // (op "<"), the first `skip` passed over, with their keys.
    std::vector<Record> ReadFrom(const Key& k, const char* op, int n, std::vector<Key>* keys,
                                 std::int64_t skip = 0);
    // The key with its ordering values: a key that has none stands for the row with its id now.
    std::optional<Key> Resolved(const Key& k);
    // The condition, from parameter ?p on, that the row with key `k` is still the one this
    // cursor locked and read (when it holds the lock), or at least has that key; appends the
    // values to bind to *values.
    std::string StillAsRead(const Key& k, int p, std::vector<Value>* values) const;
    // A write that found no row to change: gone, or changed by another user.
    [[noreturn]] void FailNotWritten(const Key& k);

    // SQLite never opens a journal through a symbolic link, nor one that is not a file: say that,
    // rather than leave it to look like a folder the program may not write.
    void FailIfJournalIsNotAFile() const;

    [[noreturn]] void FailReplaced() const;

    // The file at the table's path is still the one opened: a write to a file deleted, or to
    // one another has put in its place, would go to the wrong file or nowhere.
    void RequireSameFile() const;

    void RequireWritable();

    // Runs one prepared write as its own transaction; durable when it returns.
    void StepWrite(sqlite3_stmt* stmt);

    // The table file opened again for its row locks: the same file SQLite has open, whatever
    // path now leads to it. Never creates a file.
    void LockFile();

    bool SetLock(RowId id, short type);

    // The cursor's calls (Engine.h).
    const std::string& Path() const override { return path; }
    bool ReadOnly() const override { return readOnly; }
    const std::vector<ColumnDesc>& DescribeFields() const override { return columns; }
    void BindColumns(std::vector<int> columns) override;
    std::int64_t RecordCount() override;
    bool RecordNumbersSettled() override;
    std::vector<Record> ReadAt(std::int64_t recno, int n) override;
    std::vector<Record> ReadBeside(const Key& key, int n, int step, std::int64_t skip) override;
    std::vector<Record> ReadEdge(bool last, int n) override;
    std::vector<Record> ReadAround(const Key& key, int before, int n, int* at) override;
    std::optional<Record> ReadRow(const Key& key) override;
    std::int64_t RecordNumberOf(RowId rowid) override;
    std::optional<Record> FindByKey(int column, const Value& key) override;
    std::optional<Record> FindFirstWithPrefix(int column, const std::string& prefix) override;
    bool TakeLock(RowId rowid) override;
    void LockTaken(RowId rowid, const Record& row) override { lockedAs[rowid] = row; }
    void Unlock(RowId rowid) override;
    RowId Insert(const std::vector<std::optional<Value>>& values) override;
    Key Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes) override;
    void Delete(const Key& key) override;
};

// Rolls a read transaction back on every way out.
struct ReadTxn {
    SqliteCursor& impl;
    explicit ReadTxn(SqliteCursor& i);
    ~ReadTxn() { impl.EndRead(); }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
};

}  // namespace engine::sqlite
