// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's whole-table work on a server: tables made with their trigger, rows added in one
// transaction, by COPY when there are many.
#include "ServerTableFile.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PgCursor.h"
#include "Versions.h"

namespace engine {

using postgresql::Connection;
using postgresql::kInt2;
using postgresql::kInt4;
using postgresql::kInt8;
using postgresql::Param;
using postgresql::ParamOf;
using postgresql::Result;
using postgresql::TextAt;

namespace {

// Holds one connection in a single transaction, from the constructor's BEGIN to Commit, and runs
// later server work through Step, so that one failure bars all that follows. Create and Notify
// give a table triggers, whose server function counts versions in a shared table and notifies
// listeners. Append looks up the table and its columns and returns a row writer, which shares the
// session's state by pointer. Add feeds that writer and Finish must come before Commit. The
// caller's flag chooses between a buffered COPY and prepared inserts. An unfinished writer spoils
// the transaction when destroyed, and an uncommitted session rolls back.
constexpr size_t kCopyChunk = 1 << 20;

// The server's type for a column the tool makes, or "" for a type the server does not hold as
// the engine reads it back.
std::string ServerType(const NewColumn& column) {
    // The size goes in unchecked here; Create refuses a text column whose size is not above zero
    // before it runs any SQL. AutoInc is a plain integer at this point, since its counting comes
    // from the identity clause that Create adds to the key.
    switch (column.type) {
        case FieldType::String:
            return "varchar(" + std::to_string(column.size) + ")";
        case FieldType::FixedChar:
            return "char(" + std::to_string(column.size) + ")";
        case FieldType::SmallInt:
            return "smallint";
        case FieldType::Integer:
        case FieldType::AutoInc:
            return "integer";
        case FieldType::Largeint:
            return "bigint";
        case FieldType::Boolean:
            return "boolean";
        case FieldType::Float:
            return "double precision";
        case FieldType::Currency:
            return "money";
        case FieldType::BCD:
            return "numeric";
        case FieldType::Date:
            return "date";
        case FieldType::Time:
            return "time";
        case FieldType::DateTime:
            return "timestamp";
        case FieldType::Guid:
            return "uuid";
        case FieldType::Memo:
            return "text";
        case FieldType::Blob:
            return "bytea";
        // These types fall through to the empty string, which Create takes as the sign to refuse
        // the column.
        case FieldType::Word:
        case FieldType::Unknown:
        case FieldType::Bytes:
        case FieldType::VarBytes:
            break;
    }
    return {};
}

// Decides which column types Create accepts as a key. It works on the tool's own types; Find makes
// the same test on the server's type numbers with postgresql::IntegerType.
bool IntegerType(FieldType type) {
    return type == FieldType::SmallInt || type == FieldType::Integer ||
           type == FieldType::Largeint || type == FieldType::AutoInc;
}

// A value as COPY's text format carries it.
void AppendCopyField(std::string& out, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            // A bare \N is COPY's null. A text that really holds those two characters gets its
            // backslash doubled below, so the two cannot be confused.
            out += "\\N";
            return;
        case Value::Kind::Integer:
            out += std::to_string(v.integer);
            return;
        case Value::Kind::Real: {
            // Seventeen significant digits bring any double back exactly; 0.1 goes out as
            // 0.10000000000000001. The longest result, with sign, point and a three-digit
            // exponent, is 24 characters, so 32 bytes are enough.
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", v.real);
            out += text;
            return;
        }
        case Value::Kind::Text:
            for (char c : v.bytes) {
                // A raw tab would end the field and a raw newline the row, and a raw backslash
                // would start an escape, so these are written as escapes. A tab between a and b
                // leaves as a\tb, with a backslash and a letter t.
                switch (c) {
                    case '\\':
                        out += "\\\\";
                        break;
                    case '\n':
                        out += "\\n";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    default:
                        out += c;
                }
            }
            return;
        case Value::Kind::Blob: {
            // bytea's hex form, its backslash doubled for COPY.
            static const char kHex[] = "0123456789abcdef";
            out += "\\\\x";
            for (unsigned char c : v.bytes) {
                // The high half of the byte comes first: 0xAF gives index 10, then 15, so "af".
                // The loop variable is unsigned because a negative char would index before the
                // start of the digits.
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            return;
        }
    }
}

}  // namespace

struct ServerTables::Impl {
    Impl(const Config& config, const std::string& what) : conn(config, what) {}

    // A table of the login's schema, found as Cursor finds it.
    struct Table {
        std::string name;    // as the server names it
        std::string quoted;  // with its schema
        Oid oid = 0;
        std::vector<std::string> columns;
        std::vector<Oid> types;
        int key = -1;  // the single integer primary key column
    };

