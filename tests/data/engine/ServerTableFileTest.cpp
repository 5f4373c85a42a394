// SPDX-License-Identifier: GPL-3.0-or-later
// Whole server tables made and filled in one transaction, on the server ./test.sh starts: what is
// made opens as the program opens it, and a failure anywhere leaves the server as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "Engine.h"
#include "PgServer.h"
#include "Refusals.h"
#include "TempDir.h"
#include "postgresql/ServerTableFile.h"

namespace {

using engine::FieldType;
using engine::NewColumn;
using engine::ServerTables;
using engine::Value;

using testrefusals::HasLine;
using testrefusals::Refusal;

// The key is asked for as a plain Integer with the key flag set, and opens as AutoInc. The 250 is
// the text size, which must come back unchanged when the table is opened.
const std::vector<NewColumn> kCustomers = {{"IDKupca", FieldType::Integer, 0, true},
                                           {"ImeKupca", FieldType::String, 250, false}};

class ServerTableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::Start();
        config_ = engine::ConfigForServer(server_.ConnInfo(), "--server");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before Open can read it.
        std::ofstream(dir_.File("tables.conf")) << "server = " << server_.ConnInfo() << "\n";
    }

    // The table as the program opens it, through the folder's tables.conf.
    std::unique_ptr<engine::Cursor> Open(const std::string& file) {
        engine::Database db(dir_.Path());
        auto cursor = engine::Cursor::Open(db, file);
        // Every column is bound in table order, so the tests can give Insert one value per column
        // by position.
        std::vector<int> all;
        for (size_t i = 0; i < cursor->DescribeFields().size(); ++i)
            all.push_back(static_cast<int>(i));
        cursor->BindColumns(all);
        return cursor;
    }

    // Leaves `kupci` committed and empty, so a later failure in a test can't take the table itself
    // away.
    void MakeCustomers() {
        ServerTables work(config_, "kupci");
        work.Create("kupci", kCustomers);
        work.Commit();
    }

    // The tables made, but for the versions table the tools keep beside them.
    std::string Tables() {
        // Names come sorted and joined by single spaces, and "" means no table. Relkind 'r' leaves
        // out indexes and the sequences behind identity columns.
        std::string names;
        for (const auto& n :
             server_.Column("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = "
                            "'public'::regnamespace AND relname <> 'prodaja_versions' ORDER BY 1"))
            names += (names.empty() ? "" : " ") + n;
        return names;
    }

    testpg::Database server_;
    testsupport::TempDir dir_;
    engine::Config config_;
};

// Both tables are made in one work and opened only after it has ended. PostgreSQL keeps trigger
// names unique per table, not per schema, so a count of 2 under one name means one trigger on each
// table.
TEST_F(ServerTableFileTest, CreateMakesTablesTheProgramOpensWithTheTrigger) {
    {
        ServerTables work(config_, "kupci, Prodaja");
        work.Create("kupci", kCustomers);
        work.Create("Prodaja", {{"IDProdaje", FieldType::Integer, 0, true},
                                {"Datum", FieldType::Date, 0, false},
                                {"Kupac", FieldType::Integer, 0, false}});
        // Asked before the commit: the work sees its own new tables, finds them whatever the case
        // of the name, and gives the key in the spelling it was created with.
        EXPECT_EQ(work.KeyOf("KUPCI"), "IDKupca");
        EXPECT_TRUE(work.Notifies("prodaja"));
        work.Commit();
    }
    auto cursor = Open("kupci.db");
    const auto& columns = cursor->DescribeFields();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0].type, FieldType::AutoInc);
    EXPECT_EQ(columns[1].type, FieldType::String);
    EXPECT_EQ(columns[1].size, 250);
    EXPECT_FALSE(cursor->ReadOnly());
    EXPECT_EQ(Open("Prodaja.db")->DescribeFields()[1].type, FieldType::Date);
    // Another program's write reaches the tills through the trigger.
    EXPECT_EQ(server_.Text("SELECT count(*) FROM pg_trigger WHERE tgname = 'prodaja_notify'"), "2");
    // No value for the key leaves the numbering to the server, which starts an empty table at 1.
    EXPECT_EQ(cursor->Insert({std::nullopt, Value::Text("Ana")}), 1);
}

