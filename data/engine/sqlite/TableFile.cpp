// SPDX-License-Identifier: GPL-3.0-or-later
// Making, filling and checking whole table files over SQLite 3.
#include "TableFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SqliteCursor.h"

namespace engine {

namespace {

using sqlite::BaseName;
using sqlite::ChangeLogSchema;
using sqlite::Damaged;
using sqlite::IsChangeLogName;
using sqlite::MakeDefensive;

std::string Stem(const std::string& path) {
    return sqlite::StripExtension(BaseName(path));
}

std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> InFile(std::vector<std::string> lines, const std::string& path) {
    lines.push_back("File: " + path);
    return lines;
}

// `detail` is SQLite's message, taken before a rollback replaces it.
[[noreturn]] void FailSql(int code, const std::string& general, int rc, const std::string& detail,
                          const std::string& path) {
    // The low byte is the plain code whatever the detail above it: SQLITE_BUSY_SNAPSHOT, 517,
    // becomes SQLITE_BUSY, 5. The branches below change different things: damage replaces the text
    // and SQLite's message, a full disk or a busy table replaces the general text, and read-only
    // replaces the error code.
    const int primary = rc & 0xFF;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        Fail(code, InFile(Damaged(path, primary), path));
    std::string text = general;
    if (primary == SQLITE_FULL)
        text = "The disk is full or the file has reached its size limit.";
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        text = "The table is in use by another user; try again.";
    if (primary == SQLITE_READONLY)
        code = kErrReadOnly;
    Fail(code, InFile({text, detail}, path));
}

std::string Message(sqlite3* db, int rc) {
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// The declared type that Cursor::DescribeFields reads back as `column`'s type, or "" for a type
// a file cannot hold.
std::string DeclaredType(const NewColumn& column) {
    switch (column.type) {
        case FieldType::String:
            return "VARCHAR(" + std::to_string(column.size) + ")";
        case FieldType::FixedChar:
            return "CHAR(" + std::to_string(column.size) + ")";
        case FieldType::SmallInt:
            return "SMALLINT";
        case FieldType::Integer:
        // SQLite allows AUTOINCREMENT, and makes a key the row id, for a column declared exactly
        // INTEGER; SMALLINT or BIGINT would not do. CreateStatement and ChangeLogFor rely on this.
        case FieldType::AutoInc:
            return "INTEGER";
        case FieldType::Word:
            return "WORD";
        case FieldType::Largeint:
            return "BIGINT";
        case FieldType::Boolean:
            return "BOOLEAN";
        case FieldType::Float:
            return "REAL";
        case FieldType::Currency:
            return "MONEY";
        case FieldType::BCD:
            return "NUMERIC";
        case FieldType::Date:
            return "DATE";
        case FieldType::Time:
            return "TIME";
        case FieldType::DateTime:
            return "DATETIME";
        case FieldType::Guid:
            return "GUID";
        case FieldType::Memo:
            return "MEMO";
        case FieldType::Blob:
            return "BLOB";
        case FieldType::Unknown:
        case FieldType::Bytes:
        case FieldType::VarBytes:
            break;
    }
    return {};
}

// The statement that makes the table, or the reason it cannot be made.
std::string CreateStatement(const std::string& table, const std::vector<NewColumn>& columns,
                            std::string* problem) {
    if (table.empty())
        *problem = "The table has no name.";
    if (columns.empty())
        *problem = "The table has no columns.";
    // `problem` must come in empty, as the loop runs only while it is. When it is set on return,
    // the statement is not to be run. An AutoInc key IDKupca and a String Ime of size 30 give
    // CREATE TABLE "kupci" ("IDKupca" INTEGER PRIMARY KEY AUTOINCREMENT, "Ime" VARCHAR(30)).
    std::string sql = "CREATE TABLE " + Quote(table) + " (";
    int keys = 0;
    for (size_t i = 0; i < columns.size() && problem->empty(); ++i) {
        const NewColumn& c = columns[i];
        const std::string type = DeclaredType(c);
        // SQLite's column names ignore case, so Ime and IME clash.
        for (size_t j = 0; j < i; ++j)
            if (::strcasecmp(columns[j].name.c_str(), c.name.c_str()) == 0)
                *problem = "The column " + c.name + " is named twice.";
        // The tests stop at the first that holds, so a key is counted only once its column has
        // passed the others. A second column marked as key is refused: a key of several columns
        // cannot be made here.
        if (c.name.empty())
            *problem = "A column has no name.";
        else if (type.empty())
            *problem = "The column " + c.name +
                       " is of a type a table file cannot hold: " + FieldTypeName(c.type) + ".";
        else if ((c.type == FieldType::String || c.type == FieldType::FixedChar) && c.size <= 0)
            *problem = "The column " + c.name + " holds text but is given no size.";
        else if (c.type == FieldType::AutoInc && !c.key)
            *problem = "The column " + c.name + " counts up by itself but is not the key.";
        else if (c.key && ++keys > 1)
            *problem = "The table is given more than one key; it can have one.";
        sql += (i ? ", " : "") + Quote(c.name) + " " + type;
        if (c.key)
            sql += c.type == FieldType::AutoInc ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    }
    return sql + ")";
}

// The change log for a new table: its rows are addressed by the key where SQLite makes the key
// the row id (INTEGER PRIMARY KEY), else by the row id, and ordered by the key where there is one
// that is not the row id.
std::vector<std::string> ChangeLogFor(const std::string& table,
                                      const std::vector<NewColumn>& columns) {
    std::string rowidExpr, keyExpr;
    // CreateStatement lets one key through, so at most one of the two is set. An Integer or
    // AutoInc key fills rowidExpr. A Largeint key is declared BIGINT, so it fills keyExpr and the
    // row id goes by its alias.
    for (const NewColumn& c : columns)
        if (c.key)
            (DeclaredType(c) == "INTEGER" ? rowidExpr : keyExpr) = Quote(c.name);
    if (rowidExpr.empty()) {
        std::vector<std::string> names;
        for (const NewColumn& c : columns) names.push_back(c.name);
        rowidExpr = sqlite::RowidAlias(names);
    }
    if (rowidExpr.empty())
        return {};  // the table cannot be used anyway
    return ChangeLogSchema(Quote(table), rowidExpr, keyExpr);
}

// Which column a refused key names: SQLite's "UNIQUE constraint failed: kupci.IDKupca" (the
// first of several), or "" for a unique index over an expression.
std::string TakenColumn(const std::string& sqliteMessage, const std::string& table) {
    const std::string unique = "UNIQUE constraint failed: ";
    if (sqliteMessage.rfind(unique, 0) != 0)
        return {};
    std::string column = sqliteMessage.substr(unique.size());
    column = column.substr(0, column.find(", "));
    if (column.rfind("index ", 0) == 0)
        return {};
    // The known table name is tried first because it may hold a dot: with table a.b, "a.b.Ime"
    // gives Ime, where cutting at the first dot would give b.Ime. The first dot serves when the
    // message does not begin with the name as held here.
    if (column.rfind(table + ".", 0) == 0)
        return column.substr(table.size() + 1);
    auto dot = column.find('.');
    return dot == std::string::npos ? column : column.substr(dot + 1);
}

void SyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// The state behind a RowWriter. CreateFile or Append fills it and opens the transaction, Add runs
// `insert` once for each row, and Finish commits. `finished` and `refused` both end the writing:
// after either, RequireOpen turns Add and Finish away.
struct RowWriter::Impl {
    std::string path;
    std::string table;  // as named in the file, unquoted
    // How many values Add demands in a row.
    size_t columns = 0;
    bool created = false;  // made by CreateFile: removed unless finished
    bool finished = false;
    bool refused = false;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::vector<std::string> changeLog;  // made with the file, once its rows are in

    // Also clears up when CreateFile or Append is left halfway, as both hold the Impl by
    // unique_ptr from before the open. The statement goes before its connection. Rows appended but
    // not finished are rolled back, autocommit being 0 while a transaction is open. A created file
    // is deleted after the close unless `finished` is set. Null pointers are harmless to finalize
    // and close.
    ~Impl() {
        sqlite3_finalize(insert);
        if (db && !created && sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        if (created && !finished) {
            ::unlink(path.c_str());
            ::unlink((path + "-journal").c_str());
        }
    }

    void Exec(const char* sql, int code, const char* general) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            FailSql(code, general, rc, Message(db, rc), path);
    }

    void Prepare(const std::string& sql, int code, const char* general) {
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
        if (rc != SQLITE_OK)
            FailSql(code, general, rc, Message(db, rc), path);
    }

    // The table a file holds, chosen as Cursor::Open chooses it: the only one, or the one named
    // as the file is without its extension.
    std::string ChooseTable() {
        sqlite3_stmt* s = nullptr;
        std::vector<std::string> tables;
        int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1,
                                    &s, nullptr);
        // `rc` carries both kinds of failure: a failed prepare skips the loop, and a step that
        // gives anything but SQLITE_ROW ends it. Setting it back to SQLITE_OK lets the next round
        // start, so after the loop SQLITE_DONE alone means that all names were read.
        while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            // SQLite's own tables, such as sqlite_sequence, and the change log stand beside the
            // user's table and must not make it look like one of several.
            if (name && std::strncmp(name, "sqlite_", 7) != 0 && !IsChangeLogName(name))
                tables.emplace_back(name);
            rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            FailSql(kErrNotATable, "The table file could not be opened.", rc, Message(db, rc),
                    path);
        // A single table is taken whatever its name. With more, the file kupci.db needs a table
        // kupci, in any case of letters.
        if (tables.size() == 1)
            return tables[0];
        const std::string base = Stem(path);
        for (const auto& t : tables)
            if (::strcasecmp(t.c_str(), base.c_str()) == 0)
                return t;
        if (tables.empty())
            Fail(kErrNotATable, InFile({"The table file holds no table."}, path));
        Fail(kErrNotATable,
             InFile({"The table file holds several tables and none is named " + base + "."}, path));
    }

    // The table's columns that can be written, in file order.
    std::vector<std::string> ColumnsOf(const std::string& chosen) {
        sqlite3_stmt* s = nullptr;
        std::vector<std::string> names;
        // Generated columns have a `hidden` value other than 0, and an INSERT may not name them.
        // The table name is bound as a value, which needs no quoting.
        int rc = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0",
                                    -1, &s, nullptr);
        if (rc == SQLITE_OK)
            sqlite3_bind_text(s, 1, chosen.c_str(), -1, SQLITE_TRANSIENT);
        while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            names.emplace_back(name ? name : "");
            rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            FailSql(kErrNotATable, "The table file could not be opened.", rc, Message(db, rc),
                    path);
        return names;
    }