    // Takes the message by value and adds the table and the server's path as the last line, so
    // that errors about a table end alike.
    std::vector<std::string> Lines(const std::string& table, std::vector<std::string> lines) const {
        lines.push_back("Server table: " + table + " (" + conn.Settings().path + ")");
        return lines;
    }

    // Runs `step`; a failure spoils the transaction, which the server has aborted.
    template <typename F>
    auto Step(F step) -> decltype(step()) {
        // Both flags are tested before the step runs, so neither a finished nor a broken
        // transaction gets more statements. A second Commit is refused here too.
        if (committed)
            Fail(kErrWrite, conn.Context({"The work on the server is committed already."}));
        if (spoiled)
            Fail(kErrWrite,
                 conn.Context({"An earlier step failed; nothing is written to the server."}));
        try {
            return step();
        } catch (...) {
            // Any exception counts, even a check that failed before anything was sent, such as a
            // wrong number of values in Add. The flag is never cleared, so the caller has to start
            // again with a new ServerTables.
            spoiled = true;
            throw;
        }
    }

    // Returns every relation whose name matches without regard to case, views and foreign tables
    // included. Unlike Find, it accepts none or several and leaves the judgement to the caller.
    std::vector<std::string> Matching(const std::string& name) {
        Result r = conn.Run(
            "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND lower(c.relname) = lower($1) AND c.relkind "
            "IN ('r', 'p', 'v', 'm', 'f') ORDER BY c.relname",
            {{name, false}}, kErrRead);
        std::vector<std::string> names;
        for (int i = 0; i < PQntuples(r.get()); ++i) names.push_back(TextAt(r.get(), i, 0));
        return names;
    }

    // The versions table, readable by every login (a version says nothing of the rows), and the
    // trigger function, which runs as its owner: a login that may write the table moves the
    // table's version by writing, and no login can move it otherwise.
    void MakeVersionFunction() {
        // The flag is set only after both commands succeed, so several tables handled in one
        // session create the function once.
        if (versionFunction)
            return;
        // The schema name comes back already quoted where it needs quoting, so it can be pasted
        // into the statements below as it is.
        Result r = conn.Run("SELECT quote_ident(current_schema())", {}, kErrWrite);
        const std::string schema = TextAt(r.get(), 0, 0);
        const std::string versions = schema + "." + postgresql::kVersionsTable;
        conn.Command("CREATE TABLE IF NOT EXISTS " + versions +
                         " (relid oid PRIMARY KEY, version bigint NOT NULL, chain text NOT NULL); "
                         "GRANT SELECT ON " +
                         versions + " TO PUBLIC",
                     kErrWrite);
        // Each statement's keys gone and added, up to 100, else "*"; the chain hashes them in
        // version order, so that a till can tell a forged notification from the server's word.
        const std::string keys = "SELECT %1$I AS k FROM ";
        // LIMIT 101 is enough to tell "more than 100" without listing a large statement's keys. An
        // update that leaves the keys alone has nothing left after EXCEPT ALL, so its list is
        // empty, yet the version still rises. TRUNCATE keeps the initial '*'. Updating the version
        // row locks it until the transaction ends, so writers of one table take their numbers in
        // turn. The first-row branch hashes ' 1 ' and the keys, just what the update would give
        // from version 0 and an empty chain.
        conn.Command(
            "CREATE OR REPLACE FUNCTION " + schema + "." + postgresql::kVersionFunction +
                "() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = " + schema +
                ", pg_catalog, pg_temp AS $$\n"
                "DECLARE\n"
                "    what text := '*';\n"
                "    n bigint := 0;\n"
                "    v bigint;\n"
                "BEGIN\n"
                "    IF TG_OP = 'INSERT' THEN\n"
                "        EXECUTE format('SELECT count(*), string_agg(''i'' || k, '' '' ORDER BY k) "
                "FROM (" +
                keys +
                "prodaja_new LIMIT 101) s', TG_ARGV[0]) INTO n, what;\n"
                "    ELSIF TG_OP = 'DELETE' THEN\n"
                "        EXECUTE format('SELECT count(*), string_agg(''d'' || k, '' '' ORDER BY k) "
                "FROM (" +
                keys +
                "prodaja_old LIMIT 101) s', TG_ARGV[0]) INTO n, what;\n"
                "    ELSIF TG_OP = 'UPDATE' THEN\n"
                "        EXECUTE format('SELECT count(*), string_agg(w || k, '' '' ORDER BY w, k) "
                "FROM (SELECT ''d'' AS w, k FROM (" +
                keys + "prodaja_old EXCEPT ALL " + keys +
                "prodaja_new) a UNION ALL SELECT ''i'', k FROM (" + keys +
                "prodaja_new EXCEPT ALL " + keys +
                "prodaja_old) b LIMIT 101) s', TG_ARGV[0]) INTO n, what;\n"
                "    END IF;\n"
                "    IF n > 100 THEN\n"
                "        what := '*';\n"
                "    END IF;\n"
                "    what := coalesce(what, '');\n"
                "    UPDATE " +
                versions +
                " SET version = version + 1, chain = md5(chain || ' ' || (version + 1)::text || "
                "' ' || what) WHERE relid = TG_RELID RETURNING version INTO v;\n"
                "    IF v IS NULL THEN\n"
                "        v := 1;\n"
                "        INSERT INTO " +
                versions +
                " VALUES (TG_RELID, 1, md5(' 1 ' || what));\n"
                "    END IF;\n"
                "    PERFORM pg_notify('prodaja_' || TG_RELID::text, 'v ' || v || ' ' || what);\n"
                "    RETURN NULL;\n"
                "END $$",
            kErrWrite);
        versionFunction = true;
    }

