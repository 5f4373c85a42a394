// SPDX-License-Identifier: GPL-3.0-or-later
// A test's own SQLite connection to a table file, outside the engine, for making fixture files
// and reading back what a file holds. Failures fail the running GoogleTest test.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class SqlFile {
public:
    // Opens `path`, creating the file when missing.
    explicit SqlFile(const std::string& path);
    ~SqlFile();
    SqlFile(const SqlFile&) = delete;
    SqlFile& operator=(const SqlFile&) = delete;

    // Runs statements that return nothing; a failure fails the test with SQLite's message.
    void Exec(const std::string& sql);
    // The first column of the first row as text: "<none>" without a row, "<null>" for null.
    std::string Text(const std::string& sql);
    std::int64_t Int(const std::string& sql);
    // The first column of every row, as text.
    std::vector<std::string> Column(const std::string& sql);
    sqlite3* Handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace testsupport
