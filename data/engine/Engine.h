// SPDX-License-Identifier: GPL-3.0-or-later
// The table engine: one table per SQLite 3 file, read and written row by row.
//
// The engine knows tables, columns, rows, record numbers and row locks; it knows nothing of
// fields, views or the program's tables. Every failure is raised as EDBEngineError (Error.h)
// whose message is in the engine's own words. Not thread-safe: use it from one thread.
//
// No statement or transaction stays open between calls (except inside a ReadScope), so other
// processes can always write to the files. A large table is sampled (every 1024th key and the
// count) on a connection and thread of the cursor's own, which only read, in short transactions:
// after it opens with gaps in its keys, and after another program's commit. Nothing else runs
// outside the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"

namespace engine {

// The engine's error codes, carried by EDBEngineError::ErrorCode().
enum ErrorCode : int {
    kErrStart = 0x2101,          // the engine could not be started
    kErrNoSuchTable = 0x2701,    // the file is missing
    kErrAmbiguousName = 0x2702,  // several files match the name without regard to case
    kErrNotATable = 0x2703,      // not an SQLite file, damaged, no table, or not one we can use
    kErrReadOnly = 0x2704,       // a write on a table opened read-only
    kErrRecordLocked = 0x2705,   // another user holds the row
    kErrRecordDeleted = 0x2706,  // the row is gone
    kErrKeyViolation = 0x2707,   // a new row's key is already taken
    kErrWrite = 0x2708,          // the file could not be written (full disk, I/O error, busy)
    kErrRead = 0x2709,           // the file could not be read
    kErrHotJournal = 0x270A,     // a crash left a change that cannot be rolled back here
    kErrFileReplaced = 0x270B,   // the file was removed or replaced while open
    kErrConfig = 0x270C,         // the engine's configuration file cannot be used
    kErrServer = 0x270D,         // the server cannot be reached, refused the login or failed
    kErrRecordChanged = 0x270E,  // another user changed the row since this cursor read it
    kErrRestoring = 0x270F,      // a restore from a backup is running or was stopped halfway
};

// Field types as the table layer names them in its type-mismatch message.
enum class FieldType {
    Unknown,
    String,
    SmallInt,
    Integer,
    Word,
    Boolean,
    Float,
    Currency,
    BCD,
    Date,
    Time,
    DateTime,
    Bytes,
    VarBytes,
    AutoInc,
    Blob,
    Memo,
    FixedChar,
    Largeint,
    Guid,
};

// "String", "SmallInt", ... as shown in messages. Never null.
const char* FieldTypeName(FieldType type);

// The field type of a column declared as `declaredType` ("VARCHAR(250)", "integer", "").
// `autoIncrement` is true for an INTEGER PRIMARY KEY AUTOINCREMENT column. Sets *size to the
// declared size for String and FixedChar (255 for a string without one), 0 otherwise.
FieldType FieldTypeFromDeclared(const std::string& declaredType, bool autoIncrement, int* size);

struct ColumnDesc {
    std::string name;
    FieldType type = FieldType::Unknown;
    int size = 0;  // characters, for String and FixedChar; 0 otherwise
    std::string declaredType;
};

// One stored value, as SQLite holds it: a value of any kind may stand in any column.
struct Value {
    enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // Text (UTF-8 as stored, not checked) or Blob