    // The four triggers on the table `quoted` (its key `key`), in place of the
    // older single trigger. They fire for every session, replicas' included.
    void InstallNotify(const std::string& quoted, const std::string& key) {
        MakeVersionFunction();
        // The triggers dropped first, where there are none yet, are not worth a notice.
        std::string sql = "SET LOCAL client_min_messages = warning; ";
        // Dropping every name first lets Notify run again on a table that already has some or all
        // of the triggers.
        for (const char* trigger : postgresql::kNotifyTriggers)
            sql += "DROP TRIGGER IF EXISTS " + std::string(trigger) + " ON " + quoted + "; ";
        // The key's name travels as a string literal and reaches the function as TG_ARGV[0]. FOR
        // EACH STATEMENT means that one insert of 500 rows raises the version by one, not by 500.
        const std::string call = " FOR EACH STATEMENT EXECUTE FUNCTION " +
                                 std::string(postgresql::kVersionFunction) + "(" + Literal(key) +
                                 "); ";
        // PostgreSQL allows transition tables only on a trigger with a single event, hence one
        // trigger for each. The names prodaja_new and prodaja_old are those the function's queries
        // read, and the trigger names must agree with kNotifyTriggers, which drives the DROP and
        // ENABLE loops.
        sql += "CREATE TRIGGER prodaja_notify AFTER INSERT ON " + quoted +
               " REFERENCING NEW TABLE AS prodaja_new" + call;
        sql += "CREATE TRIGGER prodaja_notify_update AFTER UPDATE ON " + quoted +
               " REFERENCING OLD TABLE AS prodaja_old NEW TABLE AS prodaja_new" + call;
        sql += "CREATE TRIGGER prodaja_notify_delete AFTER DELETE ON " + quoted +
               " REFERENCING OLD TABLE AS prodaja_old" + call;
        // TRUNCATE cannot have transition tables, so this trigger passes none and the function
        // does not look for any.
        sql += "CREATE TRIGGER prodaja_notify_truncate AFTER TRUNCATE ON " + quoted + call;
        sql += "ALTER TABLE " + quoted;
        // Builds one ALTER TABLE with a comma before each clause but the first. ALWAYS is what
        // makes the triggers fire in replica sessions, and Notifies counts only triggers in that
        // state.
        for (size_t i = 0; i < std::size(postgresql::kNotifyTriggers); ++i)
            sql += std::string(i ? "," : "") + " ENABLE ALWAYS TRIGGER " +
                   postgresql::kNotifyTriggers[i];
        // The drops, creations and enabling go as one command string inside the open transaction,
        // so other sessions see either the old set of triggers or the whole new one.
        conn.Command(sql, kErrWrite);
        // The chain starts again: the tills count the table afresh.
        conn.Run("INSERT INTO " + std::string(postgresql::kVersionsTable) +
                     " VALUES ($1::regclass, 0, '') ON CONFLICT (relid) DO UPDATE SET version = " +
                     std::string(postgresql::kVersionsTable) + ".version + 1, chain = md5(" +
                     std::string(postgresql::kVersionsTable) + ".chain || ' *')",
                 {{quoted, false}}, kErrWrite);
    }

    // Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. It is needed
    // because a trigger's arguments in CREATE TRIGGER cannot be bound as parameters.
    static std::string Literal(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'')
                out += '\'';
            out += c;
        }
        return out + "'";
    }

    Table Find(const std::string& name) {
        Result r = conn.Run(
            "SELECT c.oid, quote_ident(n.nspname) || '.' || quote_ident(c.relname), c.relname, "
            "c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
            "n.nspname = current_schema() AND lower(c.relname) = lower($1) AND c.relkind IN "
            "('r', 'p', 'v', 'm', 'f') ORDER BY c.relname",
            {{name, false}}, kErrRead);
        const int n = PQntuples(r.get());
        // The name is compared without regard to case, so Orders and orders can both match. That
        // is an error rather than a silent choice of the first.
        if (n == 0)
            Fail(kErrNoSuchTable, Lines(name, {"Table does not exist.",
                                               "The server has no table named " + name + "."}));
        if (n > 1)
            Fail(kErrAmbiguousName,
                 Lines(name, {"Several tables match the table name " + name + "."}));
        Table t;
        // An Oid is an unsigned 32-bit number, so it is read with strtoul; a signed int would not
        // hold values above 2147483647.
        t.oid = static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), 0, 0), nullptr, 10));
        t.quoted = TextAt(r.get(), 0, 1);
        t.name = TextAt(r.get(), 0, 2);
        const std::string kind = TextAt(r.get(), 0, 3);
        // Views and foreign tables are let through the query on purpose, so that the caller hears
        // "not a table" instead of "does not exist".
        if (kind != "r" && kind != "p")
            Fail(kErrNotATable, Lines(t.name, {"The server's " + t.name + " is not a table."}));
        // The third column is true only for the sole column of the primary key. A key over two
        // columns has indnatts 2 and marks neither, and a table with no primary key gets false
        // from coalesce.
        Result cols = conn.Run(
            "SELECT a.attname, a.atttypid, coalesce(a.attnum = ANY (i.indkey) AND i.indnatts = 1, "
            "false) FROM pg_attribute a LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND "
            "i.indisprimary WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped ORDER "
            "BY a.attnum",
            {{std::to_string(t.oid), false}}, kErrRead);
        for (int i = 0; i < PQntuples(cols.get()); ++i) {
            t.columns.push_back(TextAt(cols.get(), i, 0));
            const Oid type =
                static_cast<Oid>(std::strtoul(PQgetvalue(cols.get(), i, 1), nullptr, 10));
            t.types.push_back(type);
            // The key is an index into columns, not the server's attnum, which can have gaps after
            // dropped columns. It stays -1 when the primary key is missing, has several columns or
            // is not an integer.
            if (TextAt(cols.get(), i, 2) == "t" && postgresql::IntegerType(type))
                t.key = i;
        }
        return t;
    }

    Connection conn;
    // Set only once the server has confirmed the COMMIT; from then on Step refuses work and the
    // destructor sends no rollback.
    bool committed = false;
    // Set by a failed Step or by a writer destroyed before Finish.
    bool spoiled = false;
    bool versionFunction = false;  // prodaja_version() and prodaja_versions made or found
    bool writing = false;          // a writer is open
    // Raised before each use, so that statement names stay unique on the connection when one
    // writer follows another.
    int statements = 0;            // the writers' prepared statements
};

struct ServerRowWriter::Impl {
    // Not owned. The ServerTables must outlive any writer that is not finished, because the
    // writer's destructor sets flags through this pointer.
    ServerTables::Impl* session = nullptr;
    ServerTables::Impl::Table table;
    std::string path;
    std::vector<int> columns;  // index in the table of each column given
    int keyAt = -1;            // index among the columns given of the table's key
    bool bulk = false;
    bool copying = false;  // a COPY is under way
    bool finished = false;
    // COPY rows not sent yet. Whatever remains goes out in Finish, before the COPY is ended.
    std::string buffer;
    // The second name stays empty unless the key is among the given columns, as only then can a
    // row carry a null key.
    std::string insert, insertWithoutKey;  // prepared statement names
    bool keysGiven = false;                // rows with keys added since the numbers were set

    PGconn* Handle() const { return session->conn.Handle(); }

    void Send() {
        if (buffer.empty())
            return;
        // A result of 1 means that libpq took the data, not that the server accepted the rows. A
        // bad value or a duplicate key may therefore come to light only in EndCopy.
        if (PQputCopyData(Handle(), buffer.data(), static_cast<int>(buffer.size())) != 1)
            Fail(kErrWrite, session->Lines(table.name, {"The table could not be written on the "
                                                        "server.",
                                                        PQerrorMessage(Handle())}));
        buffer.clear();
    }

