// Insert, modify, delete and find by key over real files: only the given columns are written,
// stored values of the wrong kind survive, keys and nulls are matched as stored.
#include <gtest/gtest.h>

#include "Engine.h"
#include "TestFiles.h"

namespace {

using engine::Value;

// Drives an engine::Cursor over SQLite files in temporary folders and compares what it returns
// with what the file then holds. The fixture builds a three-row table and binds four of its five
// columns; writes go through the cursor, while a separate SQL handle on the same path makes
// outside changes and reads results back. Refused writes run from a table of cases, each expecting
// an error code and unchanged data. The key searches build their own tables and check that the row
// found is the first in the table's default order, with or without an index.
class WriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::Start();
        // Stored rows say 'stara' while the default is 'nova', so a later 'nova' can only have
        // come from the column default.
        testfiles::ExecOn(path_,
                          "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac "
                          "INTEGER, Roba INTEGER, Napomena TEXT DEFAULT 'nova');"
                          "INSERT INTO Prodaja VALUES (1, '2024-01-01', 5, 7, 'stara'),"
                          " (2, '2024-01-02', 6, 8, 'stara'), (3, '2024-01-03', 7, 9, 'stara');");
        cursor_ = engine::Cursor::Open(db_, "Prodaja.db");
        // Positions passed to the cursor's writes count from 0 in this list: 2 is Kupac, 3 is
        // Roba. Position 4 stays unbound, which the ModifyUnboundColumn case relies on.
        cursor_->BindColumns({0, 1, 2, 3});  // Napomena is not the program's
    }

    // Without quote() a single NULL would turn the whole concatenation into NULL; with it, NULL
    // prints as a word and text keeps its quotes, so 5 and '5' stay distinct. IDProdaje is the row
    // id, being an INTEGER PRIMARY KEY.
    std::string Row(engine::RowId id) {
        return sql_.Text(
            "SELECT quote(IDProdaje) || ' ' || quote(Datum) || ' ' || quote(Kupac) || ' ' || "
            "quote(Roba) || ' ' || quote(Napomena) FROM Prodaja WHERE rowid = " +
            std::to_string(id));
    }

    // Declaration order matters: path_ and db_ are built from dir_, and sql_ from path_.
    // Destruction runs in reverse, so the handles go before the folder.
    testfiles::TempDir dir_;
    std::string path_ = dir_.File("Prodaja.db");
    engine::Database db_{dir_.Path()};
    std::unique_ptr<engine::Cursor> cursor_;
    testfiles::Sql sql_{path_};
};

TEST_F(WriteTest, ModifyWritesOnlyTheGivenColumns) {
    // Another user changes Roba after this cursor read the row: that change must survive.
    sql_.Exec("UPDATE Prodaja SET Roba = 70 WHERE IDProdaje = 1");
    // Writing back the whole row as first loaded would return Roba to 7 instead of leaving 70.
    EXPECT_EQ(cursor_->Modify(1, {{2, Value::Int(9)}}), 1);
    EXPECT_EQ(Row(1), "1 '2024-01-01' 9 70 'stara'");
    EXPECT_EQ(Row(2), "2 '2024-01-02' 6 8 'stara'");
}

TEST_F(WriteTest, InsertGivesColumnsNotGivenTheirDefaults) {
    // The highest id is 3, so the empty key becomes 4. Roba declares no default and becomes NULL,
    // while the unbound Napomena takes 'nova'.
    engine::RowId id =
        cursor_->Insert({std::nullopt, Value::Text("2024-03-03"), Value::Int(1), std::nullopt});
    EXPECT_EQ(id, 4);
    EXPECT_EQ(Row(4), "4 '2024-03-03' 1 NULL 'nova'");
    EXPECT_EQ(cursor_->RecordCount(), 4);
    EXPECT_EQ(cursor_->RecordNumberOf(4), 4);
}

TEST_F(WriteTest, ModifyOfTheRowIdColumnReturnsTheNewId) {
    EXPECT_EQ(cursor_->Modify(1, {{0, Value::Int(10)}, {3, Value::Int(1)}}), 10);
    EXPECT_EQ(Row(10), "10 '2024-01-01' 5 1 'stara'");
    EXPECT_FALSE(cursor_->ReadRow(1));
    // Ids are now 2, 3 and 10: the changed row moves from first to third, and row 2 moves up to
    // first.
    EXPECT_EQ(cursor_->RecordNumberOf(10), 3);
    EXPECT_EQ(cursor_->RecordNumberOf(2), 1);
    // A key given as text is stored as the integer it spells, as SQLite does for such a column.
    EXPECT_EQ(cursor_->Modify(10, {{0, Value::Text("12")}}), 12);
    EXPECT_EQ(cursor_->ReadAt(3, 1).at(0).rowid, 12);
}

