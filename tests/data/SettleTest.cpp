// SPDX-License-Identifier: GPL-3.0-or-later
// Settling a pending row before a move (a modified row is posted, an untouched one cancelled),
// post, cancel and delete, and where the current row and the record numbers are afterwards,
// checked against what the file holds.
#include <functional>
#include <string>
#include <vector>

#include "SalesFixture.h"

namespace salestest {
namespace {

// Opens the sales, customer and goods tables over freshly made files, takes the sales table
// through edits, inserts and deletes, and compares its state, record number and fields with the
// rows on disk. The opened tables live in s_ and start on sale 1, while the file helpers read
// Prodaja.db over a connection of their own, so a pending row does not show there until it is
// posted. The parameterized tests repeat one scenario for each entry of Moves(), starting from the
// second row. Tests that loop over cases put the rows back with ExecOn before each case when the
// one before has changed them.
class SettleTest : public TablesTest {
protected:
    // The base class empties the folder, so it has to run before the files are made, and the files
    // must exist with their rows before OpenAll.
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        s_.OpenAll();
    }

    // Sorted as integers by SQLite, so key 10 comes after 3 although the results are compared as
    // text.
    std::vector<std::string> FileIds() {
        Sql db("Prodaja.db");
        return db.Column("SELECT IDProdaje FROM prodaja ORDER BY IDProdaje");
    }
    std::string FileValue(const std::string& column, int id) {
        Sql db("Prodaja.db");
        return db.Text("SELECT " + column +
                       " FROM prodaja WHERE IDProdaje = " + std::to_string(id));
    }
    std::string CurrentId() { return s_.prodajaIDProdaje->DisplayText(); }

    Sales s_;
};

using Ids = std::vector<std::string>;

// The name also becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct Move {
    const char* name;
    std::function<void(TTable&)> run;
    std::int64_t recnoFromSecond;  // where the move from the second of three rows ends
};

// MoveByZero and CheckBrowseMode stay on row 2, yet they are expected to settle a pending row just
// as the real moves do. The list is a local static, so it is built by the time test registration
// first asks for it.
const std::vector<Move>& Moves() {
    static const std::vector<Move> moves = {
        {"MoveByOne", [](TTable& t) { t.MoveBy(1); }, 3},
        {"MoveBackOne", [](TTable& t) { t.MoveBy(-1); }, 1},
        {"MoveByZero", [](TTable& t) { t.MoveBy(0); }, 2},
        {"First", [](TTable& t) { t.First(); }, 1},
        {"Last", [](TTable& t) { t.Last(); }, 3},
        {"SetRecNo", [](TTable& t) { t.SetRecNo(1); }, 1},
        {"CheckBrowseMode", [](TTable& t) { t.CheckBrowseMode(); }, 2},
    };
    return moves;
}

// GoogleTest finds this through the argument's namespace and prints the name instead of the bytes
// of the struct.
void PrintTo(const Move& m, std::ostream* os) {
    *os << m.name;
}

class SettleOnMoveTest : public SettleTest, public ::testing::WithParamInterface<Move> {};

// Sale 2 starts with Roba 2, so a 5 in the file can only come from the post made by the move. The
// move must still go on to its own target: MoveByOne ends on 3, CheckBrowseMode stays on 2.
TEST_P(SettleOnMoveTest, ModifiedRowIsPosted) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("5");
    GetParam().run(s_.prodaja);
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(FileValue("Roba", 2), "5");
    EXPECT_EQ(s_.prodaja.RecNo(), GetParam().recnoFromSecond);
}

// The record number is not compared here: key 10 sorts after 3, so the posted row is the fourth
// and the positions listed for a start from row 2 do not apply.
TEST_P(SettleOnMoveTest, ModifiedNewRowIsPosted) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Insert();
    s_.prodajaIDProdaje->SetText("10");
    s_.prodajaKupac->SetText("7");
    GetParam().run(s_.prodaja);
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3", "10"}));
    EXPECT_EQ(FileValue("Kupac", 10), "7");
}

// No field is set after Insert, so the row is unmodified and must be dropped. Posting it would add
// a fourth sale to the file.
TEST_P(SettleOnMoveTest, UntouchedNewRowVanishes) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Insert();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsInsert);
    GetParam().run(s_.prodaja);
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3"}));
    EXPECT_EQ(s_.prodaja.RecordCount(), 3);
    // The move starts from the row that was current before the insert.
    EXPECT_EQ(s_.prodaja.RecNo(), GetParam().recnoFromSecond);
    // The standard keys are 1, 2 and 3 in order, so a record number is also the key expected
    // there.
    EXPECT_EQ(CurrentId(), std::to_string(GetParam().recnoFromSecond));
}