    [[noreturn]] void Refuse(int rc) {
        const std::string message = sqlite3_errmsg(db);
        // Set before the failure is reported. Once an append is rolled back no transaction is
        // open, so a further row would be committed by itself if Add let it in.
        refused = true;
        // A file made without a journal cannot roll back; it is removed whole instead.
        if (!created)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        const int primary = rc & 0xFF;
        // These are extended codes, so the whole of `rc` is compared. A null in a NOT NULL column
        // gives 1299, which matches none of them and is caught below by its low byte, 19.
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE ||
            rc == SQLITE_CONSTRAINT_ROWID) {
            const std::string column = TakenColumn(message, table);
            std::vector<std::string> lines = {"Key violation.",
                                              "Another row already has this " +
                                                  (column.empty() ? std::string("key") : column) +
                                                  ": give the row a value no other row has."};
            if (!column.empty())
                lines.push_back("Column: " + column);
            Fail(kErrKeyViolation, InFile(lines, path));
        }
        if (primary == SQLITE_CONSTRAINT)
            Fail(kErrWrite, InFile({"The row breaks a rule of the table.", message}, path));
        if (primary == SQLITE_MISMATCH)
            Fail(kErrWrite, InFile({"A value does not suit its column.", message}, path));
        FailSql(kErrWrite, "The table file could not be written.", rc, message, path);
    }

