// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables run as users run it: its exit status, its words, and the files it leaves.
#include "ToolTest.h"

namespace {

using namespace tooltest;

// Each test runs one or more commands through Run and then compares the exit status, the printed
// text and the files left in dir_. Status 0 means done, 1 a refusal or a problem found, and 2 a
// command line that makes no sense. Tests that need tables start with create or demo, spoil or
// change a file with Sql, Write or fs::remove, and only then run the command they are about.
// RefusalTest and CheckTest draw their cases from the tables above them. These three lists give
// name, type and size in column order, and the tests of create and demo both use them.
const std::vector<std::string> kProdaja = {"IDProdaje Integer 0", "Datum Date 0", "Kupac Integer 0",
                                           "Roba Integer 0"};
const std::vector<std::string> kKupci = {"IDKupca Integer 0", "ImeKupca String 250"};
const std::vector<std::string> kRoba = {"IDRobe Integer 0", "ImeRobe String 250"};

TEST_F(ToolTest, HelpAndUsageErrors) {
    Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word :
         {"create [DIR]", "demo [DIR]", "--sales N", "describe FILE", "check [DIR]",
          "import FILE CSV", "export FILE [CSV]", "--date-format", "--separator"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    for (const char* option : {"--version", "-V"}) {
        Result version = Run({option});
        EXPECT_EQ(version.status, 0) << option << ": " << version.err;
        // The whole output is compared, so an extra line or a missing line end fails the test.
        EXPECT_EQ(version.out, std::string("prodaja-tables ") + PRODAJA_VERSION + "\n") << option;
    }
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({"frobnicate"}).status, 2);
    // A negative count and an option without its value are both usage errors. A count of 0
    // customers with sales to make is another matter: DemoDefaultsAndItsRefusals expects status 1
    // for it.
    EXPECT_EQ(Run({"demo", dir_, "--sales", "-3"}).status, 2);
    EXPECT_EQ(Run({"demo", dir_, "--goods"}).status, 2);
    // The two demo commands above name dir_, so this holds only if the options are checked before
    // the folder is made.
    EXPECT_FALSE(fs::exists(dir_)) << "a refused command wrote something";
}

TEST_F(ToolTest, CreateMakesTheThreeFilesWithTheProgramsColumnsAndNoRows) {
    Result r = Run({"create", dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected order puts capitals before small letters, so kupci.db comes last. An exact list
    // also fails if the tool leaves a journal or a temporary file behind.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"Prodaja.db", "Roba.db", "kupci.db"}));
    EXPECT_EQ(Columns(dir_, "Prodaja.db"), kProdaja);
    EXPECT_EQ(Columns(dir_, "kupci.db"), kKupci);
    EXPECT_EQ(Columns(dir_, "Roba.db"), kRoba);
    EXPECT_EQ(Int(File("Prodaja.db"), "SELECT count(*) FROM Prodaja"), 0);
}

// Files made by create carry the change log; older files get it from add-change-log, once.
TEST_F(ToolTest, AddChangeLogGivesOlderFilesTheLogOnce) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    const std::string triggers = "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'";
    EXPECT_EQ(Int(File("kupci.db"), triggers), 3);
    // The triggers and the table all go, so the count of 3 further down can come only from
    // add-change-log and not from create.
    for (const char* file : {"Prodaja.db", "kupci.db", "Roba.db"})
        Sql(File(file),
            "DROP TRIGGER row_changes_insert; DROP TRIGGER row_changes_delete; "
            "DROP TRIGGER row_changes_update; DROP TABLE row_changes");
    Result added = Run({"add-change-log", dir_});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("kupci.db: change log added"), std::string::npos) << added.out;
    for (const char* file : {"Prodaja.db", "kupci.db", "Roba.db"})
        EXPECT_EQ(Int(File(file), triggers), 3) << file;
    // A second run counts as success and differs only in its message.
    Result again = Run({"add-change-log", dir_});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Roba.db: has the change log already"), std::string::npos)
        << again.out;
    EXPECT_EQ(Run({"check", dir_}).status, 0);
}

// One case: the files put in the folder first, under the exact names given here, and the command
// that must then refuse.
struct Refusal {
    const char* name;
    const char* command;
    std::vector<std::string> existing;
};

// One file in the way is enough to stop all three from being written. In the case with roba.DB, a
// file system that tells case apart has no Roba.db, so create has to compare names without regard
// to case.
const Refusal kRefusals[] = {
    {"CreateOverSales", "create", {"Prodaja.db"}},
    {"CreateOverGoodsInOtherCase", "create", {"roba.DB"}},
    {"DemoOverCustomers", "demo", {"kupci.db"}},
    {"DemoOverAllThree", "demo", {"Prodaja.db", "kupci.db", "Roba.db"}},
};

// Failures name the case, not its bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class RefusalTest : public ToolTest, public ::testing::WithParamInterface<Refusal> {};

// The files in the way hold plain text rather than tables, so the refusal must rest on the name
// alone, and the same text afterwards proves that they were not written to.
TEST_P(RefusalTest, WritesNothingWhenAFileExists) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command runs.
    for (const auto& name : GetParam().existing) std::ofstream(File(name)) << "keep " << name;
    auto before = Listing(dir_);
    Result r = Run({GetParam().command, dir_});
    EXPECT_EQ(r.status, 1);
    for (const auto& name : GetParam().existing) {
        // Every file in the way must be named, not just the first: DemoOverAllThree expects three
        // messages from one run.
        EXPECT_NE(r.err.find(File(name) + ": already exists"), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(File(name)), "keep " + name);
    }
    // Catches a run that wrote the free names before it met the taken one.
    EXPECT_EQ(Listing(dir_), before);
}

