// A test's own empty database on the PostgreSQL server that ./test.sh starts (tools/pg-cluster.sh),
// found through the PRODAJA_TEST_PG_* variables of the server's env file. Without that server a
// test fails, never skips: a run that did not reach the server must not look green.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace testpg {

// The role that logs in over 127.0.0.1 with a password, as a till does. The admin role, postgres,
// logs in over the server's private socket without one.
inline constexpr char kPasswordRole[] = "till_pw";

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
// A libpq connection, closed at the end.
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// Opens `conninfo`; a failed connection is returned too, for PQstatus and PQerrorMessage.
Connection Connect(const std::string& conninfo);

// `value` as a libpq connection string takes it: quoted when it holds blanks, quotes or nothing.
std::string ConnValue(const std::string& value);

// The password role's password, read from PRODAJA_TEST_PG_PASSWORD_FILE. When it cannot be read,
// fails the running test and returns "".
std::string PasswordRolePassword();

class Database {
public:
    // Creates a database with a name no other test or process uses. When the server is not
    // configured or cannot be reached, fails the running test (naming ./test.sh) and throws
    // std::runtime_error, which ends the test: nothing runs against a database that is not there.
    Database();
    // Drops the database, ending any session still in it.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& Name() const { return name_; }
    // The admin role, a superuser, in this database over the server's private socket.
    std::string ConnInfo() const { return conninfo_; }
    // `role` in this database over 127.0.0.1, without a password: the way a till names the
    // server. Any role may connect; rights on tables are the fixture's to grant.
    std::string PasswordConnInfo(const std::string& role = kPasswordRole) const;

    // Runs statements (several, separated by ";") as the admin role in this database; a failure
    // fails the running test with the server's message and returns false.
    bool Exec(const std::string& sql);
    // The first column of every row as text, "<null>" for null.
    std::vector<std::string> Column(const std::string& sql);
    // The first column of the first row: "<none>" without a row.
    std::string Text(const std::string& sql);

private:
    // The admin connection to this database, opened at the first statement and kept.
    PGconn* Admin();

    std::string server_;  // the admin role's connection string to the server's own database
    std::string name_;
    std::string conninfo_;
    Connection admin_;
};

}  // namespace testpg