// The edit began when Roba was 2. If the move posted the untouched row with the values it had
// loaded, that 2 would replace the 8 written meanwhile.
TEST_P(SettleOnMoveTest, UntouchedEditIsCancelled) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Edit();
    ExecOn("Prodaja.db", "UPDATE prodaja SET Roba = 8 WHERE IDProdaje = 2");  // behind our back
    GetParam().run(s_.prodaja);
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(FileValue("Roba", 2), "8") << "nothing written over the other change";
    EXPECT_EQ(s_.prodaja.RecNo(), GetParam().recnoFromSecond);
}

INSTANTIATE_TEST_SUITE_P(Moves, SettleOnMoveTest, ::testing::ValuesIn(Moves()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettleTest, CancelDropsChangesAndReadsTheRowAgain) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("5");
    s_.prodajaKupac->SetText("9");
    // The lookup field follows the pending key before any post: 9 is Jelena in kupci.db. After the
    // cancel the key is 8 again, so it must show Marko.
    EXPECT_EQ(s_.prodajaProdajaKupac->DisplayText(), "Jelena");
    s_.prodaja.Cancel();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_FALSE(s_.prodaja.Modified());
    EXPECT_EQ(s_.prodaja.RecNo(), 2);
    EXPECT_EQ(s_.prodajaRoba->DisplayText(), "2");
    EXPECT_EQ(s_.prodajaProdajaKupac->DisplayText(), "Marko");
    EXPECT_EQ(FileValue("Roba", 2), "2");
}

// Setting Roba makes the new row a modified one, which a move would post; Cancel must drop it all
// the same and go back to row 2, not stay at the end where the append took place.
TEST_F(SettleTest, AppendThenCancel) {
    s_.prodaja.MoveBy(1);
    s_.prodaja.Append();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsInsert);
    EXPECT_TRUE(s_.prodaja.InsertIsAppend());
    EXPECT_TRUE(s_.prodaja.Eof());
    EXPECT_TRUE(s_.prodajaIDProdaje->IsNull());
    s_.prodajaRoba->SetText("2");
    s_.prodaja.Cancel();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(s_.prodaja.RecNo(), 2);
    EXPECT_EQ(CurrentId(), "2");
    EXPECT_EQ(s_.prodaja.RecordCount(), 3);
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3"}));
}

// The new row is modified here as well, so going back to row 3 does not depend on the row being
// untouched.
TEST_F(SettleTest, InsertThenCancelReturnsToTheFormerRow) {
    s_.prodaja.MoveBy(2);
    s_.prodaja.Insert();
    EXPECT_FALSE(s_.prodaja.InsertIsAppend());
    EXPECT_EQ(s_.prodaja.RecNo(), 3) << "while inserting, the number of the row before";
    s_.prodajaKupac->SetText("7");
    s_.prodaja.Cancel();
    EXPECT_EQ(s_.prodaja.RecNo(), 3);
    EXPECT_EQ(CurrentId(), "3");
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3"}));
}

// The pending row already has a key typed in, but it is not in the file. Delete must neither post
// it nor remove sale 2, the row that was current before.
TEST_F(SettleTest, DeleteOnANewRowOnlyDropsIt) {
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "insert");
        // Going to the first row and then one down puts both passes on sale 2, wherever the
        // previous one ended.
        s_.prodaja.First();
        s_.prodaja.MoveBy(1);
        append ? s_.prodaja.Append() : s_.prodaja.Insert();
        s_.prodajaIDProdaje->SetText("10");
        s_.prodaja.Delete();
        EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
        EXPECT_EQ(FileIds(), (Ids{"1", "2", "3"}));
        EXPECT_EQ(s_.prodaja.RecNo(), 2);
        EXPECT_EQ(CurrentId(), "2");
    }
}