// GoogleTest puts the returned string in the test's name, so each case's name has to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, DemoFillsFilesTheEngineOpensWithRowsThatHangTogether) {
    // All three counts differ from the defaults of 200, 40 and 30, so an option that is ignored
    // shows up in the counts below.
    Result r = Run({"demo", dir_, "--sales", "500", "--customers", "25", "--goods", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Columns(dir_, "Prodaja.db"), kProdaja);
    EXPECT_EQ(Columns(dir_, "kupci.db"), kKupci);
    EXPECT_EQ(Columns(dir_, "Roba.db"), kRoba);
    std::string sales = File("Prodaja.db");
    EXPECT_EQ(Int(sales, "SELECT count(*) FROM Prodaja"), 500);
    EXPECT_EQ(Int(File("kupci.db"), "SELECT count(*) FROM kupci"), 25);
    EXPECT_EQ(Int(File("Roba.db"), "SELECT count(*) FROM Roba"), 12);
    // Each table lives in a file of its own, and SQLite's foreign keys do not reach across files.
    // Attaching the other two lets one query look for sales whose customer or goods do not exist.
    const std::string attach =
        "ATTACH '" + File("kupci.db") + "' AS k; ATTACH '" + File("Roba.db") + "' AS r;";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sales.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    auto count = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        // A query that fails to prepare or gives no row returns -1, which satisfies neither the
        // checks for 0 nor the one for more than 10. Finalizing a null statement does nothing, so
        // the failed path needs no branch.
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    };
    EXPECT_EQ(
        count("SELECT count(*) FROM Prodaja WHERE Kupac NOT IN (SELECT IDKupca FROM k.kupci)"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM Prodaja WHERE Roba NOT IN (SELECT IDRobe FROM r.Roba)"),
              0);
    // date() gives back YYYY-MM-DD, or NULL for text it cannot read. With 5.3.2024 it gives NULL,
    // and IS NOT counts that row, where <> would yield NULL and let it pass.
    EXPECT_EQ(count("SELECT count(*) FROM Prodaja WHERE typeof(Datum) <> 'text' OR date(Datum) IS "
                    "NOT Datum"),
              0);
    // Comparing as text works because the check above has shown every date to be in year-month-day
    // form. SQLite's 'now' is in UTC, where the local date may already be a day ahead, hence the
    // extra day.
    EXPECT_EQ(count("SELECT count(*) FROM Prodaja WHERE Datum < date('now', '-4 years') OR Datum > "
                    "date('now', '+1 day')"),
              0);
    EXPECT_GT(count("SELECT count(DISTINCT Kupac) FROM Prodaja"), 10);
    // The pattern wants at least one character, a space and at least one more character, so a
    // single word is counted as a failure.
    EXPECT_EQ(count("SELECT count(*) FROM k.kupci WHERE ImeKupca NOT LIKE '_% _%'"), 0)
        << "first and last name";
    EXPECT_EQ(count("SELECT count(*) FROM r.Roba WHERE ImeRobe = 'Hleb'"), 1);
    sqlite3_close(db);
}

