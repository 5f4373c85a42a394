// SPDX-License-Identifier: GPL-3.0-or-later
// Whole table files: made from the columns given, filled in one transaction that is all or
// nothing, and checked page by page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "Refusals.h"
#include "TableFile.h"
#include "TestFiles.h"

namespace {

using engine::FieldType;
using engine::NewColumn;
using engine::RowWriter;
using engine::Value;

using testrefusals::HasLine;
using testrefusals::Refusal;

// Drives RowWriter and CheckIntegrity against real files in a temporary folder and reads the
// results back over separate SQLite connections, so the engine is not its own witness.
// TableFileTest starts the engine and owns the folder; AppendTest adds a customer file that
// already holds a row. The refusal tests run from tables of cases: a case sets up the obstacle,
// the test notes the file's bytes or rows, provokes the refusal, then checks its code, its words
// and that nothing changed. Rows count only after Finish, so several tests destroy a writer
// without it.
class TableFileTest : public ::testing::Test {
protected:
    void SetUp() override { engine::Start(); }

    // Each row of the file's one table as its columns' SQL literals, in row id order.
    std::vector<std::string> Rows(const std::string& path, const std::string& columns) {
        // Sorting by row id makes the result independent of the order rows were added: keys added
        // as 5, 6, -1 come back as -1, 5, 6.
        return testfiles::Sql(path).Column("SELECT " + columns + " FROM " + Table(path) +
                                           " ORDER BY rowid");
    }
    static std::string Table(const std::string& path) {
        // SQLite keeps tables of its own under the sqlite_ prefix, such as sqlite_sequence for
        // AUTOINCREMENT keys; without this condition one of them could be taken for the file's
        // table.
        return testfiles::Sql(path).Text(
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    }

    testfiles::TempDir dir_;
};

// What DescribeFields reads back for each kind of column the tool may hand over.
struct ColumnCase {
    const char* name;
    NewColumn column;
    FieldType type;  // as described
    // The length given for String and FixedChar; the other types here must be described with 0.
    int size;
};

// A case marked as key makes a table of one column; the rest are given an ID key by the test.
const ColumnCase kColumns[] = {
    {"Integer", {"Kupac", FieldType::Integer}, FieldType::Integer, 0},
    {"SmallInt", {"Komada", FieldType::SmallInt}, FieldType::SmallInt, 0},
    {"Word", {"Komada", FieldType::Word}, FieldType::Word, 0},
    {"Largeint", {"Iznos", FieldType::Largeint}, FieldType::Largeint, 0},
    {"String", {"ImeKupca", FieldType::String, 250}, FieldType::String, 250},
    {"FixedChar", {"Oznaka", FieldType::FixedChar, 3}, FieldType::FixedChar, 3},
    {"Date", {"Datum", FieldType::Date}, FieldType::Date, 0},
    {"Time", {"Vreme", FieldType::Time}, FieldType::Time, 0},
    {"DateTime", {"Upisano", FieldType::DateTime}, FieldType::DateTime, 0},
    {"Float", {"Cena", FieldType::Float}, FieldType::Float, 0},
    {"Currency", {"Cena", FieldType::Currency}, FieldType::Currency, 0},
    {"BCD", {"Cena", FieldType::BCD}, FieldType::BCD, 0},
    {"Boolean", {"Placeno", FieldType::Boolean}, FieldType::Boolean, 0},
    {"Guid", {"Oznaka", FieldType::Guid}, FieldType::Guid, 0},
    {"Memo", {"Napomena", FieldType::Memo}, FieldType::Memo, 0},
    {"Blob", {"Slika", FieldType::Blob}, FieldType::Blob, 0},
    {"IntegerKey", {"ID", FieldType::Integer, 0, true}, FieldType::Integer, 0},
    {"AutoIncKey", {"ID", FieldType::AutoInc, 0, true}, FieldType::AutoInc, 0},
    {"StringKey", {"ID", FieldType::String, 12, true}, FieldType::String, 12},
};

TEST_F(TableFileTest, ColumnsReadBackAsTheyWereGiven) {
    for (const auto& c : kColumns) {
        SCOPED_TRACE(c.name);
        // Every case needs a file of its own, since CreateFile refuses a path that exists.
        const std::string file = std::string(c.name) + ".db";
        std::vector<NewColumn> columns = {c.column};
        // The added key goes in front, so the column under test is last in either kind of case and
        // back() finds it.
        if (!c.column.key)
            columns.insert(columns.begin(), NewColumn{"ID", FieldType::Integer, 0, true});
        // Finishing without a single Add is allowed and leaves a table with its columns and no
        // rows.
        RowWriter::CreateFile(dir_.File(file), c.name, columns)->Finish();
        engine::Database db(dir_.Path());
        auto cursor = engine::Cursor::Open(db, file);
        const auto& described = cursor->DescribeFields();
        // Must stop the test here: back() below may not be called on an empty list.
        ASSERT_EQ(described.size(), columns.size());
        EXPECT_EQ(described.back().name, c.column.name);
        EXPECT_EQ(described.back().type, c.type) << engine::FieldTypeName(described.back().type);
        EXPECT_EQ(described.back().size, c.size);
    }
}

TEST_F(TableFileTest, NewFileHoldsItsRowsOnceFinishedAndNothingElse) {
    const std::string path = dir_.File("Prodaja.db");
    auto writer = RowWriter::CreateFile(path, "Prodaja",
                                        {{"IDProdaje", FieldType::Integer, 0, true},
                                         {"Datum", FieldType::Date},
                                         {"Ime", FieldType::String, 20}});
    writer->Add({Value::Int(5), Value::Text("2024-05-01"), Value::Text("Ana \"A\"")});
    // A null key is numbered by the file, one past the highest so far: after 5 it becomes 6, as
    // the expected rows show.
    writer->Add({Value::Null(), Value::Null(), Value::Text("next free number")});
    // The text must arrive as a value and not as SQL. quote() doubles its apostrophe, hence x'')
    // in the expected row. It also shows that a Date column takes text that is no date.
    writer->Add({Value::Int(-1), Value::Text("x'); DROP TABLE Prodaja; --"), Value::Null()});
    writer->Finish();
    EXPECT_EQ(
        Rows(path, "quote(IDProdaje) || ' ' || quote(Datum) || ' ' || quote(Ime)"),
        (std::vector<std::string>{"-1 'x''); DROP TABLE Prodaja; --' NULL",
                                  "5 '2024-05-01' 'Ana \"A\"'", "6 NULL 'next free number'"}));
    // No journal or working file may be left beside the finished one.
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), (std::vector<std::string>{"Prodaja.db"}));
    // Made as shared as the user's other files; later writers journal as usual.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // SQLite records WAL mode in the file itself, so a new connection would report "wal" here had
    // the writer left it on.
    EXPECT_EQ(testfiles::Sql(path).Text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(engine::CheckIntegrity(path), std::vector<std::string>{});
}

TEST_F(TableFileTest, NewFileUnfinishedOrRefusedIsRemovedWhole) {
    const std::vector<NewColumn> columns = {{"IDKupca", FieldType::Integer, 0, true},
                                            {"ImeKupca", FieldType::String, 250}};
    {
        // The block ends without Finish, so the writer's destructor has to remove the file along
        // with its row.
        auto writer = RowWriter::CreateFile(dir_.File("kupci.db"), "kupci", columns);
        writer->Add({Value::Int(1), Value::Text("Ana")});
    }
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), std::vector<std::string>{});

    // The same path serves again, which works only because the first writer left nothing there.
    auto writer = RowWriter::CreateFile(dir_.File("kupci.db"), "kupci", columns);
    writer->Add({Value::Int(1), Value::Text("Ana")});
    auto taken = Refusal([&] { writer->Add({Value::Int(1), Value::Text("Marko")}); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ErrorCode(), engine::kErrKeyViolation);
    EXPECT_TRUE(HasLine(*taken, "Column: IDKupca")) << taken->what();
    // The earlier refusal has spoiled the writer for good: Finish reports a failed write, not the
    // key violation a second time, and must not keep the row that went in.
    auto finish = Refusal([&] { writer->Finish(); });
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->ErrorCode(), engine::kErrWrite);
    // The folder is looked at after the writer is gone, since its destruction is the last moment
    // the file may be removed.
    writer.reset();
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), std::vector<std::string>{});
}

