// SPDX-License-Identifier: GPL-3.0-or-later
#include "PgServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testpg {

namespace {

// Gives a test a PostgreSQL database of its own, from creation to drop. The constructor takes the
// admin connection string from the environment, creates a database under a fresh name and derives
// the connection string for it. Statements then run over one admin connection, opened at first use
// and kept, and the destructor closes it before dropping the database. Errors are reported as
// GoogleTest failures, and smart pointers free libpq's results and connections on every return and
// throw.
constexpr char kHowToRun[] =
    "tests against PostgreSQL need the test server that ./test.sh starts (by hand: "
    "tools/pg-cluster.sh start DIR, then source DIR/env)";

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// A variable of the server's env file; a missing one fails the running test.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so callers can test the returned string alone.
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set: " << kHowToRun;
        return "";
    }
    return value;
}

// libpq ends its messages with a newline, which is cut off so that the text fits inside a longer
// line.
std::string Message(PGconn* connection) {
    std::string message = PQerrorMessage(connection);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// PQresultStatus gives PGRES_FATAL_ERROR for a null result, so a PQexec that returned nothing
// counts as failed too.
bool Succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The process id keeps processes apart, the counter the databases of one process, and the random
// part a process whose id an earlier crashed one had and whose database is still there.
std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::ostringstream name;
    // std::hex stays in force once set, so it comes after the decimal process id and counter:
    // prodaja_test_4711_0_9f3a01bc. The longest such name has 43 characters, within PostgreSQL's
    // 63-byte limit for identifiers.
    name << "prodaja_test_" << ::getpid() << '_' << counter++ << '_' << std::hex << random();
    return name.str();
}

std::string QuotedIdentifier(PGconn* connection, const std::string& name) {
    // The quoted text belongs to libpq: it is copied first and then released with PQfreemem, which
    // accepts null.
    char* quoted = PQescapeIdentifier(connection, name.c_str(), name.size());
    std::string out = quoted ? quoted : name;
    PQfreemem(quoted);
    return out;
}

// `conninfo` naming `dbname` instead of its own database.
std::string WithDatabase(const std::string& conninfo, const std::string& dbname) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        ADD_FAILURE() << "PRODAJA_TEST_PG_ADMIN is no libpq connection string: "
                      << (error ? error : "out of memory");
        PQfreemem(error);
        return "";
    }
    std::string out;
    // The parsed list holds every option libpq knows, with a null val for those not given, and
    // these are skipped. With the name t1, "host=/run/pg dbname=postgres" becomes "host=/run/pg
    // dbname=t1". Values have lost their quoting in the parse, so ConnValue puts it back.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr && std::string(option->keyword) != "dbname")
            out += std::string(option->keyword) + '=' + ConnValue(option->val) + ' ';
    }
    PQconninfoFree(options);
    return out + "dbname=" + ConnValue(dbname);
}

}  // namespace

Connection Connect(const std::string& conninfo) {
    return Connection(PQconnectdb(conninfo.c_str()));
}