// Finish completes the writer's rows but not the transaction. The block ends without Commit, so
// the rows and the table itself are both rolled back.
TEST_F(ServerTableFileTest, NothingIsMadeUnlessCommitted) {
    {
        ServerTables work(config_, "kupci");
        work.Create("kupci", kCustomers);
        auto writer = work.Append("kupci", {"IDKupca", "ImeKupca"}, false);
        writer->Add({Value::Int(1), Value::Text("Ana")});
        writer->Finish();
    }
    EXPECT_EQ(Tables(), "");
}

// `words` is a piece of the expected message, not the whole of it, and `name` becomes part of the
// test's name.
struct BadCreate {
    const char* name;
    std::string table;
    std::vector<NewColumn> columns;
    const char* words;
};

// googletest finds this overload by the argument's type and prints the case name instead of the
// bytes of the struct.
void PrintTo(const BadCreate& c, std::ostream* os) {
    *os << c.name;
}

// The first case has good columns and fails only because `KUPCI` meets the existing `kupci`. It
// copies kCustomers, which therefore has to be defined above this array in the same file.
const BadCreate kBadCreates[] = {
    {"TableThereInOtherCase", "KUPCI", kCustomers, "already exists on the server"},
    {"NoColumns", "t", {}, "has no columns"},
    {"NoKey", "t", {{"a", FieldType::Integer, 0, false}}, "needs an integer key"},
    {"TextKey", "t", {{"a", FieldType::String, 10, true}}, "needs an integer key"},
    {"TwoKeys",
     "t",
     {{"a", FieldType::Integer, 0, true}, {"b", FieldType::Integer, 0, true}},
     "more than one key"},
    {"NameTwice",
     "t",
     {{"a", FieldType::Integer, 0, true}, {"A", FieldType::Date, 0, false}},
     "named twice"},
    {"CountingColumnNotTheKey",
     "t",
     {{"a", FieldType::Integer, 0, true}, {"b", FieldType::AutoInc, 0, false}},
     "not the key"},
    {"TypeTheServerDoesNotHold",
     "t",
     {{"a", FieldType::Integer, 0, true}, {"b", FieldType::Word, 0, false}},
     "does not hold"},
    {"TextWithoutSize",
     "t",
     {{"a", FieldType::Integer, 0, true}, {"b", FieldType::String, 0, false}},
     "no size"},
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadCreateTest : public ServerTableFileTest,
                      public ::testing::WithParamInterface<BadCreate> {};

TEST_P(BadCreateTest, IsRefusedAndNothingIsMade) {
    // A committed table must be there beforehand, both for the case that clashes with it and to
    // show at the end that a refusal leaves it alone.
    MakeCustomers();
    const auto& c = GetParam();
    ServerTables work(config_, c.table);
    auto refusal = Refusal([&] { work.Create(c.table, c.columns); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->ErrorCode(), engine::kErrWrite);
    EXPECT_NE(refusal->Message().find(c.words), std::string::npos) << refusal->Message();
    // The work is spoiled: it commits nothing.
    EXPECT_TRUE(Refusal([&] { work.Commit(); }));
    EXPECT_EQ(Tables(), "kupci");
}

// googletest accepts only letters, digits and underscores in these names, and each must be unique,
// which binds the `name` of any new case.
INSTANTIATE_TEST_SUITE_P(Cases, BadCreateTest, ::testing::ValuesIn(kBadCreates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTableFileTest, RowsOneByOneGetNumbersAndATakenKeyRollsAllBack) {
    MakeCustomers();
    {
        ServerTables work(config_, "kupci");
        // The column names are given in lower case on purpose: they must still find IDKupca and
        // ImeKupca.
        auto writer = work.Append("kupci", {"idkupca", "imekupca"}, false);
        writer->Add({Value::Null(), Value::Text("Ana")});
        writer->Add({Value::Int(7), Value::Text("Boris")});
        // As in a table file, a row without a key gets the number after the largest.
        writer->Add({Value::Null(), Value::Text("Dušan")});
        writer->Finish();
        work.Commit();
    }
    // ORDER BY 1 sorts the joined text, not the number. The two orders agree here only because
    // every key has one digit; a key of 10 would sort before 7.
    EXPECT_EQ(server_.Column("SELECT \"IDKupca\" || ' ' || \"ImeKupca\" FROM kupci ORDER BY 1"),
              (std::vector<std::string>{"1 Ana", "7 Boris", "8 Dušan"}));
    // The numbers the server gives go on past the largest key written.
    EXPECT_EQ(Open("kupci.db")->Insert({std::nullopt, Value::Text("Milica")}), 9);

    ServerTables work(config_, "kupci");
    auto writer = work.Append("kupci", {"IDKupca", "ImeKupca"}, false);
    // A good row goes in ahead of the bad one, so its absence afterwards shows that the whole work
    // was undone and not just the failing row.
    writer->Add({Value::Int(20), Value::Text("Jelena")});
    // Written one by one, a taken key is refused by Add itself; a copy's bad value shows only at
    // Finish, as ABadRowInACopyRollsEveryTableBack checks.
    auto refusal = Refusal([&] { writer->Add({Value::Int(7), Value::Text("Marko")}); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->ErrorCode(), engine::kErrKeyViolation);
    EXPECT_TRUE(HasLine(*refusal, "Column: IDKupca")) << refusal->Message();
    // Key 21 is free, yet the row is refused: after one failure the writer takes nothing more.
    EXPECT_TRUE(Refusal([&] { writer->Add({Value::Int(21), Value::Text("Nikola")}); }));
    EXPECT_TRUE(Refusal([&] { writer->Finish(); }));
    // Letting the writer go doesn't clear the failure; the work remembers it and still refuses to
    // commit.
    writer.reset();
    EXPECT_TRUE(Refusal([&] { work.Commit(); }));
    // The four rows are 1, 7 and 8 from the first work and 9 from the cursor's Insert. Row 20 is
    // gone.
    EXPECT_EQ(server_.Text("SELECT count(*) FROM kupci"), "4");
}

TEST_F(ServerTableFileTest, ACopyCarriesEveryKindOfValue) {
    // The id is a bigint because a row below has key 3000000000, past the 2147483647 an integer
    // holds. BY DEFAULT lets rows bring their own ids.
    ASSERT_TRUE(server_.Exec(
        "CREATE TABLE t (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, s text, "
        "d date, f double precision, b bytea)"));
    {
        ServerTables work(config_, "t");
        EXPECT_FALSE(work.HoldsRows("t"));
        auto writer = work.Append("T", {"id", "s", "d", "f", "b"}, true);
        // Tab, line breaks and backslash have meanings of their own in COPY's text format, so they
        // show whether values are escaped. The blob is given its length of 2, since a string built
        // from the bare literal would stop at the leading zero byte.
        writer->Add({Value::Int(5), Value::Text("tab\there\nnew line \\ back\r"),
                     Value::Text("2024-02-29"), Value::Real(0.1),
                     Value::Blob(std::string("\0\xff", 2))});
        writer->Add(
            {Value::Int(3000000000), Value::Null(), Value::Null(), Value::Null(), Value::Null()});
        writer->Finish();
        work.Commit();
    }
    // concat_ws skips NULLs but keeps empty strings, so the second row reads as the bare id only
    // if its four other values arrived as real NULLs; empty text would leave a bar behind.
    EXPECT_EQ(
        server_.Column("SELECT concat_ws('|', id, s, d, f, encode(b, 'hex')) FROM t ORDER BY id"),
        (std::vector<std::string>{"5|tab\there\nnew line \\ back\r|2024-02-29|0.1|00ff",
                                  "3000000000"}));
    // Ids written explicitly don't move an identity sequence by themselves. Getting 3000000001
    // shows it was set past the largest key copied, so a later insert won't collide.
    EXPECT_EQ(server_.Text("SELECT nextval(pg_get_serial_sequence('t', 'id'))"), "3000000001");
    ServerTables work(config_, "t");
    EXPECT_TRUE(work.HoldsRows("t"));
}

TEST_F(ServerTableFileTest, ABadRowInACopyRollsEveryTableBack) {
    MakeCustomers();
    ASSERT_TRUE(
        server_.Exec("CREATE TABLE \"Roba\" (\"IDRobe\" integer PRIMARY KEY, \"Cena\" integer)"));
    ServerTables work(config_, "kupci, Roba");
    auto customers = work.Append("kupci", {"IDKupca", "ImeKupca"}, true);
    customers->Add({Value::Int(1), Value::Text("Ana")});
    // The first copy is finished before the second starts, as a PostgreSQL connection carries one
    // COPY at a time.
    customers->Finish();
    customers.reset();
    auto goods = work.Append("Roba", {"IDRobe", "Cena"}, true);
    goods->Add({Value::Int(1), Value::Int(10)});
    // Add accepts text for an integer column without complaint; the refusal comes at Finish.
    goods->Add({Value::Int(2), Value::Text("ten")});
    auto refusal = Refusal([&] { goods->Finish(); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->ErrorCode(), engine::kErrWrite);
    EXPECT_NE(refusal->Message().find("Cena"), std::string::npos) << refusal->Message();
    goods.reset();
    EXPECT_TRUE(Refusal([&] { work.Commit(); }));
    // The customers' copy had finished without error, yet its row is gone too: both tables share
    // one transaction.
    EXPECT_EQ(server_.Text("SELECT count(*) FROM kupci"), "0");
    EXPECT_EQ(server_.Text("SELECT count(*) FROM \"Roba\""), "0");
}

TEST_F(ServerTableFileTest, AppendRefusesWhatItCannotWrite) {
    MakeCustomers();
    ASSERT_TRUE(server_.Exec("CREATE TABLE nokey (a integer); CREATE TABLE other (a integer)"));
    struct Case {
        const char* table;
        std::vector<std::string> columns;
        bool bulk;
        int code;
    };
    // In order: no such table, a table without a key, a column the table lacks, and a copy that
    // leaves out the key column. One by one, the last would be allowed, since missing keys are
    // numbered there.
    const Case cases[] = {
        {"missing", {"a"}, false, engine::kErrNoSuchTable},
        {"nokey", {"a"}, false, engine::kErrNotATable},
        {"kupci", {"ImeKupca", "Grad"}, false, engine::kErrWrite},
        {"kupci", {"ImeKupca"}, true, engine::kErrWrite},  // a copy must give the keys
    };
    for (const auto& c : cases) {
        // Each case gets a work of its own, because a refusal spoils the work it happens in.
        ServerTables work(config_, c.table);
        auto refusal = Refusal([&] { work.Append(c.table, c.columns, c.bulk); });
        ASSERT_TRUE(refusal) << c.table;
        EXPECT_EQ(refusal->ErrorCode(), c.code) << c.table << ": " << refusal->Message();
    }
    ServerTables work(config_, "kupci");
    auto writer = work.Append("kupci", {"IDKupca", "ImeKupca"}, true);
    // Naming the key column isn't enough for a copy: each row must hold a key, and a null is
    // refused at Add, where the one-by-one writer would number the row.
    auto refusal = Refusal([&] { writer->Add({Value::Null(), Value::Text("Ana")}); });
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->Message().find("gives no key"), std::string::npos);
    // A table without a key can't be appended to but can still be asked about: KeyOf answers with
    // an empty name instead of refusing. `other` was made by plain SQL, so it has no trigger.
    ServerTables plain(config_, "nokey");
    EXPECT_EQ(plain.KeyOf("nokey"), "");
    EXPECT_FALSE(plain.Notifies("other"));
}

TEST_F(ServerTableFileTest, AServerThatCannotBeReachedOrAPasswordInTheLineIsRefused) {
    // The constructor itself must connect, so the refusal comes before any table is asked for. The
    // timeout keeps the test short where the port gives no answer.
    auto unreachable = Refusal([&] {
        ServerTables work(engine::ConfigForServer("host=127.0.0.1 port=1 connect_timeout=2", "x"),
                          "kupci");
    });
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->ErrorCode(), engine::kErrServer);
    EXPECT_NE(unreachable->Message().find("could not be reached"), std::string::npos);
    // Refused while the settings are read, with no ServerTables made.
    auto password = Refusal(
        [&] { engine::ConfigForServer(server_.ConnInfo() + " password=secret", "--server"); });
    ASSERT_TRUE(password);
    EXPECT_EQ(password->ErrorCode(), engine::kErrConfig);
    EXPECT_NE(password->Message().find("stored in the clear"), std::string::npos);
    // The second argument of ConfigForServer comes back as the place to look, so a user sees which
    // option held the line.
    EXPECT_TRUE(HasLine(*password, "File: --server"));
}

}  // namespace