    void RequireOpen() const {
        if (refused)
            Fail(kErrWrite, InFile({"No row can be added: a row was refused, and every row added "
                                    "before it was undone."},
                                   path));
        if (finished)
            Fail(kErrWrite, InFile({"The rows are written already; no more can be added."}, path));
    }
};

RowWriter::RowWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowWriter::~RowWriter() = default;

const std::string& RowWriter::Path() const {
    return impl_->path;
}

// Makes the empty file, opens it with SQLite, then creates the table and prepares the insert in a
// transaction that stays open until Finish. Columns that cannot make a table are refused before
// anything touches the disk.
std::unique_ptr<RowWriter> RowWriter::CreateFile(const std::string& path, const std::string& table,
                                                 const std::vector<NewColumn>& columns) {
    std::string problem;
    const std::string create = CreateStatement(table, columns, &problem);
    if (!problem.empty())
        Fail(kErrWrite, InFile({"The table file cannot be made.", problem}, path));
    // O_EXCL: a file that appeared meanwhile, or a link at the path, is never written through.
    // Made as shared as any file the user makes, for the folder's other users.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST)
            Fail(kErrWrite,
                 InFile({"The table file already exists; a new one is never made over it."}, path));
        Fail(kErrWrite, InFile({"The table file cannot be made.", std::strerror(error)}, path));
    }
    ::close(fd);

    auto impl = std::make_unique<Impl>();
    Impl& m = *impl;
    m.path = path;
    m.table = table;
    m.columns = columns.size();
    // Set only now that O_EXCL has shown the file to be new, because the destructor deletes a
    // created file; one that was there before must not come to that.
    m.created = true;
    // SQLITE_OPEN_CREATE is left out: the file was just made, and SQLite takes an empty file as an
    // empty database. With SQLITE_OPEN_NOMUTEX SQLite does not guard the connection, so two
    // threads must not use one writer at once.
    int rc = sqlite3_open_v2(path.c_str(), &m.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
        FailSql(kErrWrite, "The table file cannot be made.", rc, Message(m.db, rc), path);
    MakeDefensive(m.db);
    // Nobody else has the file yet, and a failure removes it whole: no journal, no syncs.
    m.Exec("PRAGMA journal_mode=OFF", kErrWrite, "The table file cannot be made.");
    // Comes before BEGIN because SQLite refuses to change this setting inside a transaction.
    // Finish calls SyncPath to make up for it.
    m.Exec("PRAGMA synchronous=OFF", kErrWrite, "The table file cannot be made.");
    m.Exec("BEGIN", kErrWrite, "The table file cannot be made.");
    m.Exec(create.c_str(), kErrWrite, "The table file cannot be made.");
    m.changeLog = ChangeLogFor(table, columns);
    // For columns Sifra and Ime, `params` becomes ?1, ?2, so Add binds the value at position i to
    // parameter i + 1.
    std::string names, params;
    for (size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + Quote(columns[i].name);
        params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    m.Prepare("INSERT INTO " + Quote(table) + " (" + names + ") VALUES (" + params + ")", kErrWrite,
              "The table file cannot be made.");
    return std::unique_ptr<RowWriter>(new RowWriter(std::move(impl)));
}

// Opens a table file that exists and holds its write lock from BEGIN IMMEDIATE until Finish or the
// destructor. Table columns that are not in `columns` get their defaults.
std::unique_ptr<RowWriter> RowWriter::Append(const std::string& path,
                                             const std::vector<std::string>& columns) {
    auto impl = std::make_unique<Impl>();
    Impl& m = *impl;
    m.path = path;
    m.columns = columns.size();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        Fail(kErrNoSuchTable, InFile({"Table does not exist.", std::strerror(errno)}, path));
    if (!S_ISREG(st.st_mode))
        Fail(kErrNotATable, InFile({"The table file is not a regular file."}, path));
    sqlite::RefuseSpecialFilesBeside(path);
    // As Cursor::Open has it: a file nobody may write is read-only for root too.
    if ((st.st_mode & 0222) == 0)
        Fail(kErrReadOnly, InFile({"The table is read-only and cannot be changed."}, path));
    int rc = sqlite3_open_v2(path.c_str(), &m.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
        FailSql(kErrNotATable, "The table file could not be opened.", rc, Message(m.db, rc), path);
    // SQLite falls back to reading a file it may not write.
    if (sqlite3_db_readonly(m.db, "main") == 1)
        Fail(kErrReadOnly, InFile({"The table is read-only and cannot be changed."}, path));
    MakeDefensive(m.db);
    m.Exec("PRAGMA cell_size_check=ON", kErrNotATable, "The table file could not be opened.");
    // Durable as the engine's own writes: synced, the folder's entry for the journal included.
    m.Exec("PRAGMA synchronous=EXTRA", kErrNotATable, "The table file could not be opened.");
    // The write lock at once: no other writer slips in between the rows.
    m.Exec("BEGIN IMMEDIATE", kErrWrite, "The table file could not be written.");
    // Read under the write lock, so no other connection can change the table's shape between this
    // look and the inserts.
    m.table = m.ChooseTable();
    const std::vector<std::string> existing = m.ColumnsOf(m.table);
    std::string names, params;
    for (size_t i = 0; i < columns.size(); ++i) {
        bool known = false;
        // The match is exact, case included: ime does not find Ime. A generated column counts as
        // unknown too, as ColumnsOf leaves it out.
        for (const auto& name : existing) known = known || name == columns[i];
        if (!known)
            Fail(kErrWrite, InFile({"A column that the table does not have was to be written.",
                                    "Column: " + columns[i]},
                                   path));
        names += (i ? ", " : "") + Quote(columns[i]);
        params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    // An empty list of columns cannot be written as () in SQL. With DEFAULT VALUES, Add then takes
    // an empty row and stores the defaults.
    m.Prepare(columns.empty()
                  ? "INSERT INTO " + Quote(m.table) + " DEFAULT VALUES"
                  : "INSERT INTO " + Quote(m.table) + " (" + names + ") VALUES (" + params + ")",
              kErrNotATable, "The table file could not be opened.");
    return std::unique_ptr<RowWriter>(new RowWriter(std::move(impl)));
}

void RowWriter::Add(const std::vector<Value>& values) {
    Impl& m = *impl_;
    m.RequireOpen();
    // This refusal comes before anything is bound and leaves `refused` unset, so the writer can go
    // on with a row of the right length.
    if (values.size() != m.columns)
        Fail(kErrWrite,
             InFile({"A row of " + std::to_string(values.size()) + " values was given for " +
                     std::to_string(m.columns) + " columns; nothing was written."},
                    m.path));
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        const int index = static_cast<int>(i) + 1;
        switch (v.kind) {
            case Value::Kind::Null:
                sqlite3_bind_null(m.insert, index);
                break;
            case Value::Kind::Integer:
                sqlite3_bind_int64(m.insert, index, v.integer);
                break;
            case Value::Kind::Real:
                sqlite3_bind_double(m.insert, index, v.real);
                break;
            case Value::Kind::Text:
                sqlite3_bind_text(m.insert, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                  SQLITE_TRANSIENT);
                break;
            case Value::Kind::Blob:
                sqlite3_bind_blob(m.insert, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                  SQLITE_TRANSIENT);
                break;
        }
    }
    // The result is kept, then the statement is reset whether or not the row went in: SQLite
    // refuses to bind to a statement that is still running, and Refuse may roll back next.
    // Clearing the bindings lets go of the copied text and blobs.
    int rc = sqlite3_step(m.insert);
    sqlite3_reset(m.insert);
    sqlite3_clear_bindings(m.insert);
    if (rc != SQLITE_DONE)
        m.Refuse(rc);
}

// To be called once all rows are in; without it the destructor undoes the work. A second call is
// refused by RequireOpen.
void RowWriter::Finish() {
    Impl& m = *impl_;
    m.RequireOpen();
    // sqlite3_close will not close a connection that still has a statement, and the null keeps the
    // destructor from finalizing it twice.
    sqlite3_finalize(m.insert);
    m.insert = nullptr;
    for (const std::string& sql : m.changeLog)
        m.Exec(sql.c_str(), kErrWrite, "The table file cannot be made.");
    // Not through Exec, because a COMMIT that fails, on a lock for instance, can leave the
    // transaction open; an append is then rolled back here.
    int rc = sqlite3_exec(m.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(m.db);
        m.refused = true;
        if (!m.created)
            sqlite3_exec(m.db, "ROLLBACK", nullptr, nullptr, nullptr);
        FailSql(kErrWrite, "The table file could not be written.", rc, message, m.path);
    }
    if (m.created) {
        // Unlike sqlite3_close_v2, this reports a connection that cannot be closed yet. It comes
        // before SyncPath, since closing any descriptor of a file drops the record locks the
        // process holds on it.
        rc = sqlite3_close(m.db);
        m.db = nullptr;
        if (rc != SQLITE_OK)
            FailSql(kErrWrite, "The table file could not be written.", rc, sqlite3_errstr(rc),
                    m.path);
        // Written without syncs: on disk now, before anyone is told the file is there.
        SyncPath(m.path);
        SyncPath(FolderOf(m.path));
    }
    // Last, so that a failure above leaves a created file to be deleted by the destructor.
    m.finished = true;
}

// Gives a line for each problem, and an empty list when the check finds none. Damage that stops
// the running check joins the list. A file that cannot be opened, or whose check cannot be
// prepared, fails instead, as does a lock or a read error.
std::vector<std::string> CheckIntegrity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        Fail(kErrNoSuchTable, InFile({"Table does not exist.", std::strerror(errno)}, path));
    if (!S_ISREG(st.st_mode))
        Fail(kErrNotATable, InFile({"The table file is not a regular file."}, path));
    sqlite::RefuseSpecialFilesBeside(path);
    // The connection and its statement, released on every way out.
    struct Connection {
        sqlite3* db = nullptr;
        sqlite3_stmt* check = nullptr;
        ~Connection() {
            sqlite3_finalize(check);
            sqlite3_close_v2(db);
        }
    } c;
    int rc = sqlite3_open_v2(path.c_str(), &c.db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
        FailSql(kErrNotATable, "The table file could not be opened.", rc, Message(c.db, rc), path);
    MakeDefensive(c.db);
    rc = sqlite3_prepare_v2(c.db, "PRAGMA integrity_check(100)", -1, &c.check, nullptr);
    if (rc != SQLITE_OK)
        FailSql(kErrNotATable, "The table file could not be opened.", rc, Message(c.db, rc), path);
    std::vector<std::string> problems;
    while ((rc = sqlite3_step(c.check)) == SQLITE_ROW) {
        // Some versions of SQLite give several problems in one row, a line each, under a title
        // naming the schema ("*** in database main ***"), which says nothing of a table file.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(c.check, 0));
        std::string row = text ? text : "";
        // For a row of "a", a line break and "b", 3 characters long, the rounds take 0 to 1 and 2
        // to 3, and `start` then reaches 4 and ends the loop. Without a line break find gives
        // npos, which min turns into the row's end. Blank lines are dropped along with the titles.
        for (size_t start = 0; start <= row.size();) {
            size_t end = std::min(row.find('\n', start), row.size());
            if (end > start && row.compare(start, 4, "*** ") != 0)
                problems.push_back(row.substr(start, end - start));
            start = end + 1;
        }
    }
    if (problems.size() == 1 && problems[0] == "ok")
        problems.clear();
    const int primary = rc & 0xFF;
    // Damage can stop the check itself; the problems found so far are kept and this one is added
    // to them, without the advice that Damaged gives in its second line.
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        problems.push_back(Damaged(path, primary)[0]);
    else if (rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc, Message(c.db, rc), path);
    return problems;
}

}  // namespace engine
