// SPDX-License-Identifier: GPL-3.0-or-later
// The row made current is the row asked for, whatever another program wrote since the rows were
// read: every move but a thumb's goes by key, and a write goes to the row shown or nowhere.
// Tables above the size the engine counts again at once, so that record numbers may lag.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SalesFixture.h"

namespace salestest {
namespace {

constexpr int kCustomers = 10000;  // keyed 2, 4, ..., 20000

struct Shape {
    const char* name;
    const char* schema;
};

const Shape kShapes[] = {
    {"RowIdKey", "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))"},
    // The key is not the row id: another program's new row may get a deleted row's id.
    {"IntKey", "CREATE TABLE kupci (IDKupca INT PRIMARY KEY, ImeKupca VARCHAR(250))"},
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}

class RowsByKeyTest : public TablesTest, public ::testing::WithParamInterface<Shape> {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        Reopen();
    }
    void TearDown() override {
        view_.reset();
        s_.reset();
        TablesTest::TearDown();
    }

    // The customers made again, and opened with a view of 20 rows on them.
    void Reopen() {
        view_.reset();
        s_.reset();
        std::remove(PathOf("kupci.db").c_str());
        ExecOn("kupci.db", std::string(GetParam().schema) +
                               "; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < " +
                               std::to_string(kCustomers) +
                               ") INSERT INTO kupci SELECT 2 * i, 'Kupac ' || (2 * i) FROM n");
        s_ = std::make_unique<Sales>();
        s_->kupci.Open();
        view_ = std::make_unique<RecordingLink>(&s_->DataSource2, 20);
    }

    int Current() { return std::stoi(s_->kupciIDKupca->DisplayText()); }
    void Other(const std::string& sql) { ExecOn("kupci.db", sql); }
    std::string FileName(int id) {
        Sql db("kupci.db");
        return db.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = " + std::to_string(id));
    }

