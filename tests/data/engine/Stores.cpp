// SPDX-License-Identifier: GPL-3.0-or-later
#include "Stores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "PgServer.h"
#include "SqlFile.h"

namespace teststores {

namespace {

// Puts one set of calls over two homes for a test table, an SQLite file or a PostgreSQL database.
// Store::Make picks the class, whose constructor creates the table; after that Exec, Column and
// Text go to the store's own connection, while Open goes through the engine. Both share the base's
// temporary folder: the file store keeps its table there, the server store a tables.conf that
// leads the engine to the server.
std::string TableOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find_last_of('.'));
}

class FileStore final : public Store {
public:
    // The order of construction matters: the base makes dir_ first, then path_ is built from it,
    // then sql_ opens path_. Keep path_ declared above sql_.
    FileStore(const std::string& fileName, const std::string& create)
        : Store(fileName), path_(dir_.File(fileName)), sql_(path_) {
        sql_.Exec(create);
    }
    Kind WhichKind() const override { return Kind::File; }
    void Exec(const std::string& sql) override { sql_.Exec(sql); }
    std::vector<std::string> Column(const std::string& sql) override { return sql_.Column(sql); }
    std::string Text(const std::string& sql) override { return sql_.Text(sql); }
    std::string Where() const override { return path_; }
    std::string NamedLine() const override { return "File: " + path_; }

private:
    std::string path_;
    testsupport::SqlFile sql_;
};

// The table as prodaja-tables makes it on a server: with the trigger that tells the tills of
// every other program's write.
class ServerStore final : public Store {
public:
    ServerStore(const std::string& fileName, const std::string& create) : Store(fileName) {
        const std::string table = "\"" + TableOf(fileName) + "\"";
        db_.Exec(create + ";" + testpg::NotifyTrigger(table));
        // The unnamed stream is closed at the end of this statement, so the whole line is on disk
        // before a test can call Open.
        std::ofstream(dir_.File("tables.conf")) << "server = " << db_.ConnInfo() << "\n";
    }
    Kind WhichKind() const override { return Kind::Server; }
    void Exec(const std::string& sql) override { EXPECT_TRUE(db_.Exec(sql)) << sql; }
    std::vector<std::string> Column(const std::string& sql) override { return db_.Column(sql); }
    std::string Text(const std::string& sql) override { return db_.Text(sql); }
    std::string Where() const override {
        return TableOf(fileName_) + " (" + dir_.File("tables.conf") + ")";
    }
    std::string NamedLine() const override { return "Server table: " + Where(); }
    void AwaitRowFreed(engine::RowId rowid) override {
        const std::string held =
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objid = " +
            std::to_string(rowid);
        // Up to 1000 tries 10 ms apart, so about 10 seconds. Running out of tries reports nothing;
        // the caller's next step meets the lock.
        for (int i = 0; i < 1000 && db_.Text(held) != "0"; ++i) ::usleep(10000);
    }

private:
    testpg::Database db_;
};

}  // namespace

const char* KindName(Kind kind) {
    return kind == Kind::File ? "File" : "Server";
}

std::unique_ptr<Store> Store::Make(Kind kind, const std::string& fileName,
                                   const std::string& fileCreate, const std::string& serverCreate) {
    if (kind == Kind::File)
        return std::make_unique<FileStore>(fileName, fileCreate);
    return std::make_unique<ServerStore>(fileName, serverCreate);
}

std::unique_ptr<engine::Cursor> Store::Open(const std::vector<int>& columns) const {
    engine::Database db(Folder());
    auto cursor = engine::Cursor::Open(db, fileName_);
    cursor->BindColumns(columns);
    return cursor;
}

}  // namespace teststores