    // Ends the COPY: with `cancel`, refusing it, as a writer given up does.
    void EndCopy(const char* cancel) {
        // Cleared before anything can fail, so that the writer's destructor does not try to end
        // the same COPY again.
        copying = false;
        const int sent = PQputCopyEnd(Handle(), cancel);
        Result failed;
        // libpq needs the results read until null before the connection can take another command.
        // The first failure is kept for the message and the rest are freed.
        while (PGresult* r = PQgetResult(Handle())) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed)
                failed.reset(r);
            else
                PQclear(r);
        }
        // A refused COPY ends in a server error by design, so nothing is reported. This path also
        // runs from a destructor, which must not throw.
        if (cancel)
            return;
        if (PQstatus(Handle()) != CONNECTION_OK)
            session->conn.FailLost();
        if (failed || sent != 1)
            session->conn.FailResult(failed.get(), kErrWrite);
    }

    // Passes no parameter types, so the server infers each from the column it is inserted into.
    // The statement belongs to the connection and is not dropped when the writer ends.
    std::string Prepare(const std::string& sql) {
        std::string name = "prodaja_rows_" + std::to_string(++session->statements);
        Result r(PQprepare(Handle(), name.c_str(), sql.c_str(), 0, nullptr));
        if (PQstatus(Handle()) != CONNECTION_OK)
            session->conn.FailLost();
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            session->conn.FailResult(r.get(), kErrWrite);
        return name;
    }

    // The next number the server gives goes past every key in the table, so that a row added
    // without one (here, or by the program later) gets a free number, as in a table file.
    void SyncKeys() {
        // pg_get_serial_sequence parses its first argument as an identifier but takes the column
        // name literally, so the table goes in quoted and the key plain. With keys up to 9 and a
        // last number of 4, setval(9) makes the next one 10. With a last number of 12 nothing
        // changes, for the sequence is never moved back. An empty table, or a key without a
        // sequence, selects no row and does nothing.
        const std::string key = table.columns[static_cast<size_t>(table.key)];
        session->conn.Run(
            "SELECT setval(x.s::regclass, x.m) FROM (SELECT pg_get_serial_sequence($1, $2) AS s, "
            "(SELECT max(" +
                Quote(key) + ") FROM " + table.quoted +
                ") AS m) x WHERE x.s IS NOT NULL AND x.m IS NOT NULL AND x.m > "
                "coalesce(pg_sequence_last_value(x.s::regclass), 0)",
            {{table.quoted, false}, {key, false}}, kErrWrite);
        keysGiven = false;
    }

    void Insert(const std::string& statement, const std::vector<Param>& params) {
        const postgresql::ParamArrays arrays(params);
        Result r(PQexecPrepared(Handle(), statement.c_str(), static_cast<int>(params.size()),
                                arrays.values.data(), arrays.lengths.data(), arrays.formats.data(),
                                0));
        if (PQstatus(Handle()) != CONNECTION_OK)
            session->conn.FailLost();
        if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK)
            return;
        // SQLSTATE 23505 is PostgreSQL's unique violation, raised for any unique constraint and
        // not just the primary key, so the column is named when it can be found. Other errors take
        // the general path below.
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::strcmp(state, "23505") == 0) {
            const std::string column = postgresql::TakenColumn(r.get());
            std::vector<std::string> lines = {"Key violation.", KeyTakenAdvice(column)};
            if (!column.empty())
                lines.push_back("Column: " + column);
            Fail(kErrKeyViolation, session->Lines(table.name, lines));
        }
        session->conn.FailResult(r.get(), kErrWrite);
    }
};

ServerTables::ServerTables(const Config& config, const std::string& what)
    : impl_(std::make_unique<Impl>(config, what)) {
    impl_->conn.Connect();
    // Written rows are on the server's disk once committed, whatever its default; values read
    // and written as the table files hold them; a till's open read never stalls the tool long.
    impl_->conn.Command(
        "SET synchronous_commit = on; SET DateStyle = ISO, YMD; SET client_encoding = 'UTF8'; "
        "SET IntervalStyle = iso_8601; SET lock_timeout = '10s'",
        kErrServer);
    // Everything from here to Commit is one transaction. PostgreSQL's table and trigger creation
    // is transactional too, so a rollback also removes new tables. The settings come before BEGIN,
    // as a rollback would undo them if they were made inside it.
    impl_->conn.Command("BEGIN", kErrServer);
}

ServerTables::~ServerTables() {
    PGconn* conn = impl_->conn.Handle();
    // With the connection lost there is nothing to send, since the server drops an open
    // transaction when its session ends. The rollback's result is freed unread because a
    // destructor has no way to report it.
    if (!impl_->committed && conn && PQstatus(conn) == CONNECTION_OK)
        PQclear(PQexec(conn, "ROLLBACK"));
}

std::vector<std::string> ServerTables::Matching(const std::string& name) {
    return impl_->Step([&] { return impl_->Matching(name); });
}

void ServerTables::Create(const std::string& name, const std::vector<NewColumn>& columns) {
    impl_->Step([&] {
        Impl& m = *impl_;
        // The match ignores case and includes views. A second name differing only in case would
        // make Find fail later as ambiguous.
        if (!m.Matching(name).empty())
            Fail(kErrWrite, m.Lines(name, {"The table already exists on the server; a new one is "
                                           "never made over it."}));
        std::string problem;
        if (name.empty())
            problem = "The table has no name.";
        if (columns.empty())
            problem = "The table has no columns.";
        std::string sql = "CREATE TABLE " + Quote(name) + " (";
        int keys = 0;
        // Stops after the first column with a problem. The statement built so far is then thrown
        // away, as it is run only when no problem was found.
        for (size_t i = 0; i < columns.size() && problem.empty(); ++i) {
            const NewColumn& c = columns[i];
            const std::string type = ServerType(c);
            // Compares with the earlier columns without regard to case, because Append looks
            // columns up that way.
            for (size_t j = 0; j < i; ++j)
                if (::strcasecmp(columns[j].name.c_str(), c.name.c_str()) == 0)
                    problem = "The column " + c.name + " is named twice.";
            if (c.name.empty())
                problem = "A column has no name.";
            else if (type.empty())
                problem = "The column " + c.name +
                          " is of a type the server does not hold: " + FieldTypeName(c.type) + ".";
            else if ((c.type == FieldType::String || c.type == FieldType::FixedChar) && c.size <= 0)
                problem = "The column " + c.name + " holds text but is given no size.";
            else if (c.type == FieldType::AutoInc && !c.key)
                problem = "The column " + c.name + " counts up by itself but is not the key.";
            else if (c.key && ++keys > 1)
                problem = "The table is given more than one key; it can have one.";
            else if (c.key && !IntegerType(c.type))
                problem = "The key " + c.name + " is not a whole number; a table on the server " +
                          "needs an integer key.";
            // A key gives, for example, "id" integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY.
            // BY DEFAULT accepts a key supplied with the row and numbers the row when none is;
            // ALWAYS would refuse the supplied keys.
            sql += (i ? ", " : "") + Quote(c.name) + " " + type;
            if (c.key)
                sql += " GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
        }
        if (problem.empty() && keys == 0)
            problem = "The table is given no key; a table on the server needs an integer key.";
        if (!problem.empty())
            Fail(kErrWrite, m.Lines(name, {"The table cannot be made on the server.", problem}));
        m.conn.Command(sql + ")", kErrWrite);
        // The checks above leave exactly one key column, so the triggers are installed once, after
        // the table exists.
        for (const NewColumn& c : columns)
            if (c.key)
                m.InstallNotify(Quote(name), c.name);
    });
}

bool ServerTables::HoldsRows(const std::string& name) {
    return impl_->Step([&] {
        Impl::Table t = impl_->Find(name);
        // Inserts by others wait until the transaction ends; reads go on.
        impl_->conn.Command("LOCK TABLE " + t.quoted + " IN SHARE ROW EXCLUSIVE MODE", kErrWrite);
        // Asked only after the lock is held, so the answer stays true until the transaction ends,
        // unless this session itself writes. EXISTS stops at the first row instead of counting
        // them all.
        Result r = impl_->conn.Run("SELECT EXISTS (SELECT 1 FROM " + t.quoted + ")", {}, kErrRead);
        return TextAt(r.get(), 0, 0) == "t";
    });
}

std::string ServerTables::KeyOf(const std::string& name) {
    return impl_->Step([&] {
        Impl::Table t = impl_->Find(name);
        // An empty string tells the caller that the table has no primary key of one integer
        // column.
        return t.key < 0 ? std::string() : t.columns[static_cast<size_t>(t.key)];
    });
}

bool ServerTables::Notifies(const std::string& name) {
    return impl_->Step([&] {
        Impl::Table t = impl_->Find(name);
        // The four statement triggers, each calling prodaja_version() and firing for every
        // session, and a versions table the tills can read.
        Result r = impl_->conn.Run(
            "SELECT count(*) FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE "
            "t.tgrelid = $1 AND t.tgname IN ('prodaja_notify', 'prodaja_notify_update', "
            "'prodaja_notify_delete', 'prodaja_notify_truncate') AND NOT t.tgisinternal AND "
            "t.tgenabled = 'A' AND p.proname = 'prodaja_version' AND (t.tgtype & 1) = 0 AND "
            "to_regclass(quote_ident(current_schema()) || '.prodaja_versions') IS NOT NULL",
            {{std::to_string(t.oid), false}}, kErrRead);
        // The count arrives as text. A table with one trigger missing, or enabled in another mode,
        // gives 3 and so false; without the versions table the count is 0.
        return TextAt(r.get(), 0, 0) == "4";
    });
}

void ServerTables::Notify(const std::string& name) {
    impl_->Step([&] {
        Impl::Table t = impl_->Find(name);
        if (t.key < 0)
            Fail(kErrNotATable,
                 impl_->Lines(t.name, {"The table has no primary key of one integer column, which "
                                       "this program needs to keep the rows in order and address "
                                       "them."}));
        impl_->InstallNotify(t.quoted, t.columns[static_cast<size_t>(t.key)]);
    });
}

std::unique_ptr<ServerRowWriter> ServerTables::Append(const std::string& name,
                                                      const std::vector<std::string>& columns,
                                                      bool bulk) {
    return impl_->Step([&] {
        Impl& m = *impl_;
        // One writer at a time, since a COPY under way occupies the connection and no other
        // statement could run. The flag is lowered by Finish or by the writer's destructor.
        if (m.writing)
            Fail(kErrWrite, m.Lines(name, {"Another table is being written in the same work."}));
        auto w = std::make_unique<ServerRowWriter::Impl>();
        w->session = &m;
        w->table = m.Find(name);
        w->path = w->table.name + " (" + m.conn.Settings().path + ")";
        w->bulk = bulk;
        const auto& t = w->table;
        if (t.key < 0)
            Fail(kErrNotATable,
                 m.Lines(t.name, {"The table has no primary key of one integer column, which this "
                                  "program needs to keep the rows in order and address them."}));
        if (columns.empty())
            Fail(kErrWrite, m.Lines(t.name, {"No columns are given to write."}));
        // Two column lists are built side by side, one with every given column and one without the
        // key, for rows whose key is null.
        std::string names, params, namesWithoutKey, paramsWithoutKey;
        for (const auto& column : columns) {
            int found = -1;
            for (size_t i = 0; i < t.columns.size() && found < 0; ++i)
                if (::strcasecmp(t.columns[i].c_str(), column.c_str()) == 0)
                    found = static_cast<int>(i);
            if (found < 0)
                Fail(kErrWrite, m.Lines(t.name, {"The table has no column " + column + "."}));
            for (int before : w->columns)
                if (before == found)
                    Fail(kErrWrite, m.Lines(t.name, {"The column " + column + " is named twice."}));
            // Taken before the column is added, so the size is the index this column is about to
            // get. Add uses it to find the key within a row.
            if (found == t.key)
                w->keyAt = static_cast<int>(w->columns.size());
            w->columns.push_back(found);
            const std::string quoted = Quote(t.columns[static_cast<size_t>(found)]);
            names += (names.empty() ? "" : ", ") + quoted;
            params += (params.empty() ? "$" : ", $") + std::to_string(w->columns.size());
            if (found != t.key) {
                // Parameters are renumbered without the key. For name, id, price with id as the
                // key, the full list is $1, $2, $3; here name is $1 and price is 3 - 1 = $2,
                // matching the values Add passes on.
                namesWithoutKey += (namesWithoutKey.empty() ? "" : ", ") + quoted;
                paramsWithoutKey += (paramsWithoutKey.empty() ? "$" : ", $") +
                                    std::to_string(w->columns.size() - (w->keyAt >= 0 ? 1 : 0));
            }
        }
        if (bulk) {
            if (w->keyAt < 0)
                Fail(kErrWrite, m.Lines(t.name, {"A copy of rows must give their keys."}));
            Result r(
                PQexec(w->Handle(), ("COPY " + t.quoted + " (" + names + ") FROM STDIN").c_str()));
            if (PQstatus(w->Handle()) != CONNECTION_OK)
                m.conn.FailLost();
            if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN)
                m.conn.FailResult(r.get(), kErrWrite);
            // From here until EndCopy the connection accepts only COPY data, so no query may run
            // on it.
            w->copying = true;
        } else {
            w->insert =
                w->Prepare("INSERT INTO " + t.quoted + " (" + names + ") VALUES (" + params + ")");
            // When the key is the only column given, nothing is left to list, and PostgreSQL
            // accepts no empty column list, so DEFAULT VALUES is used.
            if (w->keyAt >= 0)
                w->insertWithoutKey = w->Prepare(
                    namesWithoutKey.empty() ? "INSERT INTO " + t.quoted + " DEFAULT VALUES"
                                            : "INSERT INTO " + t.quoted + " (" + namesWithoutKey +
                                                  ") VALUES (" + paramsWithoutKey + ")");
        }
        // Raised only after the COPY or the prepared statements are in place; a failure before
        // this has already spoiled the session through Step.
        m.writing = true;
        return std::unique_ptr<ServerRowWriter>(new ServerRowWriter(std::move(w)));
    });
}