    std::unique_ptr<Sales> s_;
    std::unique_ptr<RecordingLink> view_;
};

struct Step {
    const char* name;
    std::function<void(TTable&)> before;  // our own moves before the other program writes
    const char* other;                    // what the other program writes meanwhile
    std::function<void(TTable&)> action;
    int expected;  // the key current afterwards
};

bool Locate(TTable& t, int id) {
    return t.Locate("IDKupca", engine::Value::Int(id));
}

const std::vector<Step>& Steps() {
    static const std::vector<Step> steps = {
        {"LocateAfterADeleteBefore", [](TTable&) {}, "DELETE FROM kupci WHERE IDKupca = 800",
         [](TTable& t) { EXPECT_TRUE(Locate(t, 1030)); }, 1030},
        {"LocateAfterDeletesNearIt", [](TTable&) {},
         "DELETE FROM kupci WHERE IDKupca IN (7000, 7002)",
         [](TTable& t) { EXPECT_TRUE(Locate(t, 7010)); }, 7010},
        {"LocateAfterABulkDelete", [](TTable&) {},
         "DELETE FROM kupci WHERE IDKupca BETWEEN 100 AND 15000",
         [](TTable& t) { EXPECT_TRUE(Locate(t, 15500)); }, 15500},
        {"LocateAfterInsertsBefore", [](TTable&) {},
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO kupci SELECT 2 * i - 1, 'Novi' FROM n",
         [](TTable& t) { EXPECT_TRUE(Locate(t, 9000)); }, 9000},
        {"PostAfterADeleteBefore", [](TTable& t) { Locate(t, 5000); },
         "DELETE FROM kupci WHERE IDKupca = 4990",
         [](TTable& t) {
             t.Edit();
             t.FieldByName("ImeKupca")->SetText("Promijenjen");
             t.Post();
         },
         5000},
        {"CancelAfterDeletesBefore", [](TTable& t) { Locate(t, 6000); },
         "DELETE FROM kupci WHERE IDKupca < 5000",
         [](TTable& t) {
             t.Edit();
             t.Cancel();
         },
         6000},
        {"DownOffTheWindowAfterDeletesAhead",
         [](TTable& t) {
             Locate(t, 3000);
             while (t.ActiveIndex() < t.BufferRows() - 1) t.MoveBy(1);
         },
         "DELETE FROM kupci WHERE IDKupca BETWEEN 1000 AND 2000", [](TTable& t) { t.MoveBy(1); },
         3020},
        {"LongStepAfterDeletesBehind", [](TTable& t) { Locate(t, 3000); },
         "DELETE FROM kupci WHERE IDKupca < 2000", [](TTable& t) { t.MoveBy(100); }, 3200},
        {"LongStepBackAfterInsertsAhead", [](TTable& t) { Locate(t, 3000); },
         "INSERT INTO kupci VALUES (20001, 'a'), (20003, 'b')", [](TTable& t) { t.MoveBy(-100); },
         2800},
        {"DeleteLandsOnTheNextKey", [](TTable& t) { Locate(t, 4000); },
         "DELETE FROM kupci WHERE IDKupca < 3000", [](TTable& t) { t.Delete(); }, 4002},
        {"LastAfterAppends", [](TTable&) {}, "INSERT INTO kupci VALUES (30000, 'Zadnji')",
         [](TTable& t) { t.Last(); }, 30000},
        {"FirstAfterTheFirstIsGone", [](TTable& t) { t.Last(); },
         "DELETE FROM kupci WHERE IDKupca < 10", [](TTable& t) { t.First(); }, 10},
        // Fewer rows come before it than the window keeps above it: the view still fills.
        {"LocateNearTheStartFromTheEnd", [](TTable& t) { t.Last(); }, "",
         [](TTable& t) { EXPECT_TRUE(Locate(t, 6)); }, 6},
        {"LocateNearTheStartAfterDeletesThere", [](TTable& t) { t.Last(); },
         "DELETE FROM kupci WHERE IDKupca < 30", [](TTable& t) { EXPECT_TRUE(Locate(t, 34)); }, 34},
        {"CancelNearTheStartAfterDeletesThere",
         [](TTable& t) {
             Locate(t, 40);
             t.Edit();
         },
         "DELETE FROM kupci WHERE IDKupca < 38",
         [](TTable& t) {
             t.FieldByName("ImeKupca")->SetText("Odbacen");
             t.Cancel();
         },
         40},
    };
    return steps;
}

TEST_P(RowsByKeyTest, TheRowMadeCurrentIsTheRowAskedFor) {
    for (const Step& step : Steps()) {
        SCOPED_TRACE(step.name);
        Reopen();
        step.before(s_->kupci);
        Other(step.other);
        step.action(s_->kupci);
        EXPECT_EQ(Current(), step.expected);
        // The rows shown around it are the file's, in key order.
        Sql db("kupci.db");
        std::vector<std::string> ids = db.Column("SELECT IDKupca FROM kupci ORDER BY IDKupca");
        auto at = std::find(ids.begin(), ids.end(), std::to_string(Current()));
        ASSERT_NE(at, ids.end());
        ASSERT_GE(at - ids.begin(), s_->kupci.ActiveIndex());
        auto first = at - s_->kupci.ActiveIndex();
        ASSERT_LE(s_->kupci.BufferRows(), ids.end() - first);
        EXPECT_EQ(view_->RecordCount(), 20) << "the view is not full";
        for (int i = 0; i < s_->kupci.BufferRows(); ++i)
            EXPECT_EQ(s_->kupciIDKupca->DisplayTextAt(i), *(first + i)) << "row " << i;
    }
}

// The edit after a locate goes to the customer located, whatever the other program deleted.
TEST_P(RowsByKeyTest, AnEditAfterALocateGoesToThatRow) {
    Other("DELETE FROM kupci WHERE IDKupca IN (7000, 7002)");
    ASSERT_TRUE(Locate(s_->kupci, 7010));
    s_->kupci.Edit();
    s_->kupciImeKupca->SetText("Izmijenjen");
    s_->kupci.Post();
    EXPECT_EQ(FileName(7010), "Izmijenjen");
    EXPECT_EQ(FileName(7012), "Kupac 7012");
    EXPECT_EQ(Current(), 7010);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RowsByKeyTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A sale keyed by a column that is not the row id: another program deletes the last sale and
// adds one that SQLite gives the freed row id. Deleting the sale still shown deletes nothing
// else.
TEST_F(TablesTest, AStaleDeleteNeverDeletesTheRowThatTookItsId) {
    MakeStandardFiles();
    std::remove(PathOf("Prodaja.db").c_str());
    ExecOn("Prodaja.db",
           "CREATE TABLE prodaja (IDProdaje INT PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
           "INTEGER); INSERT INTO prodaja VALUES (1, '2024-03-05', 7, 1), (2, '2024-03-06', 8, 2), "
           "(3, '2024-03-07', 9, 1)");
    Sales s;
    s.OpenAll();
    s.prodaja.Last();
    ASSERT_EQ(s.prodajaIDProdaje->DisplayText(), "3");
    ExecOn("Prodaja.db",
           "DELETE FROM prodaja WHERE IDProdaje = 3; INSERT INTO prodaja VALUES (99, NULL, 1, 1)");
    {
        Sql db("Prodaja.db");
        ASSERT_EQ(db.Text("SELECT rowid FROM prodaja WHERE IDProdaje = 99"), "3");
    }
    EXPECT_THROW(s.prodaja.Delete(), EDBEngineError);
    Sql db("Prodaja.db");
    EXPECT_EQ(db.Column("SELECT IDProdaje FROM prodaja ORDER BY IDProdaje"),
              (std::vector<std::string>{"1", "2", "99"}));
    // An edit of the stale row is refused as well, and writes nothing.
    EXPECT_THROW(s.prodaja.Edit(), EDBEngineError);
    EXPECT_EQ(db.Text("SELECT Kupac FROM prodaja WHERE IDProdaje = 99"), "1");
}

// The delete removes the row as the user saw it: one another program changed since is shown
// again and kept.
TEST_F(TablesTest, ARowChangedSinceItWasShownIsNotDeleted) {
    MakeStandardFiles();
    Sales s;
    s.OpenAll();
    ExecOn("Prodaja.db", "UPDATE prodaja SET Kupac = 9 WHERE IDProdaje = 1");
    try {
        s.prodaja.Delete();
        ADD_FAILURE() << "deleted a row changed since it was shown";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRecordChanged);
    }
    EXPECT_EQ(s.prodajaKupac->DisplayText(), "9");
    Sql db("Prodaja.db");
    EXPECT_EQ(db.Text("SELECT count(*) FROM prodaja"), "3");
    s.prodaja.Delete();  // now as shown
    EXPECT_EQ(db.Text("SELECT count(*) FROM prodaja"), "2");
}

}  // namespace
}  // namespace salestest
