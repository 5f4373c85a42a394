// What the commands of prodaja-tables share: the refusal they raise, an SQLite connection that
// fails in the tool's words, and a progress bar for long runs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tools {

// A refusal of the tool: printed on standard error, exit status 1.
struct Failure {
    std::string message;
};

// An SQLite connection that fails with the file's name and SQLite's words. Opened with the same
// defensive settings as the engine's, since a table file is outside input.
class Connection {
public:
    // Throws Failure when the file cannot be opened with `flags` (SQLITE_OPEN_*).
    Connection(const std::string& path, int flags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Handle() const { return db_; }
    // Runs statements that return no rows; throws Failure "PATH: cannot write: ...".
    void Exec(const std::string& sql);
    // A prepared statement the caller finalizes; throws Failure "PATH: cannot read: ...".
    sqlite3_stmt* Prepare(const std::string& sql);
    // Steps an insert whose values are bound, and resets it for the next row.
    void Insert(sqlite3_stmt* stmt);
    [[noreturn]] void Fail(const char* what) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

// A bar on standard error while a long run goes on; only when it is a terminal and the run is
// large enough for one to be worth showing.
class Progress {
public:
    // `total` units of work (rows, bytes), of which at least `worthShowing` make a bar appear.
    Progress(const std::string& label, std::int64_t total, std::int64_t worthShowing);
    // `done` of the total are done; the bar ends its line once all are.
    void Update(std::int64_t done);

private:
    std::string label_;
    std::int64_t total_;
    bool shown_;
    int last_ = -1;
};

// `name` quoted as an SQL identifier.
std::string QuoteName(const std::string& name);

}  // namespace tools
