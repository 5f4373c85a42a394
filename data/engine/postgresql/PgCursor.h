// SPDX-License-Identifier: GPL-3.0-or-later
// The PostgreSQL driver: a table on a server, under the same contract as a table file. Private to
// the engine; only the driver's own files include it.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "Driver.h"
#include "Engine.h"
#include "RecordNumbers.h"
#include "Versions.h"

namespace engine::postgresql {

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Type OIDs of the server's built-in types (pg_type.dat), which never change.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;
inline bool IntegerType(Oid type) {
    return type == kInt2 || type == kInt4 || type == kInt8;
}

// A result's value as text, its bytes as sent; "" for null.
std::string TextAt(const PGresult* r, int row, int column);

// The column a unique-key refusal names in its detail, or "" when it names none.
std::string TakenColumn(const PGresult* r);

// A parameter as libpq takes it: text, or binary for bytea; none for NULL.
struct Param {
    std::optional<std::string> bytes;
    bool binary = false;
};
Param ParamOf(const Value& v);

// Parameters laid out as PQexecPrepared takes them; valid while the parameters live.
struct ParamArrays {
    explicit ParamArrays(const std::vector<Param>& params);
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};

// One connection to the server, which fails in the engine's words. Statements are prepared once
// per connection; a lost connection is noticed and made again by the next call (Reconnect).
class Connection {
public:
    Connection(Config config, std::string what);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, asking for a password through the installed prompt when the server wants one
    // that libpq cannot supply. Throws kErrServer.
    void Connect();
    bool Lost() const { return lost_; }
    PGconn* Handle() const { return conn_; }
    const Config& Settings() const { return config_; }

    // From now on, and after every reconnect, statements go out in libpq's pipeline mode, so
    // that Queue can send one without waiting for its answer.
    void UsePipeline();
    // Runs `sql` (prepared on first use) with `params`; returns its result, or throws mapping the
    // server's error (SQLSTATE) to the engine's codes with `code` for the rest. Statements
    // queued before it travel with it, in one round trip.
    Result Run(const std::string& sql, const std::vector<Param>& params, int code);
    // Runs several statements, in one round trip in pipeline mode; their results in order.
    using Statement = std::pair<std::string, std::vector<Param>>;
    std::vector<Result> RunAll(const std::vector<Statement>& statements, int code);
    // Runs statements without parameters or results (BEGIN, SET, LISTEN); in pipeline mode one
    // statement only.
    void Command(const std::string& sql, int code);
    // Pipeline mode: sends one statement without parameters and without waiting. `flush`: now,
    // ending its implicit transaction (a COMMIT, whose answer is read with the next statement);
    // otherwise with the next statement, in one transaction with it (a BEGIN). A queued
    // statement's failure is reported by the statement it travels with.
    void Queue(const std::string& sql, bool flush);
    // Pipeline mode: waits for the answers to everything queued. Throws the first failure.
    void Sync(int code);
    // Pipeline mode: sends a statement in a transaction of its own without waiting; its answer
    // is read with the next statement's, and taken by Carried.
    void Send(const std::string& sql, const std::vector<Param>& params);
    // The answer to what Send sent, waiting for it if need be.
    Result Carried(int code);
    // Pipeline mode: sends a statement behind what is queued (a BEGIN), in its transaction,
    // without waiting; its answer is read with the next statement's and kept under `tag`.
    void QueueKept(const std::string& sql, const std::vector<Param>& params, int tag);
    // The answer QueueKept sent under `tag`, once it was read; null otherwise.
    Result Kept(int tag);
    // The lines naming the table and server, for every message: the table of the connection's
    // caller (Speak), or the one it was made for.
    std::vector<std::string> Context(std::vector<std::string> lines) const;
    std::vector<std::string> ContextFor(const std::string& what,
                                        std::vector<std::string> lines) const;
    // Whose table the next messages name; the string must outlive the calls.
    void Speak(const std::string* what) { speaker_ = what; }
    [[noreturn]] void FailResult(const PGresult* r, int code) const;
    [[noreturn]] void FailLost() const;

private:
    // An answer owed by the server in pipeline mode: a statement's result (for the caller's
    // `slot`, or the preparing of statement `prepares` as `name`) or a synchronisation point.
    struct Owed {
        enum class Kind { Result, Sync } kind;
        int slot = -1;
        std::string prepares, name;
        int tag = 0;
    };
    // Reads every answer owed; returns the `n` results for the caller's slots. Throws the first
    // failure.
    std::vector<Result> Drain(size_t n, int code);
    // Sends `sql` with `params` for the answer `slot`, preparing it first when it is new.
    void SendPrepared(const std::string& sql, const std::vector<Param>& params, int slot,
                      std::map<std::string, std::string>& naming);
    // Before reading an answer: polls for it a while before sleeping (see Connection.cpp).
    void Await();
    static constexpr std::chrono::microseconds kPollFor{200};
    static constexpr int kSlowInARow = 4, kRetryEvery = 16;
    static constexpr int kCarried = -2;  // the slot of Send's answer
    static constexpr int kKept = -3;     // QueueKept's
    [[noreturn]] void Lose();