// The row after the deleted one takes over its number: deleting row 1 leaves sale 2 as record 1.
// Row 3 has no successor, so the number falls back to 2.
TEST_F(SettleTest, DeleteOfAPostedRow) {
    struct Case {
        std::int64_t recno;  // the row deleted
        std::int64_t recnoAfter;
        const char* idAfter;
        Ids left;
    };
    const Case cases[] = {
        {1, 1, "2", {"2", "3"}},
        {2, 2, "3", {"1", "3"}},
        {3, 2, "2", {"1", "2"}},  // the last row: the new last one is current
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.recno));
        // The rows are replaced inside the existing file, because the fixture's own tables still
        // have it open.
        ExecOn("Prodaja.db",
               "DELETE FROM prodaja; INSERT INTO prodaja VALUES"
               " (1, '2024-03-05', 7, 1), (2, '2024-03-06', 8, 2), (3, '2024-03-07', 9, 1)");
        // A new set of tables, opened after the rows are back, starts without the position or
        // pending state of the case before.
        Sales s;
        s.OpenAll();
        s.prodaja.SetRecNo(c.recno);
        s.prodaja.Delete();
        EXPECT_EQ(s.prodaja.State(), TDataSetState::dsBrowse);
        EXPECT_EQ(s.prodaja.RecordCount(), 2);
        EXPECT_EQ(s.prodaja.RecNo(), c.recnoAfter);
        EXPECT_EQ(s.prodajaIDProdaje->DisplayText(), c.idAfter);
        EXPECT_EQ(FileIds(), c.left);
    }
}

// The typed 5 goes away with sale 1, and the following row, sale 2, becomes current.
TEST_F(SettleTest, DeleteWhileEditingRemovesTheRow) {
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("5");
    s_.prodaja.Delete();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(FileIds(), (Ids{"2", "3"}));
    EXPECT_EQ(CurrentId(), "2");
}

TEST_F(SettleTest, DeletingEveryRowLeavesAnEmptyTable) {
    // Each call removes the first row and the next one moves up into its place, so three calls
    // take sales 1, 2 and 3 without any move between them.
    for (int i = 0; i < 3; ++i) s_.prodaja.Delete();
    EXPECT_EQ(s_.prodaja.RecordCount(), 0);
    EXPECT_TRUE(s_.prodaja.IsEmpty());
    EXPECT_TRUE(s_.prodaja.Bof());
    EXPECT_TRUE(s_.prodaja.Eof());
    // Record numbers start at 1, so 0 stands for no current row. Both end flags are set at once,
    // and a move reports that it covered 0 rows.
    EXPECT_EQ(s_.prodaja.RecNo(), 0);
    EXPECT_EQ(s_.prodajaIDProdaje->DisplayText(), "");
    EXPECT_EQ(ErrorOf([&] { s_.prodaja.Delete(); }),
              "prodaja: Cannot perform this operation on an empty dataset");
    EXPECT_EQ(s_.prodaja.MoveBy(1), 0);
    // Editing an empty table starts a new row.
    s_.prodaja.Edit();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsInsert);
    s_.prodajaIDProdaje->SetText("5");
    s_.prodaja.Post();
    EXPECT_EQ(FileIds(), (Ids{"5"}));
    EXPECT_EQ(s_.prodaja.RecNo(), 1);
    EXPECT_FALSE(s_.prodaja.IsEmpty());
}

