// SPDX-License-Identifier: GPL-3.0-or-later
// The suite's helpers for tables kept on a PostgreSQL server: an admin connection of its own
// that survives the server's restarts, the three tables as prodaja-tables makes them, the
// tables.conf that points a folder at them, and a cluster of the suite's own to crash.
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"

namespace rel {

// An admin connection outside the program, opened at the first statement and opened again
// after the server went away.
class Pg {
public:
    explicit Pg(std::string conninfo);
    ~Pg();
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;
    const std::string& ConnInfo() const { return conninfo_; }
    // Runs statements; returns the server's message on failure, empty on success.
    std::string Exec(const std::string& sql);
    // Every row, each column as text ("<null>" for null); one "<error> ..." row on failure.
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    std::string Text(const std::string& sql);  // first column of the first row, or "<none>"

private:
    void* Connection();
    void* Run(const std::string& sql);  // the PGresult, or null without a connection
    std::string conninfo_;
    void* conn_ = nullptr;
};

// The three tables of the usual shape with the notify trigger, `rows` sales, customers and goods
// each (as MakeSalesFiles does for files). Aborts when the server refuses.
void MakeServerTables(Pg& admin, int rows);
// Empties the three tables made by MakeServerTables.
void EmptyServerTables(Pg& admin);
// Writes `dir`/tables.conf naming `server`, mode 0600.
void WriteTablesConf(const std::string& dir, const std::string& server);
// `conninfo` with `key`=`value` appended (a later key wins in libpq).
std::string WithSetting(const std::string& conninfo, const std::string& key,
                        const std::string& value);

// Ends the sessions of `database` whose application_name is `application` (every session but
// the caller's when empty) and waits until they are gone; returns how many were ended.
int CutSessions(Pg& admin, const std::string& database, const std::string& application = "");

// The engine's words for a server that went away, or refused the reconnect.
bool ClearServerError(const std::string& message);
// The engine's words for the row another user changed while this one's connection was lost.
bool ChangedWhileLost(const std::string& message);

// A cluster of the suite's own, made by tools/pg-cluster.sh in a folder of its own, to kill and
// start again without touching the server other tests share.
class OwnCluster {
public:
    OwnCluster();   // starts it; ok() tells whether it runs
    ~OwnCluster();  // stops it and removes its files
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;
    bool Ok() const { return !admin_.empty(); }
    // The admin role over the private socket, in the server's own database.
    const std::string& AdminConnInfo() const { return admin_; }
    // kill -9 of the postmaster and every backend; then the server started on the same files.
    bool Crash();
    bool Resume();

private:
    bool Run(const std::string& action);
    testsupport::TempDir dir_;  // removed after the stop
    std::string admin_;
};

}  // namespace rel