    Config config_;
    std::string what_;
    const std::string* speaker_ = nullptr;
    PGconn* conn_ = nullptr;
    bool lost_ = false;
    bool pipeline_ = false;
    std::vector<Owed> owed_;
    Result carried_;
    Result kept_;
    int keptTag_ = 0;
    std::map<std::string, std::string> prepared_;  // statement text -> name
    int names_ = 0;                                // statement names given on this connection
    int slowInARow_ = 0;                           // answers in a row that came later than kPollFor
    unsigned waitsSlept_ = 0;
};

// A connection for work off the caller's thread: with the password the user gave this process
// for the server, if any, and never asking for one; null when it cannot be made.
PGconn* ConnectQuietly(const Config& config);

// The runs of consecutive keys of a table, or only its count and ends, counted on a connection
// of its own off the caller's thread, so that an open or another program's commit does not wait
// for them: until they come, a number is found by a walk of one statement, or is a label.
class RunSampler {
public:
    explicit RunSampler(Config config);
    // Cancels a counting under way.
    ~RunSampler();
    RunSampler(const RunSampler&) = delete;
    RunSampler& operator=(const RunSampler&) = delete;

    // What to count: `sql` lists each run's first and last key and length, in key order, or
    // (`countOnly`) gives the count, the first and the last key; `stamp`, when not empty, reads
    // the table's version in the same snapshot.
    struct Job {
        std::string sql;
        bool countOnly = false;
        std::string stamp;
    };
    struct Runs {
        bool counted = false;  // false: the connection or the statement failed
        bool countOnly = false;
        std::int64_t count = 0;
        std::vector<Anchor> anchors;
        std::optional<Stamp> stamp;  // the version the count was taken at
    };
    // Counts afresh, `delayMs` from now; what an earlier request found is dropped.
    void Request(int delayMs, Job job);
    // What the last request found, once it is there.
    std::optional<Runs> Take();

    // The anchors of a runs statement's result: each run's first and last key.
    static std::vector<Anchor> AnchorsOf(const PGresult* r, std::int64_t* count);
    // The anchors of a count-only statement's result (count, first key, last key).
    static std::vector<Anchor> EndsOf(const PGresult* r, std::int64_t* count);

private:
    void Work();
    Runs Count(const Job& job);
    void SetBusy(bool busy);

