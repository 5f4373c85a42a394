// SPDX-License-Identifier: GPL-3.0-or-later
// Where the engine's tests keep a table: a table file in a temporary folder, or a table on the
// PostgreSQL server that ./test.sh starts, named by a tables.conf in the folder. The same calls
// must give the same rows, numbers, locks and refusals over either, so the tests of the engine's
// promises take the store as a parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Engine.h"
#include "TempDir.h"

namespace teststores {

enum class Kind { File, Server };

// "File" or "Server", for test names.
const char* KindName(Kind kind);
inline void PrintTo(Kind kind, std::ostream* os) {
    *os << KindName(kind);
}

// One table, made empty, and another program writing to it. The statements a test runs must suit
// both SQLite and PostgreSQL: identifiers in double quotes where their case matters.
class Store {
public:
    // Makes the table `fileName` holds ("kupci.db": table kupci) with `fileCreate` in a table
    // file, or with `serverCreate` in a fresh database of its own, where the table also gets the
    // statement trigger that tells the tills of every other program's write.
    static std::unique_ptr<Store> Make(Kind kind, const std::string& fileName,
                                       const std::string& fileCreate,
                                       const std::string& serverCreate);
    virtual ~Store() = default;

    virtual Kind WhichKind() const = 0;
    // Statements run as another program, outside the engine.
    virtual void Exec(const std::string& sql) = 0;
    virtual std::vector<std::string> Column(const std::string& sql) = 0;
    // The first column of the first row as text: "<none>" without a row, "<null>" for null.
    virtual std::string Text(const std::string& sql) = 0;
    std::int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

    // What the engine's messages name the table by, and the line that names it.
    virtual std::string Where() const = 0;
    virtual std::string NamedLine() const = 0;

    // The server ends a killed process's session, and with it its locks, once it notices the
    // connection closed: waits (a while at most) until no session holds a lock on row `rowid`.
    // A table file's locks go with the process at once.
    virtual void AwaitRowFreed(engine::RowId rowid) { (void)rowid; }

    const std::string& Folder() const { return dir_.Path(); }
    const std::string& FileName() const { return fileName_; }
    // A cursor over the table, as the program opens it, with `columns` bound.
    std::unique_ptr<engine::Cursor> Open(const std::vector<int>& columns) const;

protected:
    explicit Store(std::string fileName) : fileName_(std::move(fileName)) {}

    testsupport::TempDir dir_;
    std::string fileName_;
};

}  // namespace teststores