// Each make step leaves a row pending and the loop posts it. The expected number is the row's
// place in key order after the post, not the place where the edit or insert began.
TEST_F(SettleTest, PostedRowIsCurrentWithItsRecordNumber) {
    struct Case {
        const char* name;
        std::function<void(Sales&)> make;
        std::int64_t recno;
        const char* id;
        Ids file;
    };
    const Case cases[] = {
        {"append",
         [](Sales& s) {
             s.prodaja.Append();
             s.prodajaIDProdaje->SetText("10");
         },
         4,
         "10",
         {"1", "2", "3", "10"}},
        {"insert without a key takes the next one",
         [](Sales& s) {
             // Without a key SQLite assigns one above the largest, here 3 + 1 = 4, and the table
             // must find the row under that new key.
             s.prodaja.Insert();
             s.prodajaRoba->SetText("2");
         },
         4,
         "4",
         {"1", "2", "3", "4"}},
        {"insert goes to its place in the default order",
         [](Sales& s) {
             // The insert starts at the last row, but key 0 sorts before 1, so the posted row is
             // record 1.
             s.prodaja.Last();
             s.prodaja.Insert();
             s.prodajaIDProdaje->SetText("0");
         },
         1,
         "0",
         {"0", "1", "2", "3"}},
        {"a changed key moves the row",
         [](Sales& s) {
             // Sale 1 becomes 10 and the keys are then 2, 3, 10, so the row moves from record 1 to
             // record 3.
             s.prodaja.Edit();
             s.prodajaIDProdaje->SetText("10");
         },
         3,
         "10",
         {"2", "3", "10"}},
        {"edit keeps its place",
         [](Sales& s) {
             s.prodaja.MoveBy(1);
             s.prodaja.Edit();
             s.prodajaRoba->SetText("7");
         },
         2,
         "2",
         {"1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecOn("Prodaja.db",
               "DELETE FROM prodaja; INSERT INTO prodaja VALUES"
               " (1, '2024-03-05', 7, 1), (2, '2024-03-06', 8, 2), (3, '2024-03-07', 9, 1)");
        Sales s;
        s.OpenAll();
        c.make(s);
        s.prodaja.Post();
        EXPECT_EQ(s.prodaja.State(), TDataSetState::dsBrowse);
        EXPECT_FALSE(s.prodaja.Modified());
        EXPECT_EQ(s.prodaja.RecNo(), c.recno);
        EXPECT_EQ(s.prodajaIDProdaje->DisplayText(), c.id);
        EXPECT_EQ(s.prodaja.RecordCount(), static_cast<std::int64_t>(c.file.size()));
        EXPECT_EQ(FileIds(), c.file);
    }
}

// A post the engine refuses leaves the row pending with what the user typed, so it can be
// corrected or cancelled.
TEST_F(SettleTest, FailedPostKeepsTheRowAndTheUsersValues) {
    s_.prodaja.Insert();
    s_.prodajaIDProdaje->SetText("2");
    s_.prodajaDatum->SetText("01.04.2024");
    s_.prodajaKupac->SetText("8");
    // The plus sign turns each lambda into a plain function pointer, which gives the braced list a
    // single element type. The same pending row goes through all four calls, so each refusal must
    // leave it fit for the next.
    for (auto settle : {+[](TTable& t) { t.Post(); }, +[](TTable& t) { t.MoveBy(1); },
                        +[](TTable& t) { t.Last(); }, +[](TTable& t) { t.CheckBrowseMode(); }}) {
        try {
            settle(s_.prodaja);
            // FAIL returns from the test at once, since the later passes need a row that is still
            // pending.
            FAIL() << "a key already taken was posted";
        } catch (const EDBEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), engine::kErrKeyViolation);
        }
        EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsInsert);
        EXPECT_TRUE(s_.prodaja.Modified());
        EXPECT_EQ(s_.prodajaIDProdaje->Text(), "2");
        EXPECT_EQ(s_.prodajaDatum->Text(), "01.04.2024");
        EXPECT_EQ(s_.prodajaProdajaKupac->DisplayText(), "Marko");
    }
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3"}));
    // Only the key is corrected; the date typed before the refusals must still be there, and
    // 01.04.2024 reaches the file as 2024-04-01.
    s_.prodajaIDProdaje->SetText("10");
    s_.prodaja.Post();
    EXPECT_EQ(FileIds(), (Ids{"1", "2", "3", "10"}));
    EXPECT_EQ(FileValue("Datum", 10), "2024-04-01");
}

// Key 3 belongs to another sale, so changing sale 1 to it is refused. Cancel has to bring back the
// old key as well as Roba, because the row is still stored under 1.
TEST_F(SettleTest, FailedPostOfAnEditKeepsItUntilCancelled) {
    s_.prodaja.Edit();
    s_.prodajaIDProdaje->SetText("3");
    s_.prodajaRoba->SetText("9");
    EXPECT_NE(ErrorOf([&] { s_.prodaja.Post(); }), "<no error>");
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
    EXPECT_EQ(s_.prodajaIDProdaje->Text(), "3");
    EXPECT_EQ(s_.prodajaRoba->Text(), "9");
    s_.prodaja.Cancel();
    EXPECT_EQ(CurrentId(), "1");
    EXPECT_EQ(s_.prodajaRoba->Text(), "1");
    EXPECT_EQ(FileValue("Roba", 1), "1");
}

// Unlike a move, Close does not post a modified row: the 5 is lost and the file keeps 1, which is
// also what the reopened table shows.
TEST_F(SettleTest, CloseDropsAPendingRow) {
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("5");
    s_.prodaja.Close();
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsInactive);
    EXPECT_EQ(FileValue("Roba", 1), "1");
    s_.prodaja.Open();
    EXPECT_EQ(s_.prodajaRoba->Text(), "1");
}

// Two different refusals: a stored field needs the edit state first, while the lookup field cannot
// be written even then. The refused write must not mark the row as modified, or the next move
// would post it.
TEST_F(SettleTest, WritingNeedsEditOrInsertState) {
    EXPECT_EQ(ErrorOf([&] { s_.prodajaRoba->SetText("5"); }),
              "prodaja: Dataset not in edit or insert mode");
    s_.prodaja.Edit();
    EXPECT_EQ(ErrorOf([&] { s_.prodajaProdajaKupac->SetText("Ana"); }),
              "prodaja: Field 'ProdajaKupac' cannot be modified");
    EXPECT_FALSE(s_.prodaja.Modified());
}