    const Config config_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool requested_ = false, stop_ = false, busy_ = false;
    int delayMs_ = 0;
    Job job_;
    std::optional<Runs> done_;
    PGcancel* cancel_ = nullptr;  // of the counting under way
    std::thread thread_;
};

// The table's state in one snapshot, from a stamp statement's row.
Stamp StampOf(const PGresult* r, int row);

// Other programs' notifications, as (session, payload).
using Notes = std::vector<std::pair<int, std::string>>;

// A session on the server shared by the cursors of one thread that name different tables: a till
// starts one backend, not one a table, and a window's reads of its tables share one transaction.
// Row locks are told apart by their table, and cursors of one table take sessions of their own,
// so that they refuse each other's locks as another till's. A write ends the read transaction
// open for other cursors and begins another after it, in which their reads go on.
struct Session {
    explicit Session(Config config) : conn(std::move(config), "") {}
    Connection conn;
    std::string settings;                // what it was made with
    std::set<std::string> tables;        // its cursors' tables, in capitals
    std::set<Oid> oids;                  // and as the server numbers them
    std::set<std::string> channels;      // listened to
    std::map<std::string, Notes> notes;  // received and not yet taken, by channel
    int generation = 0;          // connections made; a cursor that knew an older one lost its locks
    int readDepth = 0;           // reads open over all its cursors
    int transactionAt = 0;       // the depth of the read that began the open transaction; 0: none
    int transaction = 0;         // read transactions begun
    bool awaitingFirst = false;  // a BEGIN is out and nothing has been answered since
    // The versions table of the tables' schema, quoted, when the session's cursors read it;
    // then each read transaction reads its cursors' versions with its first statement.
    std::string versions;
    std::map<Oid, Stamp> stamps;  // as the read transaction `stampsOf` holds them
    int stampsOf = -1;
    // Sorts the notifications received so far by channel, reading without waiting.
    void Gather();
    // The versions of the open read transaction, once its first answer came; null otherwise.
    const Stamp* StampFor(Oid table);
};

class PgCursor final : public Cursor::Impl, public RowWalker {
public:
    PgCursor(Config config, std::string tableName);
    ~PgCursor() override;
    PgCursor(const PgCursor&) = delete;
    PgCursor& operator=(const PgCursor&) = delete;

    // Connects and reads what the table is; throws EDBEngineError for a table it cannot use.
    void Open();

    // The cursor's calls (Engine.h).
    const std::string& Path() const override { return path_; }
    bool ReadOnly() const override { return readOnly_; }
    const std::vector<ColumnDesc>& DescribeFields() const override { return columns_; }
    void BindColumns(std::vector<int> columns) override;
    std::int64_t RecordCount() override;
    bool RecordNumbersSettled() override;
    std::vector<Record> ReadAt(std::int64_t recno, int n) override;
    std::vector<Record> ReadBeside(const Key& key, int n, int step, std::int64_t skip) override;
    std::vector<Record> ReadEdge(bool last, int n) override;
    std::vector<Record> ReadAround(const Key& key, int before, int n, int* at) override;
    std::optional<Record> ReadRow(const Key& key) override;
    std::optional<Record> ReadRow(RowId rowid) { return ReadRow(Key{rowid, {}}); }
    std::int64_t RecordNumberOf(RowId rowid) override;
    std::optional<Record> FindByKey(int column, const Value& key) override;
    std::vector<std::optional<Record>> FindEachByKey(int column,
                                                     const std::vector<Value>& keys) override;
    std::optional<Record> FindFirstWithPrefix(int column, const std::string& prefix) override;
    bool TakeLock(RowId rowid) override;
    std::optional<Record> LockAndRead(const Key& key, bool* taken) override;
    void LockTaken(RowId rowid, const Record& row) override;
    std::vector<std::string> Context(std::vector<std::string> lines) const override {
        return session_->conn.ContextFor(name_, std::move(lines));
    }
    void Unlock(RowId rowid) override;
    RowId Insert(const std::vector<std::optional<Value>>& values) override;
    Key Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes) override;
    void Delete(const Key& key) override;
    void BeginRead() override;
    void EndRead() override;

