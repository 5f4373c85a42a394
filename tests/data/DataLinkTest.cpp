// SPDX-License-Identifier: GPL-3.0-or-later
// Views' links to a table: the rows each view sees and where its current row is while the table
// moves, the table holding only as many rows as its views want, and views writing their pending
// editor text before a row is settled.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SalesFixture.h"

namespace salestest {
namespace {

// Attaches recording views to a table's data source, moves or edits the table, and compares what
// each view shows with where the table stands. Most tests build their sales first, then open the
// tables and create the views, since the rows must be in the file before it is read. The data
// makes its own answers: sale i has customer 7 + i % 3, so its id gives the index here, and sale 5
// belongs to customer 9, "Jelena". The number of rows held by the table is checked along with the
// views, because it must follow what they ask for.
const char* const kNames[] = {"Ana", "Marko", "Jelena"};  // customers 7, 8, 9

// SetUp leaves three sales in the file and the tables closed, so a test can replace the rows with
// MakeSales before it calls OpenAll.
class DataLinkTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeSales(3);
    }
    // Sales 1..rows in the default order, sale i bought by customer 7 + i % 3, in a table of the
    // shape `schema` ("" for the usual one) with row ids rowid(i).
    void MakeSales(int rows, const std::string& schema = "", const std::string& rowid = "i") {
        // SetUp has already made a set of files, and a test may ask for another, so each call
        // begins with an empty folder.
        ClearFolder();
        MakeStandardFiles();
        // A different shape needs the whole database file replaced, because the standard one
        // already contains a table called prodaja.
        if (!schema.empty()) {
            ::unlink(PathOf("Prodaja.db").c_str());
            ExecOn("Prodaja.db", schema);
        }
        std::string n = std::to_string(rows);
        // The condition on the recursion's first row is what allows zero sales. Without it the
        // first SELECT would yield sale 1 even for a count of 0.
        ExecOn("Prodaja.db", "DELETE FROM prodaja; WITH RECURSIVE n(i) AS (SELECT 1 WHERE " + n +
                                 " > 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                                 ")"
                                 " INSERT INTO prodaja (rowid, IDProdaje, Datum, Kupac, Roba)"
                                 " SELECT " +
                                 rowid + ", i, '2024-03-05', 7 + i % 3, 1 FROM n");
    }

    // The view shows a run of consecutive sales holding the current one at its current row,
    // each with its customer's name, and as many as it asks for when the table has them.
    void CheckView(const RecordingLink& view) {
        std::int64_t count = s_.prodaja.RecordCount();
        int rows = view.RecordCount();
        // A ten-row view of three sales must report three rows, not ten.
        EXPECT_EQ(rows, std::min<std::int64_t>(view.BufferCount(), count));
        ASSERT_GE(view.ActiveRecord(), 0);
        // An empty view still has current row 0, hence the lower bound of one. Both checks are
        // ASSERTs because the number is used as an index further down.
        ASSERT_LT(view.ActiveRecord(), std::max(rows, 1));
        auto ids = view.Shown(s_.prodajaIDProdaje);
        auto names = view.Shown(s_.prodajaProdajaKupac);
        for (int r = 0; r < rows; ++r) {
            // Each id is converted to a number, so this check suits only settled rows: a new row
            // with an empty id would make stoi throw.
            EXPECT_EQ(ids[r], std::to_string(std::stoi(ids[0]) + r)) << "row " << r;
            EXPECT_EQ(names[r], kNames[std::stoi(ids[r]) % 3]) << "row " << r;
        }
        if (rows > 0) {
            // The record number equals the sale id only because MakeSales numbers its sales from 1
            // without gaps in the default order.
            EXPECT_EQ(ids[view.ActiveRecord()], std::to_string(s_.prodaja.RecNo()));
        }
    }

    Sales s_;
};

struct Step {
    const char* name;
    std::function<void(Sales&)> run;
    // The record number and the view row expected once the step has run, counted from 1 and from 0
    // respectively.
    std::int64_t recno;
    int activeRecord;  // of the ten-row view
};

// The default order comes from the row ids, with or without gaps between them, or from a
// primary key that is not the row id.
struct Shape {
    const char* name;
    // Empty keeps the usual table; otherwise this statement creates the one that takes its place.
    const char* schema;
    const char* rowid;
};

// GoogleTest finds this function through the type's namespace and prints the shape's name instead
// of its raw bytes.
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class ViewWalkTest : public DataLinkTest, public ::testing::WithParamInterface<Shape> {};

