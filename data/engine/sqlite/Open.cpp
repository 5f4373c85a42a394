// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a table file: find it, connect to it defensively, choose its table, read its columns
// and choose the order its rows are numbered in. Each step refuses what it cannot use in words a
// user can act on, and leaves the file's bytes as they were.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Backup.h"
#include "SqliteCursor.h"

namespace engine::sqlite {

namespace {

// Column facts read from the schema at open.
struct SchemaColumn {
    std::string name;
    std::string type;
    int pk = 0;
};

std::string ResolveName(const std::string& dir, const std::string& fileName) {
    std::string exact = dir + "/" + fileName;
    if (FileExists(exact) || fileName.find('/') != std::string::npos)
        return exact;
    std::vector<std::string> matches;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (::strcasecmp(e->d_name, fileName.c_str()) == 0)
                matches.push_back(e->d_name);
        ::closedir(d);
    }
    if (matches.size() == 1)
        return dir + "/" + matches[0];
    if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end());
        std::vector<std::string> lines = {"Several files match the table name " + fileName + "."};
        for (auto& m : matches) lines.push_back("File: " + dir + "/" + m);
        Fail(kErrAmbiguousName, lines);
    }
    return exact;
}

// SQLite reads only the schema when it opens a file. A file cut short inside a page, or a table
// whose pages are damaged, is refused here rather than at the first read of the grid: reading
// the first and the last row walks the table's edges, where a cut or a bad root shows.
void CheckTableReadable(SqliteCursor& m) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m.db, "PRAGMA page_size", -1, &s, nullptr);
    std::int64_t pageSize =
        rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    struct stat st;
    if (pageSize > 0 && ::stat(m.path.c_str(), &st) == 0 && st.st_size % pageSize != 0)
        Fail(kErrNotATable,
             m.Context(
                 {BaseName(m.path) + " is damaged: the file ends inside a page, it was cut short.",
                  Damaged(m.path, SQLITE_CORRUPT)[1]}));
    // When the row id orders the table these are the statements the numbering reads its ends
    // with: kept for it, under their text.
    const bool keep = m.order.RowidOrder();
    for (const char* direction : {"", " DESC"}) {
        std::string sql = "SELECT " + m.rowidExpr + " FROM " + m.table + " ORDER BY " +
                          m.rowidExpr + direction + " LIMIT 1";
        s = nullptr;
        if (keep)
            s = m.Kept(sql, &rc);
        else
            rc = sqlite3_prepare_v2(m.db, sql.c_str(), -1, &s, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(s);
        keep ? sqlite3_reset(s) : sqlite3_finalize(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
}

bool MayWrite(const std::string& path) {
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (dir.empty())
        dir = "/";
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return false;
    // access() lets root write anything: a file nobody may write is read-only for root too.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
        return false;
    // The rollback journal goes beside the file, so the folder must take new files too.
    return ::access(path.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

// The file is there, a regular file, and not empty.
void CheckFile(SqliteCursor& m) {
    struct stat st;
    if (::stat(m.path.c_str(), &st) != 0)
        Fail(kErrNoSuchTable, m.Context({"Table does not exist.", std::strerror(errno)}));
    if (const char* kind = SpecialKind(st))
        Fail(kErrNotATable, m.Context({"The table file is not a regular file.",
                                       BaseName(m.path) + " is " + kind +
                                           ": remove it and put the table file in its place."}));
    if (!S_ISREG(st.st_mode))
        Fail(kErrNotATable, m.Context({"The table file is not a regular file."}));
    // Checked before SQLite looks at them; a named pipe appearing later is refused by its open.
    RefuseSpecialFilesBeside(m.path);
    if (st.st_size == 0)
        Fail(kErrNotATable, m.Context({"The table file is empty: it holds no table."}));
    m.file = IdOf(st);
    m.openedBytes = st.st_size;
    m.Register();
}

// Connects for reading and writing, or for reading where writing is refused.
void Connect(SqliteCursor& m) {
    m.readOnly = !MayWrite(m.path);
    int flags = (m.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(m.path.c_str(), &m.db, flags, nullptr);
    if (rc != SQLITE_OK && !m.readOnly) {
        sqlite3_close_v2(m.db);
        m.db = nullptr;
        m.readOnly = true;
        rc = sqlite3_open_v2(m.path.c_str(), &m.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    }
    if (rc != SQLITE_OK)
        m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    // SQLite falls back to reading when the file cannot be opened for writing; say so at once.
    if (sqlite3_db_readonly(m.db, "main") == 1)
        m.readOnly = true;
    MakeDefensive(m.db);
    sqlite3_trace_v2(m.db, SQLITE_TRACE_STMT, CountStatement, nullptr);
    m.Exec("PRAGMA cell_size_check=ON");
    if (!m.readOnly)
        m.Exec("PRAGMA synchronous=EXTRA");
}

// Shows every other process that the file is open here: a read lock on its open byte, taken by
// the file's first cursor in this process on a descriptor left with the file's spare lock
// descriptors, which are closed with its last cursor (closing one sooner would drop SQLite's own
// locks). Refuses while a restore holds the byte.
void MarkOpen(SqliteCursor& m) {
    OpenFile& open = OpenFileOf(m.file);
    if (open.cursors > 1)
        return;
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = m.readOnly ? -1 : ::open(m.path.c_str(), O_RDWR | flags);
    if (fd < 0)
        fd = ::open(m.path.c_str(), O_RDONLY | flags);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        Fail(kErrNotATable,
             m.Context({"The table file could not be opened.", std::strerror(errno)}));
    }
    if (!(IdOf(st) == m.file)) {
        ::close(fd);
        m.FailReplaced();
    }
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kOpenLockOffset;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES)
            Fail(kErrRestoring,
                 m.Context({BaseName(m.path) + " is being restored from a backup.",
                            "Wait until prodaja-tables restore is done, and open the tables "
                            "again."}));
        // A file system without such locks: the file opens, unseen by a restore.
        return;
    }
    open.spareLockFds.push_back(fd);
}

// Reads the schema (a hot journal is rolled back here when the file can be written) and chooses
// the file's one table, or the one named as the file.
std::string ChooseTable(SqliteCursor& m, std::vector<SchemaEntry>* schema) {
    int rc = SQLITE_OK;
    std::vector<std::pair<std::string, std::string>> entries;  // type, name
    {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(m.db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &s,
                                nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                auto col = [&](int i) {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    return std::string(p ? p : "");
                };
                entries.emplace_back(col(0), col(1));
                schema->push_back({col(0), col(1), col(2), col(3)});
            }
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
        if ((rc & 0xFF) == SQLITE_CANTOPEN)
            m.FailIfJournalIsNotAFile();
        if (rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY ||
            ((rc & 0xFF) == SQLITE_CANTOPEN && FileExists(m.path + "-journal")))
            Fail(
                kErrHotJournal,
                m.Context({"The table file holds a change left unfinished by a crash, which cannot "
                           "be undone because the file or its folder is read-only.",
                           "Journal: " + m.path + "-journal"}));
        if (rc != SQLITE_OK)
            m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
    }
    // A file of a newer format version is only read, which SQLite tells once it has read it.
    if (sqlite3_db_readonly(m.db, "main") == 1)
        m.readOnly = true;

    std::vector<std::string> tables, views;
    for (auto& [type, name] : entries) {
        if (name.rfind("sqlite_", 0) == 0 || IsChangeLogName(name))
            continue;
        if (type == "table")
            tables.push_back(name);
        if (type == "view")
            views.push_back(name);
    }
    std::string base = StripExtension(BaseName(m.path));
    std::string chosen;
    if (tables.size() == 1) {
        chosen = tables[0];
    } else {
        for (auto& t : tables)
            if (::strcasecmp(t.c_str(), base.c_str()) == 0)
                chosen = t;
    }
    if (chosen.empty()) {
        for (auto& v : views)
            if (tables.empty() || ::strcasecmp(v.c_str(), base.c_str()) == 0)
                Fail(kErrNotATable,
                     m.Context({"The table file holds a view, not a table: " + v + "."}));
        if (tables.empty())
            Fail(kErrNotATable, m.Context({"The table file holds no table."}));
        Fail(kErrNotATable,
             m.Context({"The table file holds several tables and none is named " + base + "."}));
    }
    m.table = Quote(chosen);
    return chosen;
}

// Triggers run on the program's own writes only where they are the change log's, exactly as the
// program makes it.
void CheckTriggers(SqliteCursor& m, const std::string& chosen,
                   const std::vector<SchemaEntry>& schema) {
    m.CheckChangeLog(schema);
    if (m.changeLog)
        return;
    for (const SchemaEntry& e : schema)
        if (e.type == "trigger" && ::strcasecmp(e.table.c_str(), chosen.c_str()) == 0)
            Fail(kErrNotATable,
                 m.Context({"The table has triggers, which this program does not run: a "
                            "trigger could change what the user never asked to change."}));
}

// Hands each row of "PRAGMA main.<pragma>(<table>)" to `row`: the pragma itself, a tenth of
// what its table-valued function costs to prepare, the table's name quoted as a name.
template <typename F>
void PragmaRows(SqliteCursor& m, const char* pragma, const std::string& table, F&& row) {
    const std::string sql = std::string("PRAGMA main.") + pragma + "(" + Quote(table) + ")";
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m.db, sql.c_str(), -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_OK)
        m.FailSql(kErrNotATable, "The table file could not be opened.", rc);
}

std::string TextOf(sqlite3_stmt* s, int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? p : "";
}

// Row ids, and the kind of table.
void CheckRowIds(SqliteCursor& m, const std::string& chosen) {
    bool withoutRowid = false, isVirtual = false;
    // schema, name, type, ncol, wr, strict
    PragmaRows(m, "table_list", chosen, [&](sqlite3_stmt* s) {
        isVirtual = TextOf(s, 2) == "virtual";
        withoutRowid = sqlite3_column_int(s, 4) != 0;
    });
    if (isVirtual)
        Fail(kErrNotATable,
             m.Context({"The table is a virtual table, which this program cannot use."}));
    if (withoutRowid)
        Fail(kErrNotATable,
             m.Context(
                 {"The table has no row ids (WITHOUT ROWID), which this program cannot use."}));
}

std::vector<SchemaColumn> ReadColumns(SqliteCursor& m, const std::string& chosen) {
    std::vector<SchemaColumn> cols;
    // cid, name, type, notnull, dflt_value, pk, hidden
    PragmaRows(m, "table_xinfo", chosen, [&](sqlite3_stmt* s) {
        if (sqlite3_column_int(s, 6) != 0)
            return;  // generated columns cannot be written
        cols.push_back({TextOf(s, 1), TextOf(s, 2), sqlite3_column_int(s, 5)});
    });
    if (cols.empty())
        Fail(kErrNotATable, m.Context({"The table has no columns."}));
    return cols;
}

// The columns as the engine describes them, the row id's name, and the default order: the row
// id's, or the primary key's when that is not the row id.
void ChooseOrder(SqliteCursor& m, const std::string& chosen,
                 const std::vector<SchemaColumn>& cols) {
    std::vector<const SchemaColumn*> pkCols;
    for (auto& c : cols)
        if (c.pk > 0)
            pkCols.push_back(&c);
    std::sort(pkCols.begin(), pkCols.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
    // A key is the row id under another name only when SQLite made no index for it: a column
    // declared "INTEGER PRIMARY KEY DESC", for one, is a plain unique column beside the row id.
    bool integerKey = pkCols.size() == 1 && Upper(Trim(pkCols[0]->type)) == "INTEGER";
    if (integerKey)
        // seq, name, unique, origin, partial
        PragmaRows(m, "index_list", chosen, [&](sqlite3_stmt* s) {
            if (TextOf(s, 3) == "pk")
                integerKey = false;
        });
    int autoIncrement = 0;
    if (integerKey && sqlite3_table_column_metadata(m.db, "main", chosen.c_str(),
                                                    pkCols[0]->name.c_str(), nullptr, nullptr,
                                                    nullptr, nullptr, &autoIncrement) != SQLITE_OK)
        autoIncrement = 0;

    for (size_t i = 0; i < cols.size(); ++i) {
        ColumnDesc d;
        d.name = cols[i].name;
        d.declaredType = cols[i].type;
        bool isKey = integerKey && &cols[i] == pkCols[0];
        d.type = FieldTypeFromDeclared(cols[i].type, isKey && autoIncrement != 0, &d.size);
        if (isKey)
            m.rowidColumn = static_cast<int>(i);
        m.columns.push_back(std::move(d));
    }
    if (m.rowidColumn >= 0) {
        m.rowidExpr = Quote(m.columns[m.rowidColumn].name);
    } else {
        std::vector<std::string> names;
        for (const SchemaColumn& c : cols) names.push_back(c.name);
        m.rowidExpr = RowidAlias(names);
        if (m.rowidExpr.empty())
            Fail(kErrNotATable,
                 m.Context({"The table's columns hide its row ids (rowid, _rowid_ and oid)."}));
    }
    m.rowidOrder = pkCols.empty() || integerKey;
    m.order.table = m.table;
    m.order.rowidExpr = m.rowidExpr;
    if (!m.rowidOrder) {
        for (auto* c : pkCols) {
            m.order.columns.push_back(Quote(c->name));
            m.orderFileColumns.push_back(static_cast<int>(c - cols.data()));
            const char* collation = nullptr;
            if (sqlite3_table_column_metadata(m.db, "main", chosen.c_str(), c->name.c_str(),
                                              nullptr, &collation, nullptr, nullptr,
                                              nullptr) != SQLITE_OK)
                collation = "?";
            std::string name = Upper(collation ? collation : "BINARY");
            m.order.collations.push_back(name == "BINARY"   ? Collation::Binary
                                         : name == "NOCASE" ? Collation::NoCase
                                         : name == "RTRIM"  ? Collation::RTrim
                                                            : Collation::Other);
        }
    }
    m.order.Finish();
    m.orderBy = m.order.by;
}

// The sampler tells states of the file apart by the change counter, which WAL mode leaves.
bool InWalMode(SqliteCursor& m) {
    bool wal = false;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m.db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        wal = mode && Upper(mode) == "WAL";
    }
    sqlite3_finalize(s);
    return wal;
}

}  // namespace

std::unique_ptr<Cursor::Impl> Open(Database& database, const std::string& fileName) {
    // Tables half restored from a backup are never shown as if they belonged together.
    RefuseUnfinishedRestore(database.Directory());
    auto cursor = std::make_unique<SqliteCursor>();
    SqliteCursor& m = *cursor;
    m.path = ResolveName(database.Directory(), fileName);
    CheckFile(m);
    Connect(m);
    MarkOpen(m);
    // The schema's reads in one read transaction: one lock of the file where each would have
    // locked it and checked its change counter on its own. A failure closes the connection.
    m.Exec("BEGIN");
    std::vector<SchemaEntry> schema;
    const std::string table = ChooseTable(m, &schema);
    CheckRowIds(m, table);
    ChooseOrder(m, table, ReadColumns(m, table));
    CheckTriggers(m, table, schema);
    m.samplerUsable = !InWalMode(m);
    CheckTableReadable(m);
    m.Exec("COMMIT");
    m.numbering.emplace(m, m.order.RowidOrder(), m.order.Comparable());
    return cursor;
}

}  // namespace engine::sqlite