    // What the record numbers ask of the table: the runs of keys without gaps, in one statement.
    int Compare(const Key& a, const Key& b) const override;
    std::int64_t CountAll() override;
    std::optional<Key> EdgeKey(bool last) override;
    std::optional<Key> StepFrom(const Key& from, std::int64_t d, bool back) override;
    std::int64_t CountBetween(const Key* lo, const Key* hi) override;
    std::vector<Anchor> SampleAll(std::int64_t* count) override;
    bool RequestSampling(int delayMs) override;
    bool SamplesInBackground() const override { return true; }
    bool SamplesAtOnce() const override { return true; }
    bool SampleApproximate() const override { return approximate_; }
    std::int64_t WalkStep() const override { return std::int64_t{1} << 40; }

private:
    struct Column {
        Oid type = 0;
    };
    // The session's connection, its messages naming this table.
    Connection& conn();
    // Brings the numbers up to the table's state from the other programs' commits told so far.
    void Refresh();
    void CollectNotes(Notes& into);
    // Applies what the notes say; false when nothing was applied. Only where the table keeps no
    // version: any note then puts the numbers in doubt.
    bool Apply(const Notes& notes);
    // Where it keeps one: the notes heard are kept by the version they name, and the numbering
    // moves from the version it holds to the snapshot's only along writes told and hashed as the
    // server hashed them (CatchUp); anything else puts it in doubt (Doubt), counted again.
    void Hear(const Notes& notes);
    void CatchUp();
    void Doubt();
    // The numbering was counted afresh in the open read transaction.
    void Counted();
    void ApplyTold(const Told& told);
    // The till's own write, the version it made, and what it did to the numbering.
    void OwnWrite(const std::vector<Result>& answers, std::optional<RowId> gone,
                  std::optional<RowId> added);
    // The statement reading the versions of `oids` (a row each: oid, version, chain, triggers,
    // intact).
    std::string StampStatement(const std::string& oids) const;
    // Asks the background for the runs, or for a large table's count.
    void AskForCount(int delayMs);
    // A read's BEGIN goes out with its first statement; the commits the server tells of before
    // answering it came before the transaction's snapshot, and are applied with that answer
    // (Answered). Calls that use the numbering before reading wait for the BEGIN (Barrier),
    // unless what they take from it goes with the read (`goesWithTheRead`), and is read again
    // when a commit told with the first answer moved it.
    void Barrier(bool goesWithTheRead = false);
    // Waits for the answer to the session's BEGIN, if one is out.
    void WaitForBegin();
    // Takes a session of this thread that has no cursor of this table, or a new one (`alone`).
    void Join(bool alone);
    // Reads what the table is: its number, columns, key and the user's rights.
    void About();
    void Reconnect();
    // A new connection made by another cursor of the session took this one's locks with the old.
    void Rejoin();
    void Setup();
    // Begins the read transaction of the read at depth `at`.
    void BeginTransaction(int at);
    // Ends a read, and the transaction when the read began it (rolled back after a failure).
    void EndTransaction(bool failed);
    // Other cursors' reads may be open in the session. A write, or a lock and the read of the row
    // it guards, is made outside their transaction: a write would be refused as a read's, and a
    // row read in a snapshot from before its lock could be older than another till's last post.
    // The transaction is committed first, and another begun after, in which those reads go on.
    class OutsideReads {
    public:
        explicit OutsideReads(PgCursor& cursor);
        ~OutsideReads();
        OutsideReads(const OutsideReads&) = delete;
        OutsideReads& operator=(const OutsideReads&) = delete;