// The user's guide tries its examples on the demo folder: the customers it names are there, and
// "bo" in the pick list finds Boris Pavlović alone.
TEST_F(ToolTest, DemoHoldsTheCustomersTheGuideNames) {
    ASSERT_EQ(Run({"demo", dir_}).status, 0);
    const std::string kupci = File("kupci.db");
    // Key and name are joined so that one comparison checks both. It passes only if demo gives
    // these customers the same keys on every run.
    EXPECT_EQ(Rows(kupci,
                   "SELECT IDKupca || '|' || ImeKupca FROM kupci WHERE IDKupca IN (1, 2, 4, 8)"
                   " ORDER BY IDKupca"),
              (std::vector<std::string>{"1|Ana Petrović", "2|Marko Jovanović", "4|Andrej Marković",
                                        "8|Boris Pavlović"}));
    // The query has no limit and the list is compared whole, so a second customer whose name
    // starts the same way fails the test.
    EXPECT_EQ(Rows(kupci, "SELECT ImeKupca FROM kupci WHERE lower(ImeKupca) LIKE 'bo%'"),
              (std::vector<std::string>{"Boris Pavlović"}));
    EXPECT_NE(Int(File("Prodaja.db"), "SELECT Kupac FROM Prodaja WHERE IDProdaje = 1"), 8)
        << "the guide gives the first sale Boris Pavlović as a new customer";
}

TEST_F(ToolTest, DemoDefaultsAndItsRefusals) {
    ASSERT_EQ(Run({"demo", dir_}).status, 0);
    EXPECT_EQ(Int(File("Prodaja.db"), "SELECT count(*) FROM Prodaja"), 200);
    EXPECT_EQ(Int(File("kupci.db"), "SELECT count(*) FROM kupci"), 40);
    EXPECT_EQ(Int(File("Roba.db"), "SELECT count(*) FROM Roba"), 30);
    std::string other = root_ + "/other";
    // Five sales need a customer and there is none to take, so the command has to refuse.
    Result r = Run({"demo", other, "--sales", "5", "--customers", "0"});
    EXPECT_EQ(r.status, 1);
    // Both outcomes are accepted, no folder or an empty one. The order matters, since fs::is_empty
    // throws for a path that does not exist.
    EXPECT_TRUE(!fs::exists(other) || fs::is_empty(other));
}

TEST_F(ToolTest, DescribeShowsTheEnginesViewOrItsError) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    Result r = Run({"describe", File("kupci.db")});
    EXPECT_EQ(r.status, 0);
    // The spacing is part of the comparison: names are padded to the longest, and the sizes 0 and
    // 250 start in the same column.
    EXPECT_EQ(r.out, "IDKupca   Integer    0\nImeKupca  String     250\n");
    Result missing = Run({"describe", File("nema.db")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(File("nema.db")), std::string::npos) << missing.err;
}

// One way to change a freshly made folder, and what check must then report.
struct CheckCase {
    const char* name;
    const char* file;  // changed after create
    // Null removes the file, an empty string leaves it as create made it, and anything else is run
    // on it as SQL.
    const char* sql;
    std::vector<std::string>
        lines;  // each appears as a whole line of the report; {dir}: the folder
    int status;
    const char* bytes = nullptr;  // written over the file instead
};