    static Value Null() { return {}; }
    static Value Int(std::int64_t v) { return {Kind::Integer, v, 0, {}}; }
    static Value Real(double v) { return {Kind::Real, 0, v, {}}; }
    static Value Text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
    static Value Blob(std::string v) { return {Kind::Blob, 0, 0, std::move(v)}; }
    bool IsNull() const { return kind == Kind::Null; }
    bool operator==(const Value&) const = default;
};

using RowId = std::int64_t;

struct Config;

// A row's identity and its place in the default order: the values of the ordering columns (none
// when the row id orders the table), then its row id. A row id alone is not an identity where
// other columns order the table: another program may give a deleted row's id to a new row.
// A key with no ordering values on such a table stands for the row that has the id now.
struct Key {
    RowId rowid = 0;
    std::vector<Value> order;
    bool operator==(const Key&) const = default;
};

// One row: its key, its record number at the time it was read, and the values of the bound
// columns (Cursor::BindColumns) in bound order. The record number only places the row (a scroll
// bar); another program's commit can leave it behind for a while, never the key.
struct Record {
    RowId rowid = 0;
    std::int64_t recno = 0;
    std::vector<Value> values;
    std::vector<Value> order;  // the key's ordering values
    engine::Key RowKey() const { return {rowid, order}; }
};

// Starts the engine for the process; does nothing once started. Throws EDBEngineError
// "An error occurred while attempting to initialize the Borland Database Engine (error $XXXX)";
// a later call tries again.
void Start();
bool Started();
// Test seam: while `code` is not 0, Start() fails with it.
void SetStartFailureForTesting(int code);

// Asks the user for the server's password: `prompt` says for whom. Returns none when the user
// cancels. Installed by the program at its start; without one a server that wants a password
// libpq cannot supply refuses the open.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& prompt)>;
void SetPasswordPrompt(PasswordPrompt prompt);

// True while some cursor of the process samples its table in the background (after opening a
// large table with gaps in its keys, or after another program's commit). For tests and
// benchmarks that wait for the record numbers to settle.
bool SamplingsPending();

// What the engine has asked of its files since the process started, on the connections that
// serve the calls (not the background sampling): for tests and benchmarks that count the trips a
// user action makes.
struct Counters {
    std::uint64_t readTransactions = 0;   // read transactions begun (a ReadScope is one)
    std::uint64_t writeTransactions = 0;  // writes, each its own transaction
    std::uint64_t statements = 0;         // statements run, BEGIN and COMMIT included
    std::uint64_t roundTrips = 0;         // waits for a server's answer (none for table files)
};
Counters CountersNow();

// The unnamed database: the folder the tables are looked for in, the process's current
// directory at the time of the first open. One per process, shared by every table.
class Database {
public:
    // REQUIRES: Started(). The database is created on first use and lives for the process.
    static Database& Default();
    const std::string& Directory() const { return directory_; }

    // A database over another folder, for tools and tests.
    explicit Database(std::string directory) : directory_(std::move(directory)) {}

private:
    std::string directory_;
};

// An open table. Closing (destroying) it releases its row locks and writes nothing.
class Cursor {
public:
    // Opens the table file `fileName` (relative to the database's folder) shared and for reading
    // and writing, or read-only when the file, the folder or the file system refuses writing.
    // The exact name is tried first; else the one entry of the folder that matches it without
    // regard to case. Throws EDBEngineError naming the file for a missing, unreadable, damaged or
    // unusable file; a failed open leaves the file's bytes unchanged.
    static std::unique_ptr<Cursor> Open(Database& db, const std::string& fileName);
    // The same, but always the table file, even when the folder's configuration puts its tables
    // on a server (a tool moving the files onto it); or always the server table of `server`.
    static std::unique_ptr<Cursor> OpenFile(Database& db, const std::string& fileName);
    static std::unique_ptr<Cursor> OpenOnServer(const Config& server, const std::string& fileName);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    const std::string& Path() const;
    bool ReadOnly() const;
    // Every column of the table, in file order. Valid as long as the cursor.
    const std::vector<ColumnDesc>& DescribeFields() const;

    // Chooses the columns (indexes into DescribeFields) that Record::values carry and that
    // Insert and Modify address. Columns not bound are never read or written.
    void BindColumns(std::vector<int> columns);

