#include "ToolSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tools {

Connection::Connection(const std::string& path, int flags) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        Fail("cannot open");
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

void Connection::Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("cannot write");
}

sqlite3_stmt* Connection::Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        Fail("cannot read");
    return stmt;
}

void Connection::Insert(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        Fail("cannot write");
}

void Connection::Fail(const char* what) const {
    throw Failure{path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory")};
}

Progress::Progress(const std::string& label, std::int64_t total, std::int64_t worthShowing)
    : label_(label), total_(total), shown_(total >= worthShowing && ::isatty(STDERR_FILENO)) {}

void Progress::Update(std::int64_t done) {
    if (!shown_ || total_ <= 0)
        return;
    int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == last_)
        return;
    last_ = percent;
    std::string bar(static_cast<size_t>(percent * 40 / 100), '#');
    std::fprintf(stderr, "\r%-12s [%-40s] %3d%%", label_.c_str(), bar.c_str(), percent);
    if (percent == 100)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::string QuoteName(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + '"';
}

}  // namespace tools