// The AutoIncKey case shows what check tolerates: other letter case, a shorter text column, an
// auto-increment key and an extra column. The index case fills an index on ImeKupca, then rewrites
// its stored definition to name IDKupca. The columns stay right while index and table disagree, so
// "columns ok" and "Problems found." appear together.
const CheckCase kCheckCases[] = {
    {"AllWell",
     "Prodaja.db",
     "",
     {"prodaja: columns ok", "kupci: columns ok", "roba: columns ok", "All is well."},
     0},
    {"MissingColumn",
     "Prodaja.db",
     "DROP TABLE Prodaja; CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Kupac INTEGER, Roba "
     "INTEGER)",
     {"prodaja: Field 'Datum' not found", "kupci: columns ok"},
     1},
    {"DateAsText",
     "Prodaja.db",
     "DROP TABLE Prodaja; CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum VARCHAR(10), "
     "Kupac "
     "INTEGER, Roba INTEGER)",
     {"prodaja: Type mismatch for field 'Datum', expecting: Date actual: String"},
     1},
    {"CustomerAsText",
     "Prodaja.db",
     "DROP TABLE Prodaja; CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac "
     "TEXT, Roba "
     "INTEGER)",
     {"prodaja: Type mismatch for field 'Kupac', expecting: Integer actual: String"},
     1},
    {"GoodsNameAsNumber",
     "Roba.db",
     "DROP TABLE Roba; CREATE TABLE Roba (IDRobe INTEGER PRIMARY KEY, ImeRobe REAL)",
     {"roba: Type mismatch for field 'ImeRobe', expecting: String actual: Float"},
     1},
    {"AutoIncKeyShortNameOtherCaseExtraColumn",
     "kupci.db",
     "DROP TABLE kupci; CREATE TABLE KUPCI (idkupca INTEGER PRIMARY KEY AUTOINCREMENT, imekupca "
     "CHAR(40), "
     "Napomena BLOB)",
     {"kupci: columns ok", "All is well."},
     0},
    {"MissingFile", "Roba.db", nullptr, {"{dir}/Roba.db: Table does not exist."}, 1},
    {"NotATableFile",
     "Prodaja.db",
     "",
     {"{dir}/Prodaja.db: Prodaja.db is not a table file, or it is damaged.",
      "  Put a good copy of the file (from a backup) in its place and try again.",
      "{dir}/kupci.db: integrity ok", "Problems found."},
     1,
     "IDProdaje;Datum\n1;5.3.2024\n"},
    {"IndexDisagreesWithTable",
     "kupci.db",
     "INSERT INTO kupci VALUES (1, 'Ana'), (2, 'Marko'); CREATE INDEX imena ON kupci (ImeKupca);"
     "PRAGMA writable_schema = ON;"
     "UPDATE sqlite_schema SET sql = 'CREATE INDEX imena ON kupci (IDKupca)' WHERE name = 'imena';",
     {"kupci: columns ok", "Problems found."},
     1},
};

// Failures name the case, not its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckTest : public ToolTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, ReportsInTheProgramsWords) {
    const CheckCase& c = GetParam();
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // The null test has to come first, because the next branch dereferences the pointer.
    if (c.sql == nullptr)
        fs::remove(File(c.file));
    else if (*c.sql)
        Sql(File(c.file), c.sql);
    if (c.bytes)
        Write(File(c.file), c.bytes);
    Result r = Run({"check", dir_});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The report is split so that an expected text must be a full line; a plain search would also
    // accept it inside a longer one.
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Taken by copy because the marker is replaced in place: its 5 characters give way to dir_,
    // and the rest of the line stays.
    for (std::string want : c.lines) {
        if (want.rfind("{dir}", 0) == 0)
            want.replace(0, 5, dir_);
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
            << "no line '" << want << "' in\n"
            << r.out;
    }
    EXPECT_EQ(r.out.find("File: "), std::string::npos) << "the name comes first, once\n" << r.out;
}

// A folder that is not there, or holds none of the files, is one message, not one per file.
TEST_F(ToolTest, CheckOfAFolderWithoutTablesSaysSoOnce) {
    fs::create_directories(root_ + "/empty");
    const struct {
        std::string dir, message;
    } cases[] = {
        {root_ + "/nowhere", root_ + "/nowhere: no such folder; name the folder that holds "
                                     "Prodaja.db, kupci.db and Roba.db\n"},
        {root_ + "/empty", root_ + "/empty: holds none of the table files Prodaja.db, kupci.db "
                                   "and Roba.db; name the shop's folder, or make the files with "
                                   "prodaja-tables create\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        Result r = Run({"check", c.dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Comparing the whole of standard error is what proves the message comes once; a search
        // would also pass with one copy per file.
        EXPECT_EQ(r.err, c.message);
    }
}

// Describe, import and export name a file that is not a table first, then say what to do.
TEST_F(ToolTest, FileOfAnotherKindIsNamedFirstByEveryCommand) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    Write(File("kupci.db"), "IDKupca,ImeKupca\n1,Ana\n");
    // This file is a proper one for kupci, so the import can fail only because of the table.
    Write(root_ + "/k.csv", "IDKupca,ImeKupca\n2,Ana\n");
    const std::string expected = File("kupci.db") +
                                 ": kupci.db is not a table file, or it is damaged.\n"
                                 "  Put a good copy of the file (from a backup) in its place and "
                                 "try again.\n";
    // The vectors are spelled out because a braced list in a range-for needs elements of one type
    // that the compiler can deduce.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"describe", File("kupci.db")},
          std::vector<std::string>{"export", File("kupci.db")},
          std::vector<std::string>{"import", File("kupci.db"), root_ + "/k.csv"}}) {
        SCOPED_TRACE(args[0]);
        Result r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
