// SPDX-License-Identifier: GPL-3.0-or-later
#include "SqlFile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

SqlFile::SqlFile(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
}

SqlFile::~SqlFile() {
    sqlite3_close(db_);
}

void SqlFile::Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
        sqlite3_free(error);
    }
}

std::vector<std::string> SqlFile::Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The byte count is asked for after the conversion to text, so it fits that text and keeps
        // embedded zero bytes.
        out.push_back(p ? std::string(p, sqlite3_column_bytes(stmt, 0)) : "<null>");
    }
    if (rc != SQLITE_DONE)
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
}

std::string SqlFile::Text(const std::string& sql) {
    auto column = Column(sql);
    return column.empty() ? "<none>" : column[0];
}

std::int64_t SqlFile::Int(const std::string& sql) {
    return std::strtoll(Text(sql).c_str(), nullptr, 10);
}

}  // namespace testsupport