std::string ConnValue(const std::string& value) {
    // An empty value needs quotes: libpq skips blanks after the equals sign, so in "user=
    // dbname=x" it would take dbname=x as the user. A value like it's becomes 'it\'s'.
    bool plain = !value.empty();
    for (char c : value)
        plain = plain && c != ' ' && c != '\'' && c != '\\' && c != '\t' && c != '\n' && c != '=';
    if (plain)
        return value;
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::string PasswordRolePassword() {
    const std::string path = Variable("PRODAJA_TEST_PG_PASSWORD_FILE");
    // Variable has already failed the test here, so no second failure is added.
    if (path.empty())
        return "";
    std::ifstream file(path);
    std::string password;
    if (!std::getline(file, password) || password.empty())
        ADD_FAILURE() << "cannot read the password of " << kPasswordRole << " from " << path << ": "
                      << kHowToRun;
    return password;
}

Database::Database() : server_(Variable("PRODAJA_TEST_PG_ADMIN")) {
    // A throw from the constructor means the destructor does not run, so no drop is tried for a
    // database that was not created.
    if (server_.empty())
        throw std::runtime_error("no test PostgreSQL server");
    Connection server = Connect(server_);
    if (PQstatus(server.get()) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot reach the test PostgreSQL server at PRODAJA_TEST_PG_ADMIN=\""
                      << server_ << "\": " << Message(server.get()) << "\n"
                      << kHowToRun;
        throw std::runtime_error("no test PostgreSQL server");
    }
    // A name taken already (by a database left behind) is only tried again with another.
    for (int attempt = 1;; ++attempt) {
        name_ = UniqueName();
        Result result(PQexec(server.get(),
                             ("CREATE DATABASE " + QuotedIdentifier(server.get(), name_)).c_str()));
        if (Succeeded(result.get()))
            break;
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        // 42P04 is PostgreSQL's code for a database name already in use. Four such clashes lead to
        // another name; a fifth, or any other error, ends the test.
        if (attempt < 5 && state != nullptr && std::string(state) == "42P04")
            continue;
        ADD_FAILURE() << "cannot create the test database " << name_ << ": "
                      << Message(server.get());
        throw std::runtime_error("no test database");
    }
    conninfo_ = WithDatabase(server_, name_);
}

Database::~Database() {
    // This object's session ends first, and the drop goes over a connection to the server's own
    // database, because PostgreSQL refuses to drop the database a session is connected to.
    admin_.reset();
    Connection server = Connect(server_);
    if (PQstatus(server.get()) != CONNECTION_OK) {
        // Reported without a throw, since an exception leaving a destructor ends the process.
        ADD_FAILURE() << "cannot reach the test PostgreSQL server to drop " << name_ << ": "
                      << Message(server.get());
        return;
    }
    Result result(PQexec(
        server.get(),
        ("DROP DATABASE " + QuotedIdentifier(server.get(), name_) + " WITH (FORCE)").c_str()));
    if (!Succeeded(result.get()))
        ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << Message(server.get());
}

std::string Database::PasswordConnInfo(const std::string& role) const {
    const std::string host = Variable("PRODAJA_TEST_PG_HOST");
    const std::string port = Variable("PRODAJA_TEST_PG_PORT");
    return "host=" + ConnValue(host) + " port=" + ConnValue(port) + " user=" + ConnValue(role) +
           " dbname=" + ConnValue(name_);
}

PGconn* Database::Admin() {
    // A failed connection is kept as well: later statements fail on it with libpq's message and no
    // new attempt is made.
    if (!admin_) {
        admin_ = Connect(conninfo_);
        if (PQstatus(admin_.get()) != CONNECTION_OK)
            ADD_FAILURE() << "cannot connect to the test database " << name_ << ": "
                          << Message(admin_.get());
    }
    return admin_.get();
}

bool Database::Exec(const std::string& sql) {
    PGconn* connection = Admin();
    // Several statements in one string run as a single transaction unless they contain their own
    // BEGIN or COMMIT, so a failing one also undoes those before it.
    Result result(PQexec(connection, sql.c_str()));
    if (Succeeded(result.get()))
        return true;
    ADD_FAILURE() << sql << ": " << Message(connection);
    return false;
}

std::vector<std::string> Database::Column(const std::string& sql) {
    std::vector<std::string> out;
    PGconn* connection = Admin();
    Result result(PQexec(connection, sql.c_str()));
    // A statement that returns no rows, such as a plain UPDATE, gives PGRES_COMMAND_OK and is a
    // failure here; Exec is the method for those.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << Message(connection);
        return out;
    }
    for (int row = 0; row < PQntuples(result.get()); ++row)
        out.push_back(PQgetisnull(result.get(), row, 0) ? "<null>"
                                                        : PQgetvalue(result.get(), row, 0));
    return out;
}

std::string Database::Text(const std::string& sql) {
    const auto column = Column(sql);
    return column.empty() ? "<none>" : column[0];
}

}  // namespace testpg