// With gaps, sale 49 gets row id 147 and sale 50 gets 1150, so record numbers cannot be worked out
// from row ids. With the composite key the row ids run backwards, 999 for sale 1 and 700 for sale
// 300, so reading in row id order would show the sales reversed.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ViewWalkTest,
    ::testing::Values(
        Shape{"KeyIsRowId", "", "i"},
        Shape{"RowIdsWithGaps",
              "CREATE TABLE prodaja (IDProdaje INTEGER, Datum DATE, Kupac INTEGER, Roba INTEGER)",
              "i * 3 + i / 50 * 1000"},
        Shape{"CompositeKey",
              "CREATE TABLE prodaja (IDProdaje INTEGER, Datum DATE, Kupac INTEGER, Roba INTEGER,"
              " PRIMARY KEY (IDProdaje, Datum))",
              "1000 - i"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ViewWalkTest, ViewsFollowTheCurrentRow) {
    MakeSales(300, GetParam().schema, GetParam().rowid);
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 10);
    RecordingLink small(&s_.DataSource1, 3);
    auto locate = [](int id) {
        return [id](Sales& s) { s.prodaja.Locate("IDProdaje", engine::Value::Int(id)); };
    };
    // Each step starts where the one before it ended, so their order matters. A move beyond the
    // window scrolls just far enough: from 10 at row 9, one step down shows 2 to 11 with the
    // current row still at 9. A jump to a distant record puts it at row 5, so 150 is shown among
    // 145 to 154. A target already in the window leaves the window alone: 296 within 291 to 300 is
    // row 5, and 203 within 195 to 204 is row 8.
    const Step steps[] = {
        {"next", [](Sales& s) { s.prodaja.MoveBy(1); }, 2, 1},
        {"to the window's bottom", [](Sales& s) { s.prodaja.MoveBy(8); }, 10, 9},
        {"past the bottom", [](Sales& s) { s.prodaja.MoveBy(1); }, 11, 9},
        {"a few past the bottom", [](Sales& s) { s.prodaja.MoveBy(3); }, 14, 9},
        {"to the window's top", [](Sales& s) { s.prodaja.MoveBy(-9); }, 5, 0},
        {"past the top", [](Sales& s) { s.prodaja.MoveBy(-1); }, 4, 0},
        {"a page and more down", [](Sales& s) { s.prodaja.MoveBy(25); }, 29, 9},
        {"a page and more up", [](Sales& s) { s.prodaja.MoveBy(-25); }, 4, 0},
        {"last", [](Sales& s) { s.prodaja.Last(); }, 300, 9},
        {"past the end", [](Sales& s) { s.prodaja.MoveBy(1); }, 300, 9},
        {"up past the top", [](Sales& s) { s.prodaja.MoveBy(-12); }, 288, 0},
        {"record 150", [](Sales& s) { s.prodaja.SetRecNo(150); }, 150, 5},
        {"far before the start", [](Sales& s) { s.prodaja.MoveBy(-200); }, 1, 0},
        {"record 1", [](Sales& s) { s.prodaja.SetRecNo(1); }, 1, 0},
        {"record 300", [](Sales& s) { s.prodaja.SetRecNo(300); }, 300, 9},
        {"record 296", [](Sales& s) { s.prodaja.SetRecNo(296); }, 296, 5},
        {"first", [](Sales& s) { s.prodaja.First(); }, 1, 0},
        {"locate far", locate(200), 200, 5},
        {"locate in the window", locate(203), 203, 8},
        {"insert, cancel",
         [](Sales& s) {
             s.prodaja.Insert();
             s.prodaja.Cancel();
         },
         203, 8},
        {"append, cancel",
         [](Sales& s) {
             // Append takes the table to its end, far from sale 203, so Cancel has to restore both
             // the record and its row in the view.
             s.prodaja.Append();
             s.prodaja.Cancel();
         },
         203, 8},
        {"edit, post",
         [](Sales& s) {
             s.prodaja.Edit();
             s.prodajaRoba->SetText("2");
             s.prodaja.Post();
         },
         203, 8},
        {"far after the end", [](Sales& s) { s.prodaja.MoveBy(1000); }, 300, 9},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run(s_);
        EXPECT_EQ(s_.prodaja.RecNo(), step.recno);
        EXPECT_EQ(grid.ActiveRecord(), step.activeRecord);
        // The limit is the larger view's ten rows plus one. The views share the rows held, so
        // their sizes are not added together.
        EXPECT_LE(s_.prodaja.BufferRows(), 11) << "the table holds only the rows its views want";
        CheckView(grid);
        CheckView(small);
    }
}