// A file is never made over anything, nor where the folder takes no file, nor from columns
// that cannot make a table; each refusal leaves the folder as it was.
struct CreateRefusal {
    const char* name;
    // Runs before the folder is noted, so what it makes counts as already there. The path it
    // returns is the one handed to CreateFile.
    std::function<std::string(const testfiles::TempDir&)> place;  // makes what is there; the path
    std::vector<NewColumn> columns;
    const char* words;  // in the message
};

// Copied into the cases below when the program starts. Objects in one file are initialised in the
// order they are defined, so this must stay above kCreateRefusals.
const std::vector<NewColumn> kGoodColumns = {{"IDRobe", FieldType::Integer, 0, true},
                                             {"ImeRobe", FieldType::String, 250}};

// For cases whose fault lies in the columns: the path is free and the folder can be written.
std::string InFolder(const testfiles::TempDir& d) {
    return d.File("Roba.db");
}

// The first cases pair good columns with a bad place, the later ones a good place with bad
// columns, so a case has one reason to be refused. NameTwice differs only in letter case, as
// SQLite compares column names without regard to it.
const CreateRefusal kCreateRefusals[] = {
    {"FileThere",
     [](const testfiles::TempDir& d) {
         testfiles::WriteBytes(d.File("Roba.db"), "keep");
         return d.File("Roba.db");
     },
     kGoodColumns, "already exists"},
    {"EmptyFileThere",
     [](const testfiles::TempDir& d) {
         // SQLite opens a file of no bytes as an empty database, so a writer that relied on SQLite
         // to object would fill this one.
         testfiles::WriteBytes(d.File("Roba.db"), "");
         return d.File("Roba.db");
     },
     kGoodColumns, "already exists"},
    {"LinkToNowhereThere",
     [](const testfiles::TempDir& d) {
         // A check that follows links finds nothing at the end of this one and would take the path
         // for free; the table would then be made as elsewhere.db.
         EXPECT_EQ(::symlink(d.File("elsewhere.db").c_str(), d.File("Roba.db").c_str()), 0);
         return d.File("Roba.db");
     },
     kGoodColumns, "already exists"},
    {"FolderMissing", [](const testfiles::TempDir& d) { return d.File("nema/Roba.db"); },
     kGoodColumns, "No such file or directory"},
    {"FileInPlaceOfTheFolder",
     [](const testfiles::TempDir& d) {
         testfiles::WriteBytes(d.File("folder"), "");
         return d.File("folder/Roba.db");
     },
     kGoodColumns, "Not a directory"},
    // A folder that takes no new file even from root.
    {"FolderTakesNoFiles", [](const testfiles::TempDir&) { return std::string("/sys/Roba.db"); },
     kGoodColumns, "Permission denied"},
    {"NoColumns", InFolder, {}, "no columns"},
    {"NameTwice",
     InFolder,
     {{"IDRobe", FieldType::Integer, 0, true}, {"idrobe", FieldType::Integer}},
     "idrobe is named twice"},
    {"TwoKeys",
     InFolder,
     {{"IDRobe", FieldType::Integer, 0, true}, {"Sifra", FieldType::Integer, 0, true}},
     "more than one key"},
    {"AutoIncNotTheKey",
     InFolder,
     {{"IDRobe", FieldType::Integer, 0, true}, {"Broj", FieldType::AutoInc}},
     "Broj counts up by itself but is not the key"},
    {"TypeNoFileHolds",
     InFolder,
     {{"IDRobe", FieldType::Integer, 0, true}, {"Podaci", FieldType::Bytes}},
     "type a table file cannot hold: Bytes"},
    {"TextWithoutSize",
     InFolder,
     {{"IDRobe", FieldType::Integer, 0, true}, {"ImeRobe", FieldType::String}},
     "ImeRobe holds text but is given no size"},
    {"ColumnWithoutName", InFolder, {{"", FieldType::Integer}}, "A column has no name"},
};

