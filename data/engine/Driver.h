// SPDX-License-Identifier: GPL-3.0-or-later
// What a driver implements behind the engine's contract (Engine.h): one open table. Private to
// the engine; Cursor checks its callers' side of the contract and hands every call on.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine.h"

namespace engine {

struct Config;

struct Cursor::Impl {
    virtual ~Impl() = default;
    virtual const std::string& Path() const = 0;
    virtual bool ReadOnly() const = 0;
    virtual const std::vector<ColumnDesc>& DescribeFields() const = 0;
    virtual void BindColumns(std::vector<int> columns) = 0;
    virtual std::int64_t RecordCount() = 0;
    virtual bool RecordNumbersSettled() = 0;
    virtual std::vector<Record> ReadAt(std::int64_t recno, int n) = 0;
    // ReadNext (step 1) and ReadPrior (step -1), `skip` rows passed over first; ReadFrom is
    // step 0: from the row itself on.
    virtual std::vector<Record> ReadBeside(const Key& key, int n, int step, std::int64_t skip) = 0;
    virtual std::vector<Record> ReadEdge(bool last, int n) = 0;
    // Cursor::ReadAround, `before` already below n, and more before the key when fewer follow
    // (Cursor adds those after when fewer come before), in one read where the driver can.
    virtual std::vector<Record> ReadAround(const Key& key, int before, int n, int* at) = 0;
    // The row with `key` (a key without ordering values: the row that has its id now).
    virtual std::optional<Record> ReadRow(const Key& key) = 0;
    virtual std::int64_t RecordNumberOf(RowId rowid) = 0;
    virtual std::optional<Record> FindByKey(int column, const Value& key) = 0;
    // One FindByKey for each key unless the driver can ask for them at once; a key asked for
    // again (the rows a grid shows often share a customer) is read once.
    virtual std::vector<std::optional<Record>> FindEachByKey(int column,
                                                             const std::vector<Value>& keys) {
        std::vector<std::optional<Record>> out;
        out.reserve(keys.size());
        for (auto key = keys.begin(); key != keys.end(); ++key) {
            auto same = std::find(keys.begin(), key, *key);
            out.push_back(same != key ? out[static_cast<size_t>(same - keys.begin())]
                                      : FindByKey(column, *key));
        }
        return out;
    }
    virtual std::optional<Record> FindFirstWithPrefix(int column, const std::string& prefix) = 0;
    // Locks the row against every other cursor unless this one holds it already; true when the
    // lock was taken now. Throws kErrRecordLocked when another cursor holds it, and the refusals
    // of a write (read-only, inside a read scope).
    virtual bool TakeLock(RowId rowid) = 0;
    // The row `rowid` was just locked and read as `row` (LockForEdit).
    virtual void LockTaken(RowId, const Record&) {}
    // TakeLock (its answer in `taken`), then the row as it is once locked; none when it is gone
    // or has another key. A driver may ask for both at once.
    virtual std::optional<Record> LockAndRead(const Key& key, bool* taken) {
        *taken = TakeLock(key.rowid);
        try {
            return ReadRow(key);
        } catch (...) {
            if (*taken)
                Unlock(key.rowid);
            throw;
        }
    }
    virtual void Unlock(RowId rowid) = 0;
    // `lines` with the line naming the table (its file, or its server), for every message.
    virtual std::vector<std::string> Context(std::vector<std::string> lines) const = 0;
    virtual RowId Insert(const std::vector<std::optional<Value>>& values) = 0;
    virtual Key Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes) = 0;
    virtual void Delete(const Key& key) = 0;
    // A ReadScope's start and end; nested scopes share the outer one.
    virtual void BeginRead() = 0;
    virtual void EndRead() = 0;
};

[[noreturn]] void Fail(int code, std::vector<std::string> lines);
// A write that found no row to change: another user deleted it, or changed it since it was read
// (`stillThere`). In the words every driver uses.
[[noreturn]] void FailNotWritten(const Cursor::Impl& cursor, bool stillThere);
std::string Upper(std::string s);
std::string Trim(const std::string& s);
// `name` as an SQL identifier in double quotes: names read from a file or a server are always
// quoted, so a name can never change what a statement does.
std::string Quote(const std::string& name);
// What to do about a new key another row has, naming its column (empty when unknown).
std::string KeyTakenAdvice(const std::string& column);
// What to do when a new row left without a key would get one past 2147483647, the largest a key
// column holds, naming the column.
std::string NoKeyLeftAdvice(const std::string& column);

// The password the user types for `prompt` through the program's prompt; none when the user
// cancels or no prompt is installed.
std::optional<std::string> AskPassword(const std::string& prompt);

// The process's counters (CountersNow), kept by the drivers on the thread of the calls.
Counters& DriverCounters();
// Background samplings asked for or running (SamplingsPending), from any thread.
std::atomic<int>& PendingSamplings();

namespace postgresql {
std::unique_ptr<Cursor::Impl> Open(const Config& config, const std::string& fileName);
}  // namespace postgresql

namespace sqlite {
void Start();
std::unique_ptr<Cursor::Impl> Open(Database& db, const std::string& fileName);
}  // namespace sqlite

}  // namespace engine
