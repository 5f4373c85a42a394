// SPDX-License-Identifier: GPL-3.0-or-later
// The change log a table file made by this program carries: a ring of the last row changes,
// written by triggers in the writer's own transaction, whichever SQLite program writes. A cursor
// reads what came since its last read instead of walking the table again to number its rows.
#include <sqlite3.h>
#include <strings.h>

#include <string>
#include <vector>

#include "SqliteCursor.h"
#include "TableFile.h"

namespace engine::sqlite {

namespace {

// An entry of the log, told by the trigger `name` in the operation `op`, from the rows `from`
// (OLD, NEW or none) into each column.
std::string Trigger(const std::string& table, const std::string& rowidExpr,
                    const std::string& keyExpr, const char* name, const char* event,
                    const char* when, const char* op, const char* oldRow, const char* newRow) {
    auto of = [](const char* row, const std::string& expr) {
        return row && !expr.empty() ? std::string(row) + "." + expr : std::string("NULL");
    };
    return std::string("CREATE TRIGGER ") + name + " AFTER " + event + " ON " + table + when +
           " BEGIN INSERT OR REPLACE INTO " + kChangeLogTable + " SELECT s % " +
           std::to_string(kChangeLogSize) + ", s, '" + op + "', " + of(oldRow, rowidExpr) + ", " +
           of(newRow, rowidExpr) + ", " + of(oldRow, keyExpr) + ", " + of(newRow, keyExpr) +
           " FROM (SELECT ifnull(max(seq), 0) + 1 AS s FROM " + kChangeLogTable + "); END";
}

}  // namespace

std::vector<std::string> ChangeLogSchema(const std::string& table, const std::string& rowidExpr,
                                         const std::string& keyExpr) {
    const std::string moved =
        " WHEN OLD." + rowidExpr + " IS NOT NEW." + rowidExpr +
        (keyExpr.empty() ? "" : " OR OLD." + keyExpr + " IS NOT NEW." + keyExpr);
    return {
        std::string("CREATE TABLE ") + kChangeLogTable +
            " (slot INTEGER PRIMARY KEY, seq INTEGER NOT NULL UNIQUE, op TEXT NOT NULL, "
            "old_rowid INTEGER, new_rowid INTEGER, old_key, new_key)",
        Trigger(table, rowidExpr, keyExpr, kChangeLogInsert, "INSERT", "", "i", nullptr, "NEW"),
        Trigger(table, rowidExpr, keyExpr, kChangeLogDelete, "DELETE", "", "d", "OLD", nullptr),
        Trigger(table, rowidExpr, keyExpr, kChangeLogUpdate, "UPDATE", moved.c_str(), "u", "OLD",
                "NEW"),
    };
}

bool IsChangeLogName(const std::string& name) {
    for (const char* n : {kChangeLogTable, kChangeLogInsert, kChangeLogDelete, kChangeLogUpdate})
        if (::strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

namespace {

// Inside a trigger, only the log's own triggers may act, and only by adding to the log: a
// trigger another program put in their place, or beside them, cannot make a write of ours
// change anything else.
int OnlyTheLog(void*, int action, const char* a, const char*, const char*, const char* trigger) {
    if (!trigger)
        return SQLITE_OK;
    if (!IsChangeLogName(trigger))
        return SQLITE_DENY;
    switch (action) {
        case SQLITE_READ:
        case SQLITE_SELECT:
        case SQLITE_FUNCTION:
            return SQLITE_OK;
        case SQLITE_INSERT:
            return a && ::strcasecmp(a, kChangeLogTable) == 0 ? SQLITE_OK : SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

}  // namespace

void GuardTriggers(sqlite3* db) {
    sqlite3_set_authorizer(db, OnlyTheLog, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

void SqliteCursor::CheckChangeLog(const std::vector<SchemaEntry>& schema) {
    changeLog = false;
    if (order.columns.size() > 1)
        return;
    const std::vector<std::string> expected =
        ChangeLogSchema(table, rowidExpr, order.columns.empty() ? "" : order.columns[0]);
    size_t found = 0;
    for (const SchemaEntry& e : schema) {
        if (e.type == "trigger" || (e.type == "table" && IsChangeLogName(e.name))) {
            bool ours = false;
            for (const std::string& sql : expected) ours = ours || sql == e.sql;
            if (!ours)
                return;
            ++found;
        } else if (e.type == "index" && ::strcasecmp(e.table.c_str(), kChangeLogTable) == 0 &&
                   !e.sql.empty()) {
            return;  // an index of another program's over the log
        }
    }
    changeLog = found == expected.size();
}

std::int64_t SqliteCursor::ChangeLogHead() {
    sqlite3_stmt* s = Cached(kSlotLogHead, [] {
        return std::string("SELECT ifnull(max(seq), 0) FROM ") + kChangeLogTable;
    });
    return ScalarInt(s);
}

bool SqliteCursor::ReplayChangeLog() {
    // More changes than this are counted again in the background rather than applied one by one.
    constexpr int kMostApplied = 64;
    sqlite3_stmt* s = Cached(kSlotLogSince, [] {
        return std::string("SELECT seq, op, old_rowid, new_rowid, old_key, new_key FROM ") +
               kChangeLogTable + " WHERE seq > ?1 ORDER BY seq LIMIT " +
               std::to_string(kMostApplied + 1);
    });
    sqlite3_bind_int64(s, 1, logSeq);
    struct Change {
        std::int64_t seq;
        char op;
        Key from, to;
    };
    std::vector<Change> changes;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* op = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        Change c{sqlite3_column_int64(s, 0), op ? op[0] : '?', {}, {}};
        c.from.rowid = sqlite3_column_int64(s, 2);
        c.to.rowid = sqlite3_column_int64(s, 3);
        if (!order.RowidOrder()) {
            c.from.order.push_back(ColumnValue(s, 4));
            c.to.order.push_back(ColumnValue(s, 5));
        }
        changes.push_back(std::move(c));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    if (changes.empty())
        return true;  // values changed, or nothing of this table
    const bool whole =
        changes.front().seq == logSeq + 1 && changes.size() <= static_cast<size_t>(kMostApplied);
    if (!whole) {
        // The ring went round since the last read, or much changed: count again.
        logSeq = ChangeLogHead();
        return false;
    }
    std::vector<RecordNumbers::Told> told;
    for (const Change& c : changes) {
        if (c.op == 'i') {
            told.push_back({c.to, 1});
        } else if (c.op == 'd') {
            told.push_back({c.from, -1});
        } else if (c.op == 'u') {
            told.push_back({c.from, -1});
            told.push_back({c.to, 1});
        } else {
            logSeq = ChangeLogHead();
            return false;
        }
    }
    logSeq = changes.back().seq;
    numbering->ApplyTold(told);
    return true;
}

}  // namespace engine::sqlite

namespace engine {

bool AddChangeLog(Database& database, const std::string& fileName) {
    std::unique_ptr<Cursor::Impl> impl = sqlite::Open(database, fileName);
    auto& m = static_cast<sqlite::SqliteCursor&>(*impl);
    if (m.changeLog)
        return false;
    if (m.readOnly)
        Fail(kErrReadOnly, m.Context({"The table is read-only and cannot be changed."}));
    if (m.order.columns.size() > 1)
        Fail(kErrWrite, m.Context({"The table is ordered by a key of several columns, which the "
                                   "change log cannot follow."}));
    const std::vector<std::string> schema = sqlite::ChangeLogSchema(
        m.table, m.rowidExpr, m.order.columns.empty() ? "" : m.order.columns[0]);
    if (m.Exec("BEGIN IMMEDIATE") != SQLITE_OK)
        m.FailSql(kErrWrite, "The table file could not be written.", sqlite3_errcode(m.db));
    for (const std::string& sql : schema) {
        if (int rc = m.Exec(sql.c_str()); rc != SQLITE_OK) {
            m.Exec("ROLLBACK");
            m.FailSql(kErrWrite, "The table file could not be written.", rc);
        }
    }
    if (int rc = m.Exec("COMMIT"); rc != SQLITE_OK) {
        m.Exec("ROLLBACK");
        m.FailSql(kErrWrite, "The table file could not be written.", rc);
    }
    return true;
}

}  // namespace engine