    private:
        PgCursor& cursor_;
        int resumeAt_ = 0;
    };
    // Each run of consecutive keys: its first and last key and its length.
    std::string RunsStatement() const;
    // Adopts the runs counted in the background, when they came from the state being read: no
    // write of the table was made or told since they were asked for.
    void TakeRuns();
    // Runs a write, outside the session's read transaction; where the table keeps a version,
    // with the version it made read after it in its transaction (a second answer).
    std::vector<Result> Write(const std::string& sql, const std::vector<Param>& params);
    Result Run(const std::string& sql, const std::vector<Param>& params, int code = kErrRead);
    std::vector<Result> RunAll(const std::vector<Connection::Statement>& statements);
    // A statement was answered: the first of a read brings the commits told before it.
    void Answered();
    std::vector<Record> Rows(const PGresult* r) const;
    Value ValueAt(const PGresult* r, int row, int column, Oid type) const;
    std::vector<Record> ReadFrom(RowId from, const char* op, int n, std::int64_t skip = 0);
    // The condition, from parameter $p on, that a row this cursor locked is still as it was
    // read then; appends its parameters. Empty for a row not locked.
    std::string StillAsRead(RowId rowid, std::vector<Param>* params) const;
    // A write that found no row to change: gone, or changed by another user.
    [[noreturn]] void FailNotWritten(RowId rowid);
    // The row of one key.
    std::string RowStatement() const;
    // The bound column `column`'s type; throws for a column not bound.
    Oid BoundType(int column) const;
    // The first row of a find's result, numbered, or none.
    std::optional<Record> FirstFound(const PGresult* r);
    void Number(std::vector<Record>& rows, std::int64_t first, int step);
    std::int64_t NumberOf(RowId rowid);
    void RequireWritable();
    bool TryLock(RowId rowid);
    // The advisory lock's two keys: the table and the row.
    std::vector<Param> LockParams(RowId rowid) const;
    // The statement that runs `write` (an INSERT, UPDATE or DELETE of one row) and tells the
    // other programs listening what it did (`payload`, over the written key w.k), in one
    // transaction.
    std::string Notifying(const std::string& write, const std::string& payload) const;

    Config config_;
    std::shared_ptr<Session> session_;
    bool listening_ = false;    // the session listens for the table's channel
    int generation_ = 0;        // the session's connection this cursor's locks were taken on
    int notedIn_ = -1;          // the read transaction in which the notes were last taken
    std::string tableName_;     // as asked for: the file name
    std::string name_;          // without its extension, as messages and the session name it
    const std::string member_;  // the name as the session holds it, in capitals
    std::string path_;          // what messages name
    std::string table_;         // quoted, with its schema
    std::string channel_;       // the notification channel of the table
    Oid tableOid_ = 0;
    bool readOnly_ = false;
    std::vector<ColumnDesc> columns_;
    std::vector<Column> types_;
    std::vector<int> bound_;
    int keyColumn_ = -1;
    std::string keyExpr_;     // quoted key column
    std::string selectList_;  // the key, then the bound columns
    std::optional<RecordNumbers> numbering_;
    int readDepth_ = 0;
    Notes lateNotes_;  // told during a walk or before an unanswered BEGIN, not yet applied
    int builds_ = 0;   // times the numbering was counted afresh
    int walking_ = 0;  // walks of the numbering under way
    std::unique_ptr<RunSampler> sampler_;
    std::int64_t changes_ = 0;     // writes of the table made or told
    std::int64_t sampledAt_ = -1;  // changes_ when the runs were asked for
    bool versioned_ = false;       // the table keeps a version (its triggers and prodaja_versions)
    bool approximate_ = false;     // the last SampleAll estimated the count
    std::optional<std::int64_t> guess_;  // a count to start from instead of the server's estimate
    std::optional<Stamp> held_;          // the version the numbering is exact for; none: in doubt
    std::map<std::int64_t, std::vector<Told>> told_;  // writes told or made, by version
    std::optional<RunSampler::Runs> laterRuns_;       // counted in a state not yet read
    bool countAsked_ = false;  // a count (or the runs) asked of the background, not yet taken
    std::chrono::steady_clock::time_point countedAt_;                   // the last count taken
    std::optional<std::chrono::steady_clock::time_point> behindSince_;  // a note awaited
    std::int64_t adopted_ = 0;  // runs counted in the background and taken

    // A walk of the numbering over the table: notes told meanwhile wait until it returns.
    struct Walking {
        int& depth;
        explicit Walking(PgCursor& c) : depth(c.walking_) { ++depth; }
        ~Walking() { --depth; }
        Walking(const Walking&) = delete;
        Walking& operator=(const Walking&) = delete;
    };
    std::set<RowId> locks_;
    // The rows as read when they were locked, and which locks a lost connection took away.
    std::map<RowId, std::vector<Value>> lockedAs_;
    std::set<RowId> locksLost_;
};

std::unique_ptr<Cursor::Impl> Open(const Config& config, const std::string& fileName);

}  // namespace engine::postgresql
