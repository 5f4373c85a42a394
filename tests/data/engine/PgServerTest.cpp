// SPDX-License-Identifier: GPL-3.0-or-later
// The test server as the suites meet it: a database of the test's own, empty and gone at the end,
// and logins over 127.0.0.1 that need the role's password, as a till's do.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "PgServer.h"

namespace {

using testpg::Database;

TEST(PgServer, FreshDatabaseIsEmptyAndWritable) {
    Database db;
    EXPECT_EQ(db.Text("SELECT current_database()"), db.Name());
    // The admin role comes over the private socket, where the server has no address.
    EXPECT_EQ(db.Text("SELECT inet_server_addr()"), "<null>");
    EXPECT_EQ(
        db.Text("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname !~ '^pg_' AND n.nspname <> 'information_schema'"),
        "0");
    ASSERT_TRUE(
        db.Exec("CREATE TABLE Roba (Sifra integer PRIMARY KEY, Naziv varchar(40));"
                "INSERT INTO Roba VALUES (1, 'Čokolada'), (2, NULL)"));
    EXPECT_EQ(db.Column("SELECT Naziv FROM Roba ORDER BY Sifra"),
              (std::vector<std::string>{"Čokolada", "<null>"}));
}

TEST(PgServer, DatabasesAreIndependentAndDroppedEvenWithASessionLeft) {
    Database first;
    std::string secondName;
    testpg::Connection left;
    {
        Database second;
        EXPECT_NE(second.Name(), first.Name());
        ASSERT_TRUE(second.Exec("CREATE TABLE kupci (Sifra integer PRIMARY KEY)"));
        EXPECT_EQ(first.Text("SELECT to_regclass('kupci') IS NULL"), "t");
        secondName = second.Name();
        left = testpg::Connect(second.ConnInfo());
        ASSERT_EQ(PQstatus(left.get()), CONNECTION_OK) << PQerrorMessage(left.get());
    }
    EXPECT_EQ(first.Text("SELECT count(*) FROM pg_database WHERE datname = '" + secondName + "'"),
              "0");
}

enum class Password { Right, Wrong, None };

struct LoginCase {
    const char* name;
    const char* role;
    Password password;
    bool connects;
    const char* error;  // a part of libpq's message when refused
};

const LoginCase kLoginCases[] = {
    {"RightPassword", testpg::kPasswordRole, Password::Right, true, ""},
    {"WrongPassword", testpg::kPasswordRole, Password::Wrong, false,
     "password authentication failed"},
    // What the password dialog answers: libpq had no password to give.
    {"NoPassword", testpg::kPasswordRole, Password::None, false, "no password supplied"},
    // Trust is for the private socket only.
    {"AdminOverTcp", "postgres", Password::None, false, "no password supplied"},
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class PgServerLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(PgServerLogin, OverTcpOnlyWithThePassword) {
    const LoginCase& c = GetParam();
    Database db;
    const std::string password = testpg::PasswordRolePassword();
    ASSERT_FALSE(password.empty());
    const std::string given = c.password == Password::Right   ? password
                              : c.password == Password::Wrong ? password + "x"
                                                              : "";
    // Neither ~/.pgpass nor PGPASSWORD may give one the case does not.
    testpg::Connection connection =
        testpg::Connect(db.PasswordConnInfo(c.role) + " password=" + testpg::ConnValue(given) +
                        " passfile=/nonexistent/prodaja-pgpass");
    const std::string message = PQerrorMessage(connection.get());
    ASSERT_EQ(PQstatus(connection.get()) == CONNECTION_OK, c.connects) << message;
    EXPECT_EQ(PQconnectionNeedsPassword(connection.get()) != 0, c.password == Password::None);
    if (!c.connects) {
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        return;
    }
    PGresult* result = PQexec(connection.get(),
                              "SELECT current_user, host(inet_server_addr()), current_database()");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(connection.get());
    EXPECT_EQ(std::string(PQgetvalue(result, 0, 0)), c.role);
    EXPECT_EQ(std::string(PQgetvalue(result, 0, 1)), "127.0.0.1");
    EXPECT_EQ(std::string(PQgetvalue(result, 0, 2)), db.Name());
    PQclear(result);
}

INSTANTIATE_TEST_SUITE_P(Logins, PgServerLogin, testing::ValuesIn(kLoginCases),
                         [](const testing::TestParamInfo<LoginCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