// Kupac was 7 when the table first read the row. The second post changes Roba alone, so the 99 has
// to survive; writing back every column from the earlier copy would restore the 7.
TEST_F(SettleTest, OnlyChangedFieldsAreWritten) {
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("5");
    // Another column changed by a program that keeps to the row locks after this post.
    s_.prodaja.Post();
    ExecOn("Prodaja.db", "UPDATE prodaja SET Kupac = 99 WHERE IDProdaje = 1");
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("6");
    s_.prodaja.Post();
    EXPECT_EQ(FileValue("Kupac", 1), "99");
    EXPECT_EQ(FileValue("Roba", 1), "6");
}

// A program that ignores the row locks changes the row being edited: the post is refused rather
// than written over that change, and the user's values stay pending until the edit is cancelled.
TEST_F(SettleTest, ARowChangedUnderTheEditIsNotOverwritten) {
    // The third case puts a row back under the same key and with the same Roba, but with another
    // Kupac and no date, so finding the key again is not enough to accept the post.
    struct Case {
        const char* name;
        const char* otherWrite;
        const char* kupacAfter;
    };
    for (const Case& c : {
             Case{"another column", "UPDATE prodaja SET Kupac = 99 WHERE IDProdaje = 1", "99"},
             Case{"the same column", "UPDATE prodaja SET Roba = 77 WHERE IDProdaje = 1", "7"},
             Case{"deleted and added again",
                  "DELETE FROM prodaja WHERE IDProdaje = 1; "
                  "INSERT INTO prodaja (IDProdaje, Kupac, Roba) "
                  "VALUES (1, 42, 1)",
                  "42"},
         }) {
        SCOPED_TRACE(c.name);
        // Puts sale 1 back as it was, because the case before left another program's values in it.
        ExecOn("Prodaja.db",
               "DELETE FROM prodaja WHERE IDProdaje = 1; INSERT INTO prodaja "
               "VALUES (1, '2024-03-05', 7, 1)");
        s_.prodaja.First();
        s_.prodaja.Edit();
        ExecOn("Prodaja.db", c.otherWrite);
        // Read after the other write, so it holds what the file must keep: 77 in the second case
        // and 1 in the other two.
        const std::string robaOther = FileValue("Roba", 1);
        s_.prodajaRoba->SetText("5");
        try {
            s_.prodaja.Post();
            // A non-fatal failure, so the checks below still run and show what the file and the
            // pending row hold.
            ADD_FAILURE() << "posted over another program's change";
        } catch (const EDBEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), engine::kErrRecordChanged);
        }
        EXPECT_EQ(FileValue("Kupac", 1), c.kupacAfter);
        EXPECT_EQ(FileValue("Roba", 1), robaOther);
        EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
        EXPECT_EQ(s_.prodajaRoba->DisplayText(), "5");
        // Posting again is refused too; a cancel shows the row as the file has it.
        EXPECT_THROW(s_.prodaja.Post(), EDBEngineError);
        // The cancel also ends the edit, which the next case needs before it can begin its own.
        s_.prodaja.Cancel();
        EXPECT_EQ(s_.prodajaRoba->DisplayText(), robaOther);
    }
}

// MoveBy returns the signed number of rows really covered: 5 from row 2 gives 1, and -5 from row 3
// gives -2. SetRecNo brings a number outside the table to the nearest end, so 99 becomes 3 and -4
// becomes 1.
TEST_F(SettleTest, EndsOfTheTable) {
    EXPECT_TRUE(s_.prodaja.Bof());
    EXPECT_EQ(s_.prodaja.MoveBy(-1), 0);
    EXPECT_TRUE(s_.prodaja.Bof());
    EXPECT_EQ(s_.prodaja.MoveBy(1), 1);
    EXPECT_FALSE(s_.prodaja.Bof());
    EXPECT_FALSE(s_.prodaja.Eof());
    EXPECT_EQ(s_.prodaja.MoveBy(5), 1);
    EXPECT_TRUE(s_.prodaja.Eof());
    EXPECT_EQ(s_.prodaja.RecNo(), 3);
    EXPECT_EQ(s_.prodaja.MoveBy(-5), -2);
    EXPECT_TRUE(s_.prodaja.Bof());
    EXPECT_EQ(s_.prodaja.RecNo(), 1);
    s_.prodaja.Last();
    EXPECT_TRUE(s_.prodaja.Eof());
    s_.prodaja.SetRecNo(99);
    EXPECT_EQ(s_.prodaja.RecNo(), 3);
    s_.prodaja.SetRecNo(-4);
    EXPECT_EQ(s_.prodaja.RecNo(), 1);
}

}  // namespace
}  // namespace salestest