    // The number of rows. Counted when the table opens; after another connection's commit,
    // learnt from what is cheap to read (rows past the last one known, rows gone at the ends),
    // and for a large table made exact again by a count in the background (see
    // RecordNumbersSettled). The rows read are always the file's; only their numbers and the
    // count can lag behind another program's changes in the middle of the table. Over a server,
    // inside a ReadScope and before its first read, the count is as the commits told so far left
    // it: a commit told with that read's answer moves it, so ask again after the rows for the
    // count they were read with.
    std::int64_t RecordCount();
    // True when the record numbers and the count are exact for the file as it is now and no
    // sampling of the table is pending. Cheap; the numbers settle by themselves, this only tells.
    bool RecordNumbersSettled();
    // Up to n records from record number `recno` (1-based, clamped to 1) on, in default order.
    std::vector<Record> ReadAt(std::int64_t recno, int n);
    // Up to n records after (before) the row with `key` in default order, nearest first, the
    // first `skip` of them passed over. The row itself need not exist any more.
    std::vector<Record> ReadNext(const Key& key, int n, std::int64_t skip = 0);
    std::vector<Record> ReadPrior(const Key& key, int n, std::int64_t skip = 0);
    std::vector<Record> ReadNext(RowId rowid, int n) { return ReadNext(Key{rowid, {}}, n); }
    std::vector<Record> ReadPrior(RowId rowid, int n) { return ReadPrior(Key{rowid, {}}, n); }
    // Up to n records from the row with `key` on: the row itself first while it exists, else the
    // one after where it was.
    std::vector<Record> ReadFrom(const Key& key, int n);
    // Up to n records around the row with `key`, in default order: up to `before` of them before
    // it, more before it when fewer follow, and more after it when fewer come before. *at is the
    // index of the row, or of the one after where it was when it is gone, or of the last row when
    // none follows; the call reads nothing more than those rows.
    std::vector<Record> ReadAround(const Key& key, int before, int n, int* at);
    // The first (last) n records of the table, in default order.
    std::vector<Record> ReadEdge(bool last, int n);
    // The row with `key`, or none when it is gone (or its id is another row's now).
    std::optional<Record> ReadRow(const Key& key);
    std::optional<Record> ReadRow(RowId rowid) { return ReadRow(Key{rowid, {}}); }
    // The record number `rowid` has, or would have if it still existed (the first row after it);
    // RecordCount() + 1 after the last row.
    std::int64_t RecordNumberOf(RowId rowid);

    // The first row in default order whose bound column `column` holds `key` (a null key matches
    // a null value), or none. Uses an index where one exists.
    std::optional<Record> FindByKey(int column, const Value& key);
    // FindByKey for each of `keys`, in one read where the table allows (a server's integer
    // column): for look-ups over many rows. The records carry no record numbers (recno 0).
    std::vector<std::optional<Record>> FindEachByKey(int column, const std::vector<Value>& keys);

    // The first row in default order whose bound column `column` holds text beginning with
    // `prefix`, letter case ignored: the full Unicode case folding of the text begins with that
    // of the prefix (CaseFolding.h). None when no row does. Reads rows in order until one
    // matches: no index serves it.
    std::optional<Record> FindFirstWithPrefix(int column, const std::string& prefix);

    // Reads the row again and locks it against every other cursor on the same file, in this
    // process or another, whatever path (link, hard link, bind mount) each opened it by.
    // Throws kErrRecordLocked when another cursor holds it, kErrRecordDeleted when it is gone or
    // its id now belongs to a row with another key. The row as read is what Modify and Delete
    // expect to find.
    Record LockForEdit(const Key& key);
    Record LockForEdit(RowId rowid) { return LockForEdit(Key{rowid, {}}); }
    // Releases the lock LockForEdit took; does nothing when it holds none.
    void Unlock(RowId rowid);

    // Writes a new row; `values` has one entry per bound column, nullopt for "not given" (the
    // column's default). Durable when it returns. Returns the new row's id.
    RowId Insert(const std::vector<std::optional<Value>>& values);
    // Writes the given bound columns (index into the bound columns, value) of the row with `key`;
    // other columns keep what they hold. Durable when it returns. Returns the row's key
    // afterwards, which differs from `key` when the write changed a key column. On a row this
    // cursor locked, the write is made only if the row is still as LockForEdit read it (checked
    // in the write's own statement, so that a program ignoring the row locks is never
    // overwritten unseen): otherwise kErrRecordChanged, and nothing is written. kErrRecordDeleted
    // when the row is gone.
    Key Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes);
    RowId Modify(RowId rowid, const std::vector<std::pair<int, Value>>& changes) {
        return Modify(Key{rowid, {}}, changes).rowid;
    }
    // Removes the row with `key`, under the same checks as Modify.
    void Delete(const Key& key);
    void Delete(RowId rowid) { Delete(Key{rowid, {}}); }

    // Keeps one read transaction open across the reads made while it lives, so that a batch of
    // reads (a window of rows and their look-ups) sees one state of the file and pays for one
    // lock. Nested scopes share the outer one. Writes are refused meanwhile.
    class ReadScope {
    public:
        explicit ReadScope(Cursor& cursor);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        Cursor& cursor_;
    };

    struct Impl;

private:
    explicit Cursor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine
