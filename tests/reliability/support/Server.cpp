// SPDX-License-Identifier: GPL-3.0-or-later
#include "Server.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Harness.h"
#include "PgServer.h"

namespace rel {

namespace {

PGconn* Of(void* p) {
    return static_cast<PGconn*>(p);
}

// libpq ends its messages with a line break, which would split the one-line texts built from them.
std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The value of `export NAME=...` in the env file tools/pg-cluster.sh writes, unquoted.
std::string EnvValue(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    const std::string prefix = "export " + name + "=";
    for (std::string line; std::getline(in, line);) {
        // The prefix includes "export " and "=", so a longer name that starts the same doesn't
        // match. The first match wins.
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        if (value.size() < 2 || value.front() != '\'')
            return value;
        std::string out;
        // One shell word in single quotes, a quote inside written '\''.
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            // Four characters stand for one quote: 'a'\''b' gives a'b. The extra step of 3 plus
            // the loop's own moves past all four.
            if (value.compare(i, 4, "'\\''") == 0) {
                out += '\'';
                i += 3;
            } else {
                out += value[i];
            }
        }
        return out;
    }
    return {};
}

}  // namespace

// Only stores the settings; the first statement opens the connection.
Pg::Pg(std::string conninfo) : conninfo_(std::move(conninfo)) {}

Pg::~Pg() {
    if (conn_)
        PQfinish(Of(conn_));
}

// Keeps a healthy connection and replaces any other. A failed attempt stays in conn_ too, because
// Exec and Rows read the error message from it.
void* Pg::Connection() {
    if (conn_ && PQstatus(Of(conn_)) == CONNECTION_OK)
        return conn_;
    if (conn_)
        PQfinish(Of(conn_));
    conn_ = PQconnectdb(conninfo_.c_str());
    return conn_;
}

// A session the server lost (killed or cut) shows only at its next statement: that one is run
// again, once, on a new connection.
void* Pg::Run(const std::string& sql) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        PGconn* conn = Of(Connection());
        // A connection that can't be made is not tried again; the null result tells the caller so.
        if (PQstatus(conn) != CONNECTION_OK)
            return nullptr;
        PGresult* r = PQexec(conn, sql.c_str());
        // The connection's state decides, not the result: an SQL error leaves the connection sound
        // and goes back to the caller, who must clear the result. Only a lost session leads to the
        // second attempt, so a statement should bear being run twice.
        if (PQstatus(conn) == CONNECTION_OK)
            return r;
        PQclear(r);
    }
    return nullptr;
}

std::string Pg::Exec(const std::string& sql) {
    PGresult* r = static_cast<PGresult*>(Run(sql));
    // libpq reports a null result as a fatal error, so a missing connection takes the same path as
    // a failed statement.
    ExecStatusType status = PQresultStatus(r);
    std::string error = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
                            ? ""
                            : Chomp(PQerrorMessage(Of(conn_)));
    PQclear(r);
    // `r` is only tested for null here, to tell a refused statement from one that got no result.
    return r || error.empty() ? error : "no connection: " + error;
}

// Only statements that return a row set belong here: an UPDATE without RETURNING comes back as an
// "<error> " row even when it succeeds.
std::vector<std::vector<std::string>> Pg::Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGresult* r = static_cast<PGresult*>(Run(sql));
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        rows.push_back({"<error> " + Chomp(PQerrorMessage(Of(conn_)))});
        PQclear(r);
        return rows;
    }
    for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r); ++c)
            row.push_back(PQgetisnull(r, i, c) ? "<null>" : PQgetvalue(r, i, c));
        rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
}

std::string Pg::Text(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

// Fills in the same dates, customers and goods as MakeSalesFiles. The triggers are in place before
// the rows, so these inserts notify as well.
void MakeServerTables(Pg& admin, int rows) {
    const std::string n = std::to_string(rows);
    // Sent as one string without transaction commands, the statements run as a single transaction:
    // one failure undoes them all.
    std::string error = admin.Exec(
        std::string(testpg::kSalesTables) +
        "CREATE FUNCTION prodaja_notify() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_notify('prodaja_' || TG_RELID::text, ''); RETURN NULL; END $$;"
        "CREATE TRIGGER prodaja_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON "
        "\"Prodaja\" FOR EACH STATEMENT EXECUTE FUNCTION prodaja_notify();"
        "CREATE TRIGGER prodaja_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON kupci "
        "FOR EACH STATEMENT EXECUTE FUNCTION prodaja_notify();"
        "CREATE TRIGGER prodaja_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON \"Roba\" "
        "FOR EACH STATEMENT EXECUTE FUNCTION prodaja_notify();"
        "INSERT INTO \"Prodaja\" SELECT i, date '2024-03-01' + i % 28, i, 1 + i % 3 FROM "
        "generate_series(1, " +
        n +
        ") i;"
        "INSERT INTO kupci SELECT i, 'Kupac ' || i FROM generate_series(1, " +
        n +
        ") i;"
        "INSERT INTO \"Roba\" SELECT i, 'Roba ' || i FROM generate_series(1, " +
        n + ") i;");
    if (!error.empty()) {
        std::fprintf(stderr, "cannot make the server tables: %s\n", error.c_str());
        std::abort();
    }
}

void EmptyServerTables(Pg& admin) {
    // One TRUNCATE empties all three or none. It waits for other transactions using the tables and
    // fires their notify triggers.
    std::string error = admin.Exec("TRUNCATE \"Prodaja\", kupci, \"Roba\"");
    if (!error.empty()) {
        std::fprintf(stderr, "cannot empty the server tables: %s\n", error.c_str());
        std::abort();
    }
}

void WriteTablesConf(const std::string& dir, const std::string& server) {
    const std::string path = dir + "/tables.conf";
    {
        // The inner block closes the stream, so the line is written out before the mode is set and
        // the function returns.
        std::ofstream out(path, std::ios::trunc);
        out << "server = " << server << "\n";
    }
    ::chmod(path.c_str(), 0600);
}

// In a keyword=value string libpq lets the later setting win, so "port=1 port=2" connects to 2.
// The value goes in unquoted and so can't be empty or hold spaces.
std::string WithSetting(const std::string& conninfo, const std::string& key,
                        const std::string& value) {
    return conninfo + " " + key + "=" + value;
}

int CutSessions(Pg& admin, const std::string& database, const std::string& application) {
    // Leaves out the admin's own session, which would otherwise end itself. Names go in as quoted
    // SQL text and must not contain a single quote.
    std::string which = "datname = '" + database + "' AND pid <> pg_backend_pid()";
    if (!application.empty())
        which += " AND application_name = '" + application + "'";
    // The second argument waits for each session to end, its locks with it.
    std::string ended = admin.Text(
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
        "WHERE " +
        which);
    // Text marks a failed query with a leading '<', which becomes -1; otherwise this is the number
    // of sessions that ended within the 10 seconds.
    return ended.empty() || ended[0] == '<' ? -1 : std::stoi(ended);
}

// Matches part of the message, so text around it doesn't matter, but a changed wording must be
// changed here too.
bool ClearServerError(const std::string& message) {
    return message.find("The connection to the server was lost") != std::string::npos ||
           message.find("The server could not be reached") != std::string::npos;
}

bool ChangedWhileLost(const std::string& message) {
    return message.find(
               "Another user changed the row while the connection to the server was "
               "lost; your changes were not saved.") != std::string::npos;
}

// The env file is read only after a successful start; otherwise admin_ stays empty.
OwnCluster::OwnCluster() {
    if (Run("start"))
        admin_ = EnvValue(dir_.File("env"), "PRODAJA_TEST_PG_ADMIN");
}

// The body runs before dir_ is destroyed, so the cluster is stopped while its folder still exists.
OwnCluster::~OwnCluster() {
    Run("stop");
}

bool OwnCluster::Crash() {
    return Run("crash");
}

bool OwnCluster::Resume() {
    return Run("resume");
}

// Single quotes keep spaces in both paths intact, so neither path may contain a single quote. Only
// exit status 0 counts as success; the script's error output stays visible.
bool OwnCluster::Run(const std::string& action) {
    std::string command = std::string("'") + PRODAJA_SOURCE_DIR + "/tools/pg-cluster.sh' " +
                          action + " '" + dir_.Path() + "' > /dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace rel