// GoogleTest finds this by its name and argument and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const CreateRefusal& c, std::ostream* os) {
    *os << c.name;
}

class CreateRefusalTest : public TableFileTest,
                          public ::testing::WithParamInterface<CreateRefusal> {};

TEST_P(CreateRefusalTest, LeavesEverythingAsItWas) {
    const CreateRefusal& c = GetParam();
    const std::string path = c.place(dir_);
    const auto before = testfiles::ListDir(dir_.Path());
    // ReadBytes gives an empty string when there is no file, so the comparison at the end also
    // holds for cases that put nothing at Roba.db.
    const std::string bytes = testfiles::ReadBytes(dir_.File("Roba.db"));
    // CreateFile itself has to refuse, before a row is added or Finish is called.
    auto e = Refusal([&] { RowWriter::CreateFile(path, "Roba", c.columns); });
    ASSERT_TRUE(e) << "made " << path;
    EXPECT_EQ(e->ErrorCode(), engine::kErrWrite);
    EXPECT_NE(std::string(e->what()).find(c.words), std::string::npos) << e->what();
    EXPECT_TRUE(HasLine(*e, "File: " + path)) << e->what();
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), before);
    EXPECT_EQ(testfiles::ReadBytes(dir_.File("Roba.db")), bytes);
    EXPECT_FALSE(::access(dir_.File("elsewhere.db").c_str(), F_OK) == 0) << "wrote through a link";
}

// The case's name ends the test's name, as in
// Files/CreateRefusalTest.LeavesEverythingAsItWas/FileThere. GoogleTest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CreateRefusalTest, ::testing::ValuesIn(kCreateRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TableFileTest, NewFileIsRefusedInAFolderItsUserMayNotWrite) {
    // Root is not held back by permission bits, so the folder below would take the file and the
    // test would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
    auto e = Refusal([&] { RowWriter::CreateFile(dir_.File("Roba.db"), "Roba", kGoodColumns); });
    ::chmod(dir_.Path().c_str(), 0755);
    // Asserted after the mode is put back: a failed ASSERT leaves the test at once, and the folder
    // would stay unwritable when it is time to clear it.
    ASSERT_TRUE(e);
    EXPECT_NE(std::string(e->what()).find("Permission denied"), std::string::npos) << e->what();
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), std::vector<std::string>{});
}

// A file in use, as a shop's folder holds it: a column the program does not know, with a
// default, and one customer.
class AppendTest : public TableFileTest {
protected:
    // The base's SetUp goes first so the engine is started for these tests too. The table is made
    // over a plain SQLite connection.
    void SetUp() override {
        TableFileTest::SetUp();
        testfiles::ExecOn(path_,
                          "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250), "
                          "Napomena TEXT DEFAULT 'nova');"
                          "INSERT INTO kupci VALUES (1, 'Stara', 'x')");
    }
    std::vector<std::string> Customers() {
        return Rows(path_, "IDKupca || ' ' || quote(ImeKupca) || ' ' || quote(Napomena)");
    }

    // dir_ belongs to the base class and is therefore constructed before this initialiser uses it.
    std::string path_ = dir_.File("kupci.db");
    const std::vector<std::string> before_ = {"1 'Stara' 'x'"};
};