TEST_F(DataLinkTest, FewerRowsThanTheViewShows) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 10);
    EXPECT_EQ(grid.RecordCount(), 3);
    // The third move tries to pass sale 3 and must leave the current row at 2.
    for (int expected : {1, 2, 2}) {
        s_.prodaja.MoveBy(1);
        EXPECT_EQ(grid.ActiveRecord(), std::min(expected, 2));
    }
    s_.prodaja.First();
    EXPECT_EQ(grid.ActiveRecord(), 0);
    s_.prodaja.Last();
    EXPECT_EQ(grid.ActiveRecord(), 2);
    CheckView(grid);
}

TEST_F(DataLinkTest, NewRowsTakeTheirPlaceInTheView) {
    MakeSales(20);
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 5);
    s_.prodaja.MoveBy(2);
    // The new row goes in front of the current sale 3 and takes its place at row 2, pushing sale 5
    // out of the five-row view.
    s_.prodaja.Insert();
    EXPECT_EQ(grid.ActiveRecord(), 2);
    EXPECT_EQ(grid.Shown(s_.prodajaIDProdaje), (std::vector<std::string>{"1", "2", "", "3", "4"}));
    s_.prodaja.Cancel();
    s_.prodaja.Append();
    EXPECT_EQ(grid.ActiveRecord(), 4);
    EXPECT_EQ(grid.Shown(s_.prodajaIDProdaje),
              (std::vector<std::string>{"17", "18", "19", "20", ""}));
    EXPECT_LE(s_.prodaja.BufferRows(), 6);
    s_.prodajaIDProdaje->SetText("21");
    s_.prodaja.Post();
    // Sale 21 sorts after the others, so posting it moves nothing: the empty row simply gains its
    // id.
    EXPECT_EQ(grid.Shown(s_.prodajaIDProdaje),
              (std::vector<std::string>{"17", "18", "19", "20", "21"}));
    EXPECT_EQ(grid.ActiveRecord(), 4);
}

TEST_F(DataLinkTest, EmptyTable) {
    MakeSales(0);
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 5);
    EXPECT_EQ(grid.RecordCount(), 0);
    // The pending row counts as a row for the view although nothing is in the file yet, and Cancel
    // takes it away again.
    s_.prodaja.Append();
    EXPECT_EQ(grid.RecordCount(), 1);
    EXPECT_EQ(grid.ActiveRecord(), 0);
    s_.prodaja.Cancel();
    EXPECT_EQ(grid.RecordCount(), 0);
    EXPECT_TRUE(s_.prodaja.IsEmpty());
}

TEST_F(DataLinkTest, TableHoldsOnlyTheRowsItsViewsWant) {
    MakeSales(300);
    s_.OpenAll();
    EXPECT_EQ(s_.prodaja.BufferRows(), 1) << "without views, the current row alone";
    auto grid = std::make_unique<RecordingLink>(&s_.DataSource1, 30);
    EXPECT_EQ(s_.prodaja.BufferRows(), 30);
    s_.prodaja.SetRecNo(100);
    grid->SetBufferCount(4);
    // Shrinking may leave one row beyond the four wanted, but the current record must be among
    // those kept.
    EXPECT_LE(s_.prodaja.BufferRows(), 5);
    EXPECT_EQ(s_.prodaja.RecNo(), 100);
    CheckView(*grid);
    grid->SetBufferCount(12);
    // A larger view gets its rows at once, without waiting for the table to move.
    EXPECT_EQ(s_.prodaja.BufferRows(), 12);
    EXPECT_EQ(s_.prodaja.RecNo(), 100);
    CheckView(*grid);
    grid.reset();
    s_.prodaja.MoveBy(1);
    // The count is checked after a move, where one row besides the current one may still be held.
    // The jump to the last record then leaves just that record.
    EXPECT_LE(s_.prodaja.BufferRows(), 2) << "a view that went away wants nothing";
    s_.prodaja.Last();
    EXPECT_EQ(s_.prodaja.BufferRows(), 1);
}

// A data source pointed at an open table, or away from it, changes the rows the table wants.
TEST_F(DataLinkTest, DataSourceRepointedWhileTheTableIsOpen) {
    MakeSales(20);
    s_.OpenAll();
    TDataSource source("DataSource4");
    RecordingLink view(&source, 5);
    // The view was attached while its source had no table, so this call alone must make it active
    // and fill its five rows.
    source.SetDataSet(&s_.prodaja);
    EXPECT_TRUE(view.Active());
    EXPECT_EQ(view.RecordCount(), 5);
    CheckView(view);
    source.SetDataSet(&s_.roba);
    // Once the source points elsewhere no view wants sales any more, and the table falls back to
    // its current row without being moved.
    EXPECT_EQ(s_.prodaja.BufferRows(), 1);
    EXPECT_EQ(view.RecordCount(), 2) << "the goods table's two rows";
}