struct Refusal {
    const char* name;
    std::function<void(engine::Cursor&)> write;
    int code;
};

const Refusal kRefusals[] = {
    {"InsertTakenKey",
     [](auto& c) {
         c.Insert({Value::Int(2), Value::Text("x"), std::nullopt, std::nullopt});
     },
     engine::kErrKeyViolation},
    {"ModifyToTakenKey",
     [](auto& c) {
         c.Modify(1, {{0, Value::Int(3)}});
     },
     engine::kErrKeyViolation},
    {"ModifyKeyToText",
     [](auto& c) {
         // SQLite cannot store 'abc' in an INTEGER PRIMARY KEY. That is a failed write, not a
         // clash with another row, hence the different code.
         c.Modify(1, {{0, Value::Text("abc")}});
     },
     engine::kErrWrite},
    {"ModifyGoneRow",
     [](auto& c) {
         // An UPDATE matching no row is no error to SQLite, so the cursor has to report the
         // missing row itself.
         c.Modify(99, {{1, Value::Text("x")}});
     },
     engine::kErrRecordDeleted},
    {"DeleteGoneRow", [](auto& c) { c.Delete(99); }, engine::kErrRecordDeleted},
    {"ModifyUnboundColumn",
     [](auto& c) {
         c.Modify(1, {{4, Value::Text("x")}});
     },
     engine::kErrWrite},
};

// Failures name the case, not its bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// Deriving from the fixture gives each case a fresh table, so a refusal cannot affect the next
// case.
class RefusedWriteTest : public WriteTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedWriteTest, FailsNamingTheFileAndChangesNothing) {
    std::string before = sql_.Text(
        "SELECT group_concat(quote(IDProdaje) || quote(Datum) || quote(Kupac) || "
        "quote(Roba) || quote(Napomena), ';') FROM Prodaja");
    try {
        GetParam().write(*cursor_);
        // Reached only if the write did not throw; the handler below takes nothing but
        // EDBEngineError, so another exception type also fails the test.
        FAIL() << "the write was taken";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), GetParam().code) << e.what();
        EXPECT_NE(e.Message().find(path_), std::string::npos) << e.what();
        // A taken key says which column and what to do, not SQLite's words.
        if (GetParam().code == engine::kErrKeyViolation) {
            EXPECT_EQ(e.Message(),
                      "Key violation.\nAnother row already has this IDProdaje: give the "
                      "row a value no other row has, or leave it empty for the next "
                      "free number.\nFile: " +
                          path_);
        }
    }
    EXPECT_EQ(sql_.Text("SELECT group_concat(quote(IDProdaje) || quote(Datum) || quote(Kupac) || "
                        "quote(Roba) || quote(Napomena), ';') FROM Prodaja"),
              before);
    // The cursor goes on working after a refusal.
    EXPECT_EQ(cursor_->RecordCount(), 3);
    EXPECT_EQ(cursor_->Modify(2, {{3, Value::Int(80)}}), 2);
}

// The name becomes part of the test's name, so a new case needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Writes, RefusedWriteTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteTest, ValuesOfTheWrongKindAreReadAsStoredAndKeptByOtherWrites) {
    // SQLite column types are only preferences: 'abc' stays text and 2.5 stays real in INTEGER
    // columns, and 99999999999 does not fit 32 bits.
    sql_.Exec(
        "UPDATE Prodaja SET Datum = 'nije datum', Kupac = 'abc', Roba = 2.5 WHERE IDProdaje = 1;"
        "UPDATE Prodaja SET Datum = x'00ff', Kupac = 99999999999 WHERE IDProdaje = 2;");
    // Roba is left out because the writes below change it. typeof() also catches a value that
    // changed kind.
    std::string stored = sql_.Text(
        "SELECT group_concat(typeof(Datum) || quote(Datum) || typeof(Kupac) || quote(Kupac), ';') "
        "FROM Prodaja "
        "WHERE IDProdaje < 3");
    auto rows = cursor_->ReadAt(1, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].values[1], Value::Text("nije datum"));
    EXPECT_EQ(rows[0].values[2], Value::Text("abc"));
    EXPECT_EQ(rows[0].values[3], Value::Real(2.5));
    // The explicit length 2 is needed: the literal starts with a zero byte and would otherwise
    // give an empty string.
    EXPECT_EQ(rows[1].values[1], Value::Blob(std::string("\0\xff", 2)));
    EXPECT_EQ(rows[1].values[2], Value::Int(99999999999));
    cursor_->Modify(1, {{3, Value::Int(4)}});
    cursor_->Modify(2, {{3, Value::Int(4)}});
    EXPECT_EQ(
        sql_.Text(
            "SELECT group_concat(typeof(Datum) || quote(Datum) || typeof(Kupac) || quote(Kupac), "
            "';') FROM Prodaja WHERE IDProdaje < 3"),
        stored);
}

struct FindCase {
    const char* name;
    int column;  // bound column: 0 IDKupca, 1 ImeKupca
    Value key;
    // Empty when no row may match.
    std::optional<engine::RowId> found;
};

// 'Ana' is in rows 5 and 1, inserted in that order, yet 1 is expected; NULL is in 2 and 4, so 2.
// Integer 5 sought among names must match the text '5' in row 6, not row id 5.
const FindCase kFindCases[] = {
    {"FirstOfEqualNames", 1, Value::Text("Ana"), 1},
    {"NullKeyMatchesFirstNull", 1, Value::Null(), 2},
    {"EmptyTextIsNotNull", 1, Value::Text(""), 7},
    {"MissingName", 1, Value::Text("Nema"), std::nullopt},
    {"NameNeedsExactCase", 1, Value::Text("ana"), std::nullopt},
    {"IntegerKeyAsTextMatchesTheColumnsType", 0, Value::Text("3"), 3},
    {"IntegerAgainstTextColumn", 1, Value::Int(5), 6},
    {"RowId", 0, Value::Int(5), 5},
    {"MissingRowId", 0, Value::Int(99), std::nullopt},
    {"NullRowId", 0, Value::Null(), std::nullopt},
};

// Failures name the case, not its bytes.
void PrintTo(const FindCase& c, std::ostream* os) {
    *os << c.name;
}

// The bool adds an index on ImeKupca, so every key is sought both ways and must give the same
// answer.
class FindByKeyTest : public ::testing::TestWithParam<std::tuple<FindCase, bool>> {};

TEST_P(FindByKeyTest, FindsTheFirstRowInDefaultOrder) {
    const auto& [c, indexed] = GetParam();
    engine::Start();
    testfiles::TempDir dir;
    testfiles::ExecOn(
        dir.File("kupci.db"),
        std::string("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));"
                    "INSERT INTO kupci VALUES (5, 'Ana'), (1, 'Ana'), (2, NULL), (3, 'Marko'),"
                    " (4, NULL), (6, '5'), (7, '');") +
            (indexed ? "CREATE INDEX imena ON kupci (ImeKupca);" : ""));
    engine::Database db(dir.Path());
    auto cursor = engine::Cursor::Open(db, "kupci.db");
    cursor->BindColumns({0, 1});
    auto found = cursor->FindByKey(c.column, c.key);
    // Stops on a mismatch, so the expected id is dereferenced below only when there is one.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found)
        return;
    EXPECT_EQ(found->rowid, *c.found);
    EXPECT_EQ(found->recno, cursor->RecordNumberOf(*c.found));
    EXPECT_EQ(found->values[0], Value::Int(*c.found));
}

INSTANTIATE_TEST_SUITE_P(Keys, FindByKeyTest,
                         ::testing::Combine(::testing::ValuesIn(kFindCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Indexed" : "_Scanned");
                         });

TEST(FindByKey, FollowsTheTablesOrderWhereAnIndexOrdersOtherwise) {
    engine::Start();
    testfiles::TempDir dir;
    // Default order is by code; the index on grupa lists rows by row id, the other way round.
    testfiles::ExecOn(
        dir.File("t.db"),
        "CREATE TABLE t (code TEXT PRIMARY KEY, grupa INTEGER);"
        "INSERT INTO t VALUES ('b', 1), ('a', 1), ('c', 2); CREATE INDEX g ON t (grupa);");
    engine::Database db(dir.Path());
    auto cursor = engine::Cursor::Open(db, "t.db");
    cursor->BindColumns({0, 1});
    // Row 'b' has row id 1 and 'a' row id 2, both in grupa 1. Taking the index's first entry would
    // give 'b'; code order needs 'a', record 1.
    auto found = cursor->FindByKey(1, Value::Int(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->values[0], Value::Text("a"));
    EXPECT_EQ(found->recno, 1);
}

}  // namespace