TEST_F(AppendTest, RowsCountOnlyOnceFinished) {
    // Napomena is left out of the columns, so the new rows must get its default, 'nova', and not
    // null.
    auto writer = RowWriter::Append(path_, {"IDKupca", "ImeKupca"});
    writer->Add({Value::Null(), Value::Text("Ana")});
    writer->Add({Value::Int(10), Value::Text("Marko")});
    // Null means a free number in the key column but stays null in any other. The keys run 1
    // (there already), 2, 10, then 11, one past the highest.
    writer->Add({Value::Null(), Value::Null()});
    // Customers reads over its own connections while the writer's transaction is open, so this
    // also shows that appending does not shut readers out.
    EXPECT_EQ(Customers(), before_) << "another reader sees the rows before they are finished";
    writer->Finish();
    EXPECT_EQ(Customers(), (std::vector<std::string>{"1 'Stara' 'x'", "2 'Ana' 'nova'",
                                                     "10 'Marko' 'nova'", "11 NULL 'nova'"}));
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), (std::vector<std::string>{"kupci.db"}));

    // A second writer on the same file, dropped before Finish: the count must stay at the four
    // rows committed above.
    auto unfinished = RowWriter::Append(path_, {"ImeKupca"});
    unfinished->Add({Value::Text("Jelena")});
    unfinished.reset();
    EXPECT_EQ(Customers().size(), 4u) << "a writer destroyed unfinished added a row";
}

// However a value is found taken, every row the writer added goes with the refused one.
struct TakenCase {
    const char* name;
    // Empty when the case needs no change to the file.
    const char* sql;  // run on the file first
    // Added in order. The last one is meant to be refused, and those before it give the rollback
    // something to undo.
    std::vector<std::vector<Value>> rows;
    const char* column;  // named by the refusal
};

// The three ways to collide: with a key in the file, with a key added by the same writer, and with
// a unique index on a column that is not the key. In the second case the null key takes 2, then 5
// goes in once and is refused the second time.
const TakenCase kTaken[] = {
    {"KeyOfARowThere",
     "",
     {{Value::Int(5), Value::Text("A")}, {Value::Int(1), Value::Text("B")}},
     "IDKupca"},
    {"KeyTwiceInTheRowsAdded",
     "",
     {{Value::Null(), Value::Text("A")},
      {Value::Int(5), Value::Text("B")},
      {Value::Int(5), Value::Text("C")}},
     "IDKupca"},
    {"UniqueNameTaken",
     "CREATE UNIQUE INDEX imena ON kupci (ImeKupca)",
     {{Value::Null(), Value::Text("Nova")}, {Value::Null(), Value::Text("Stara")}},
     "ImeKupca"},
};

void PrintTo(const TakenCase& c, std::ostream* os) {
    *os << c.name;
}