TEST_F(DataLinkTest, ViewsHearOfStateChanges) {
    RecordingLink grid(&s_.DataSource1, 3);
    EXPECT_FALSE(grid.Active());
    s_.OpenAll();
    EXPECT_TRUE(grid.Active());
    // The view is created before the tables open, so its counters include the opening itself.
    // Opening and closing each add one here, as do starting and ending an edit below.
    EXPECT_EQ(grid.activeChanges, 1);
    s_.prodaja.Edit();
    EXPECT_TRUE(grid.Editing());
    EXPECT_EQ(grid.editingChanges, 1);
    s_.prodaja.Cancel();
    EXPECT_FALSE(grid.Editing());
    EXPECT_EQ(grid.editingChanges, 2);
    s_.prodaja.Close();
    EXPECT_FALSE(grid.Active());
    EXPECT_EQ(grid.activeChanges, 2);
    EXPECT_EQ(grid.RecordCount(), 0);
}

TEST_F(DataLinkTest, AutomaticEditThroughTheLink) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 3);
    EXPECT_TRUE(grid.Edit());
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
    s_.prodaja.Cancel();
    s_.DataSource1.AutoEdit = false;
    // With AutoEdit off the link reports failure through its result and leaves the table browsing,
    // without raising an error.
    EXPECT_FALSE(grid.Edit());
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
}

// A view's unwritten editor text reaches its field before the row is settled or posted, so a
// row with only pending text is posted rather than dropped.
TEST_F(DataLinkTest, PendingEditorTextIsWrittenBeforeSettling) {
    struct Case {
        const char* name;
        std::function<void(Sales&)> start;
        std::function<void(Sales&)> settle;
        const char* roba;  // Roba of sale 1, or of the new sale 10, in the file
    };
    const Case cases[] = {
        {"edit, move", [](Sales& s) { s.prodaja.Edit(); }, [](Sales& s) { s.prodaja.MoveBy(1); },
         "5"},
        {"edit, post", [](Sales& s) { s.prodaja.Edit(); }, [](Sales& s) { s.prodaja.Post(); }, "5"},
        {"edit, settle", [](Sales& s) { s.prodaja.Edit(); },
         [](Sales& s) { s.prodaja.CheckBrowseMode(); }, "5"},
        {"new row, move",
         [](Sales& s) {
             s.prodaja.Append();
             s.prodajaIDProdaje->SetText("10");
         },
         [](Sales& s) { s.prodaja.First(); }, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSales(3);
        // Each round has its own tables, which are gone before the next MakeSales replaces the
        // files.
        Sales s;
        s.OpenAll();
        RecordingLink grid(&s.DataSource1, 3);
        std::string pending;
        grid.onUpdateData = [&] {
            if (pending.empty())
                return;
            std::string text = pending;
            // Clearing the text before it is handed to the field means it is written once, even if
            // the view is asked for its text again meanwhile.
            pending.clear();
            s.prodajaRoba->SetText(text);
        };
        c.start(s);
        // The text is set only after the edit has begun, so it can reach the field only through
        // the settling step.
        pending = "5";
        c.settle(s);
        EXPECT_EQ(s.prodaja.State(), TDataSetState::dsBrowse);
        // Four records mean the appended sale 10 was posted. Had it been dropped, the count would
        // be 3 and the query would read sale 1, whose goods number is 1 and not the expected 5.
        int id = s.prodaja.RecordCount() == 4 ? 10 : 1;
        Sql db("Prodaja.db");
        EXPECT_EQ(db.Text("SELECT Roba FROM prodaja WHERE IDProdaje = " + std::to_string(id)),
                  c.roba);
    }
}

TEST_F(DataLinkTest, PendingTextThatDoesNotConvertStopsTheMove) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 3);
    std::string pending;
    grid.onUpdateData = [&] {
        // The text is kept after a failed conversion here, unlike in the test above, so the test
        // itself clears it before asking again.
        if (!pending.empty())
            s_.prodajaRoba->SetText(pending);
    };
    s_.prodaja.Edit();
    pending = "1-2";
    EXPECT_EQ(ErrorOf([&] { s_.prodaja.MoveBy(1); }),
              "'1-2' is not a valid integer value for field 'Roba'");
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
    EXPECT_EQ(s_.prodaja.RecNo(), 1);
    pending.clear();
    grid.UpdateRecord();  // asking on purpose writes pending text, and only that
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
    // One call comes from the refused move and one from UpdateRecord; the table may ask more often
    // than that.
    EXPECT_GE(grid.updateDataCalls, 2);
}

}  // namespace
}  // namespace salestest