void ServerTables::Commit() {
    impl_->Step([&] {
        // An open writer may still hold buffered rows or a running COPY, so committing now would
        // lose them. The refusal itself spoils the transaction.
        if (impl_->writing)
            Fail(kErrWrite, impl_->conn.Context({"A table is still being written."}));
        PGconn* conn = impl_->conn.Handle();
        Result r(PQexec(conn, "COMMIT"));
        if (PQstatus(conn) != CONNECTION_OK)
            impl_->conn.FailLost();
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            impl_->conn.FailResult(r.get(), kErrWrite);
        // An aborted transaction "commits" as a rollback.
        if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0)
            Fail(kErrWrite, impl_->conn.Context({"The server rolled the work back."}));
        impl_->committed = true;
    });
}

ServerRowWriter::ServerRowWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerRowWriter::~ServerRowWriter() {
    Impl& w = *impl_;
    // The COPY is ended with an error so that the connection can take the session's ROLLBACK. On a
    // lost connection there is nothing to end.
    if (w.copying && PQstatus(w.Handle()) == CONNECTION_OK) {
        w.EndCopy("the rows were given up");
        w.session->spoiled = true;
    }
    // Applies to plain inserts as well: rows added without Finish must not be committed as if they
    // were complete. A finished writer leaves the session alone.
    if (!w.finished) {
        w.session->spoiled = true;
        w.session->writing = false;
    }
}

const std::string& ServerRowWriter::Path() const {
    return impl_->path;
}

void ServerRowWriter::Add(const std::vector<Value>& values) {
    Impl& w = *impl_;
    w.session->Step([&] {
        if (w.finished)
            Fail(kErrWrite, w.session->Lines(w.table.name, {"The rows are finished already."}));
        if (values.size() != w.columns.size())
            Fail(kErrWrite,
                 w.session->Lines(w.table.name,
                                  {"A row gives " + std::to_string(values.size()) + " values for " +
                                   std::to_string(w.columns.size()) + " columns."}));
        if (w.bulk) {
            // COPY would store \N as a null key instead of asking the sequence for a number, and
            // the primary key would refuse it.
            if (values[static_cast<size_t>(w.keyAt)].IsNull())
                Fail(kErrWrite, w.session->Lines(w.table.name, {"A row to copy gives no key."}));
            for (size_t i = 0; i < values.size(); ++i) {
                if (i)
                    w.buffer += '\t';
                AppendCopyField(w.buffer, values[i]);
            }
            w.buffer += '\n';
            // The buffer is sent once it reaches 1 MiB, always after a whole row, so it holds at
            // most a little under that plus one row.
            if (w.buffer.size() >= kCopyChunk)
                w.Send();
            return;
        }
        // True when the key column is given but null in this row. Its value is left out below, so
        // that the remaining ones line up with insertWithoutKey.
        const bool keyless = w.keyAt >= 0 && values[static_cast<size_t>(w.keyAt)].IsNull();
        std::vector<Param> params;
        for (size_t i = 0; i < values.size(); ++i)
            if (!keyless || static_cast<int>(i) != w.keyAt)
                params.push_back(ParamOf(values[i]));
        // Supplied keys do not advance the sequence. After a row with key 40, a null key first
        // moves the sequence to 40 and then gets 41. The flag spares a run of null keys from
        // asking again for each row.
        if (keyless && w.keysGiven)
            w.SyncKeys();
        ++DriverCounters().statements;
        w.Insert(keyless ? w.insertWithoutKey : w.insert, params);
        w.keysGiven = w.keysGiven || !keyless;
    });
}

void ServerRowWriter::Finish() {
    Impl& w = *impl_;
    w.session->Step([&] {
        // A second Finish does nothing, though Step still refuses it once the session is committed
        // or spoiled.
        if (w.finished)
            return;
        // The last rows are sent and the COPY ended first, both because SyncKeys needs a free
        // connection and because it must see the copied keys.
        if (w.copying) {
            w.Send();
            w.EndCopy(nullptr);
        }
        w.SyncKeys();
        // The channel is the one the trigger function uses, so oid 16402 gives prodaja_16402. The
        // empty payload differs from the trigger's, which starts with "v ". The server delivers it
        // only at commit, so a rollback announces nothing.
        const auto& t = w.table;
        // The tills number their rows afresh, trigger or none.
        w.session->conn.Run("SELECT pg_notify($1, '')",
                            {{"prodaja_" + std::to_string(t.oid), false}}, kErrWrite);
        // Set last, so that a failure in any step above leaves the writer unfinished.
        w.finished = true;
        w.session->writing = false;
    });
}

}  // namespace engine