class TakenTest : public AppendTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenTest, RollsBackEveryRowAdded) {
    const TakenCase& c = GetParam();
    if (*c.sql)
        testfiles::ExecOn(path_, c.sql);
    auto writer = RowWriter::Append(path_, {"IDKupca", "ImeKupca"});
    std::optional<EDBEngineError> refused;
    // Stops adding at the first refusal, so refused keeps that error and not the one a spoiled
    // writer gives to later rows.
    for (const auto& row : c.rows)
        if (!refused)
            refused = Refusal([&] { writer->Add(row); });
    ASSERT_TRUE(refused) << "no row was refused";
    EXPECT_EQ(refused->ErrorCode(), engine::kErrKeyViolation);
    EXPECT_TRUE(HasLine(*refused, std::string("Column: ") + c.column)) << refused->what();
    // SQLite's own wording must not reach the message; the column's name is to be given in the
    // engine's words.
    EXPECT_EQ(std::string(refused->what()).find("constraint failed"), std::string::npos)
        << refused->what();
    // Checked while the writer still exists: the refusal itself has to undo the rows, without
    // waiting for the destructor.
    EXPECT_EQ(Customers(), before_);
    // Nothing more goes in, not even a row that would have been good.
    auto again = Refusal([&] { writer->Add({Value::Int(50), Value::Text("Dobra")}); });
    // Key 50 and the name Dobra are both free, so the refusal can come only from the writer's
    // state. Its code is kErrWrite, which tells it apart from a value being taken.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ErrorCode(), engine::kErrWrite);
    EXPECT_TRUE(Refusal([&] { writer->Finish(); }));
    // Destroying the writer after the rollback must neither bring rows back nor leave a journal
    // behind.
    writer.reset();
    EXPECT_EQ(Customers(), before_);
    EXPECT_EQ(testfiles::ListDir(dir_.Path()), (std::vector<std::string>{"kupci.db"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, TakenTest, ::testing::ValuesIn(kTaken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppendTest, WritesTheTableTheCursorWouldChoose) {
    const std::string path = dir_.File("Roba.db");
    // Two tables, with the wrong one made first. Taking the first table would pick drugo; the
    // right one is found by the file's name, Roba, matching ROBA without regard to case.
    testfiles::ExecOn(path,
                      "CREATE TABLE drugo (x INTEGER); CREATE TABLE ROBA (IDRobe INTEGER PRIMARY "
                      "KEY, ImeRobe VARCHAR(250))");
    auto writer = RowWriter::Append(path, {"ImeRobe"});
    writer->Add({Value::Text("Hleb")});
    writer->Finish();
    testfiles::Sql sql(path);
    EXPECT_EQ(sql.Text("SELECT ImeRobe FROM ROBA"), "Hleb");
    EXPECT_EQ(sql.Int("SELECT count(*) FROM drugo"), 0);
}

struct AppendRefusal {
    const char* name;
    // Spoils the good file that SetUp made; does nothing where the columns are at fault.
    std::function<void(const std::string& path)> change;
    std::vector<std::string> columns;
    int code;
    const char* words;
};

// The codes keep apart a file that is missing, one that is no table file, one that may not be
// written and a column that does not exist.
const AppendRefusal kAppendRefusals[] = {
    {"MissingFile",
     [](const std::string& p) { ::unlink(p.c_str()); },
     {"ImeKupca"},
     engine::kErrNoSuchTable,
     "Table does not exist."},
    {"NotATableFile",
     [](const std::string& p) { testfiles::WriteBytes(p, "IDKupca,ImeKupca\n1,Ana\n"); },
     {"ImeKupca"},
     engine::kErrNotATable,
     "kupci.db is not a table file, or it is damaged."},
    {"NobodyMayWriteIt",
     [](const std::string& p) { ::chmod(p.c_str(), 0444); },
     {"ImeKupca"},
     engine::kErrReadOnly,
     "read-only"},
    {"ColumnTheTableLacks",
     [](const std::string&) {},
     {"ImeKupca", "Adresa"},
     engine::kErrWrite,
     "Column: Adresa"},
    {"SeveralTablesNoneNamedAsTheFile",
     [](const std::string& p) {
         // The renamed table still has ImeKupca, so the column is no reason to refuse. What is
         // left is the choice between a and b, neither of them named as the file.
         testfiles::ExecOn(p,
                           "ALTER TABLE kupci RENAME TO a;"
                           "CREATE TABLE b (x INTEGER)");
     },
     {"ImeKupca"},
     engine::kErrNotATable,
     "several tables and none is named kupci"},
};

void PrintTo(const AppendRefusal& c, std::ostream* os) {
    *os << c.name;
}

class AppendRefusalTest : public AppendTest, public ::testing::WithParamInterface<AppendRefusal> {};

TEST_P(AppendRefusalTest, ChangesNothing) {
    const AppendRefusal& c = GetParam();
    c.change(path_);
    // Taken after the change, so the comparison covers what Append did and not what the case did.
    const std::string bytes = testfiles::ReadBytes(path_);
    // Append has to refuse on opening, before any row is offered.
    auto e = Refusal([&] { RowWriter::Append(path_, c.columns); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), c.code) << e->what();
    EXPECT_NE(std::string(e->what()).find(c.words), std::string::npos) << e->what();
    EXPECT_TRUE(HasLine(*e, "File: " + path_)) << e->what();
    EXPECT_EQ(testfiles::ReadBytes(path_), bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, AppendRefusalTest, ::testing::ValuesIn(kAppendRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of customers with an index over their names, a few pages long.
void MakeCustomers(const std::string& path) {
    // The recursive query counts i from 1 to 2000 and pads it to six digits, so row 42 is 'Kupac
    // broj 000042'. That many rows fill the table well past page 3, which one of the damage cases
    // overwrites.
    testfiles::ExecOn(path,
                      "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "2000) INSERT INTO kupci SELECT i, printf('Kupac broj %06d', i) FROM n;"
                      "CREATE INDEX imena ON kupci (ImeKupca)");
}

struct DamageCase {
    const char* name;
    std::function<void(const std::string& path)> damage;
    // True when the check must find nothing wrong.
    bool whole;
};

const DamageCase kDamage[] = {
    {"Whole", [](const std::string&) {}, true},
    {"IndexOverOtherColumn",
     [](const std::string& p) {
         // With writable_schema on, the UPDATE changes the index's stored definition and leaves
         // its entries alone. They still hold names while the definition now says IDKupca, so the
         // index no longer agrees with the rows.
         testfiles::ExecOn(p,
                           "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE "
                           "INDEX imena ON kupci (IDKupca)' WHERE name = 'imena'");
     },
     false},
    {"TablePageOverwritten",
     [](const std::string& p) {
         // Pages are 4096 bytes, so page 3 starts at byte 8192. The loop skips its 8-byte header
         // and fills bytes 8200 to 8591, where a leaf page's cell pointers begin. A pointer then
         // reads 0x7f7f = 32639, far beyond the page.
         std::string bytes = testfiles::ReadBytes(p);
         // Page 3 lies inside the table's rows, past the schema on page 1.
         for (size_t i = 2 * 4096 + 8; i < 2 * 4096 + 400; ++i) bytes[i] = '\x7f';
         // Written back at the same length, so the file still opens as a database and only the
         // check finds the damage.
         testfiles::WriteBytes(p, bytes);
     },
     false},
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class IntegrityTest : public TableFileTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(IntegrityTest, ListsWhatIsWrong) {
    const std::string path = dir_.File("kupci.db");
    MakeCustomers(path);
    GetParam().damage(path);
    // Read after the damage: the check may report it but must not repair it.
    const std::string bytes = testfiles::ReadBytes(path);
    const auto problems = engine::CheckIntegrity(path);
    if (GetParam().whole)
        EXPECT_EQ(problems, std::vector<std::string>{});
    else
        EXPECT_FALSE(problems.empty());
    // SQLite can put several findings in one text under a heading such as "*** in database main
    // ***". The engine must split them and drop the heading.
    for (const auto& p : problems) {
        EXPECT_EQ(p.find('\n'), std::string::npos) << "one a line";
        EXPECT_EQ(p.find("in database main"), std::string::npos) << p;
    }
    EXPECT_EQ(testfiles::ReadBytes(path), bytes) << "the check changed the file";
}

INSTANTIATE_TEST_SUITE_P(Files, IntegrityTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be checked at all gives an error, so a caller never mistakes it for a list of
// problems or for an empty list.
TEST_F(TableFileTest, IntegrityOfWhatIsNoTableFileIsARefusal) {
    const struct {
        const char* name;
        const char* bytes;  // null: no file
        int code;
    } cases[] = {
        {"Missing", nullptr, engine::kErrNoSuchTable},
        {"Text", "IDKupca;ImeKupca\n1;Ana\n", engine::kErrNotATable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.File(std::string(c.name) + ".db");
        // With null nothing is written, and the path stays without a file.
        if (c.bytes)
            testfiles::WriteBytes(path, c.bytes);
        auto e = Refusal([&] { engine::CheckIntegrity(path); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), c.code) << e->what();
        EXPECT_TRUE(HasLine(*e, "File: " + path)) << e->what();
    }
}

}  // namespace
