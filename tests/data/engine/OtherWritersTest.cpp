// SPDX-License-Identifier: GPL-3.0-or-later
// Record numbers of tables too large to count again at every commit: keys with gaps, keys that
// are not the row id, and another program writing while the cursor is open. Every figure the
// cursor gives is checked against a plain query of the file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Engine.h"
#include "TableFile.h"
#include "TestFiles.h"

namespace {

using engine::Value;

struct Shape {
    const char* name;
    const char* create;
    const char* order;  // the default order, for the plain query
    // The key column's value for row n (1-based), as SQL.
    std::string (*key)(int n);
};

std::string Number(int n) {
    return std::to_string(n);
}
std::string Text(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "'k%07d'", n);
    return text;
}

const Shape kShapes[] = {
    {"RowIdKey", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "id", Number},
    {"IntKey", "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", "id, rowid", Number},
    {"TextKey", "CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT)", "id, rowid", Text},
    {"NoKey", "CREATE TABLE t (id INTEGER, v TEXT)", "rowid", Number},
};

// Which of the rows 1..kRows a fresh file holds.
struct Gaps {
    const char* name;
    bool (*kept)(int n);
};

constexpr int kRows = 20000;  // well above what is counted again at once

const Gaps kGaps[] = {
    {"None", [](int) { return true; }},
    {"EveryOther", [](int n) { return n % 2 == 0; }},
    {"OneInTwenty", [](int n) { return (n * 7919) % 20 != 3; }},
    {"Half", [](int n) { return (n * 2654435761u) % 100 < 50; }},
};

std::string Name(const Shape& s) {
    return s.name;
}
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.name;
}
void PrintTo(const Gaps& g, std::ostream* os) {
    *os << g.name;
}

// Files made by this program carry the change log; others are walked again after a commit.
struct Log {
    const char* name;
    bool kept;
};
const Log kLogs[] = {{"Walked", false}, {"Logged", true}};
void PrintTo(const Log& l, std::ostream* os) {
    *os << l.name;
}

class LargeTable : public ::testing::TestWithParam<std::tuple<Shape, Gaps, Log>> {
protected:
    void SetUp() override {
        engine::Start();
        sql_ = std::make_unique<testfiles::Sql>(dir_.File("t.db"));
        sql_->Exec(Kind().create);
        sql_->Exec("BEGIN");
        for (int n = 1; n <= kRows; ++n)
            if (std::get<1>(GetParam()).kept(n))
                Insert(n);
        sql_->Exec("COMMIT");
        db_ = std::make_unique<engine::Database>(dir_.Path());
        if (Logged())
            engine::AddChangeLog(*db_, "t.db");
        cursor_ = engine::Cursor::Open(*db_, "t.db");
        cursor_->BindColumns({0, 1});
    }

    const Shape& Kind() const { return std::get<0>(GetParam()); }
    bool Logged() const { return std::get<2>(GetParam()).kept; }

    void Insert(int n) {
        sql_->Exec("INSERT INTO t (id, v) VALUES (" + Kind().key(n) + ", 'v" + std::to_string(n) +
                   "')");
    }

    std::int64_t PlainCount() { return sql_->Int("SELECT count(*) FROM t"); }
    // The row id of record r, by a plain query.
    std::int64_t PlainRowId(std::int64_t r) {
        return sql_->Int(std::string("SELECT rowid FROM t ORDER BY ") + Kind().order +
                         " LIMIT 1 OFFSET " + std::to_string(r - 1));
    }

    void WaitUntilSettled() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!cursor_->RecordNumbersSettled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(cursor_->RecordNumbersSettled());
    }

    // The count, and records spread over the table and at its ends, as a plain query has them:
    // read at their number, numbered when reached by their row, and by moves from neighbours.
    void CheckNumbers() {
        std::int64_t count = PlainCount();
        ASSERT_EQ(cursor_->RecordCount(), count);
        std::vector<std::int64_t> places = {1, 2, count / 3, count / 2 + 1, count - 1, count};
        for (std::int64_t r : places) {
            if (r < 1 || r > count)
                continue;
            SCOPED_TRACE("record " + std::to_string(r));
            std::int64_t id = PlainRowId(r);
            auto at = cursor_->ReadAt(r, 1);
            ASSERT_EQ(at.size(), 1u);
            EXPECT_EQ(at[0].rowid, id);
            EXPECT_EQ(at[0].recno, r);
            EXPECT_EQ(cursor_->RecordNumberOf(id), r);
            if (r < count) {
                auto next = cursor_->ReadNext(id, 2);
                ASSERT_FALSE(next.empty());
                EXPECT_EQ(next[0].rowid, PlainRowId(r + 1));
                EXPECT_EQ(next[0].recno, r + 1);
            }
            if (r > 1) {
                auto prior = cursor_->ReadPrior(id, 2);
                ASSERT_FALSE(prior.empty());
                EXPECT_EQ(prior[0].rowid, PlainRowId(r - 1));
                EXPECT_EQ(prior[0].recno, r - 1);
            }
        }
        EXPECT_TRUE(cursor_->ReadAt(count + 1, 1).empty());
    }

    testfiles::TempDir dir_;
    std::unique_ptr<testfiles::Sql> sql_;
    std::unique_ptr<engine::Database> db_;
    std::unique_ptr<engine::Cursor> cursor_;
};

TEST_P(LargeTable, NumbersAreExactFromTheOpenOn) {
    // Before any sampling in the background has finished, and after it.
    CheckNumbers();
    WaitUntilSettled();
    CheckNumbers();
}

// Another program's commits, each followed by the checks once the numbers have settled; the
// rows read in between are always the file's.
struct Change {
    const char* name;
    std::string (*sql)(const Shape& shape);
    int rows;  // at most this many rows move in the order
};

const Change kChanges[] = {
    {"AppendRows",
     [](const Shape& s) {
         std::string out;
         for (int n = kRows + 1; n <= kRows + 50; ++n)
             out += "INSERT INTO t (id, v) VALUES (" + s.key(n) + ", 'new');";
         return out;
     },
     50},
    {"DeleteInTheMiddle",
     [](const Shape& s) {
         return std::string("DELETE FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY ") +
                s.order + " LIMIT 30 OFFSET 5000)";
     },
     30},
    {"InsertIntoGaps",
     [](const Shape& s) {
         std::string out;
         for (int n = 9001; n <= 9100; ++n)
             out += "INSERT OR IGNORE INTO t (id, v) VALUES (" + s.key(n) + ", 'gap');";
         return out;
     },
     100},
    {"DeleteTheFirstRows",
     [](const Shape& s) {
         return std::string("DELETE FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY ") +
                s.order + " LIMIT 40)";
     },
     40},
    {"DeleteTheLastRows",
     [](const Shape& s) {
         return std::string("DELETE FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY ") +
                s.order + " DESC LIMIT 40)";
     },
     40},
    {"InsertBeforeTheFirst",
     [](const Shape& s) { return "INSERT INTO t (id, v) VALUES (" + s.key(0) + ", 'first');"; }, 1},
    {"UpdateOnly",
     [](const Shape&) { return std::string("UPDATE t SET v = 'changed' WHERE rowid % 100 = 1"); },
     0},
};

class OtherWriter : public LargeTable {};

TEST_P(OtherWriter, NumbersCatchUpAndRowsAreNeverStale) {
    WaitUntilSettled();
    // The window a grid would show, in the middle.
    auto shown = cursor_->ReadAt(PlainCount() / 2, 6);
    ASSERT_EQ(shown.size(), 6u);
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        sql_->Exec(change.sql(Kind()));
        // At once: the rows read are the file's rows, in order, whatever their numbers.
        auto next = cursor_->ReadNext(shown[0].rowid, 5);
        std::vector<std::string> want =
            sql_->Column(std::string("SELECT rowid FROM t ORDER BY ") + Kind().order);
        auto pos = std::find(want.begin(), want.end(), std::to_string(shown[0].rowid));
        ASSERT_NE(pos, want.end());
        for (size_t i = 0; i < next.size(); ++i) {
            ASSERT_LT(pos + 1 + static_cast<std::ptrdiff_t>(i), want.end());
            EXPECT_EQ(std::to_string(next[i].rowid), *(pos + 1 + static_cast<std::ptrdiff_t>(i)));
            EXPECT_EQ(next[i].values[1], Value::Text(sql_->Text("SELECT v FROM t WHERE rowid = " +
                                                                std::to_string(next[i].rowid))));
            if (i > 0) {
                EXPECT_EQ(next[i].recno, next[i - 1].recno + 1);
            }
        }
        // A change the log tells in full is numbered at the next read, with nothing left to
        // count in the background.
        if (Logged() && change.rows <= 64) {
            EXPECT_TRUE(cursor_->RecordNumbersSettled());
            EXPECT_FALSE(engine::SamplingsPending());
            CheckNumbers();
        }
        WaitUntilSettled();
        CheckNumbers();
        shown = cursor_->ReadAt(PlainCount() / 2, 6);
    }
}

// More changes than the log's ring holds between two reads: the gap is seen and the numbers
// counted again, never taken from what is left of the ring.
TEST_P(OtherWriter, ChangesPastTheRingAreCountedAgain) {
    WaitUntilSettled();
    sql_->Exec("BEGIN");
    for (int n = 1; n <= 5000; ++n)
        sql_->Exec("DELETE FROM t WHERE rowid = (SELECT rowid FROM t ORDER BY " +
                   std::string(Kind().order) + " LIMIT 1 OFFSET 3000)");
    sql_->Exec("COMMIT");
    WaitUntilSettled();
    CheckNumbers();
}

TEST_P(OtherWriter, OwnWritesKeepTheNumbersExact) {
    WaitUntilSettled();
    std::int64_t middle = PlainCount() / 2;
    auto row = cursor_->ReadAt(middle, 1);
    ASSERT_EQ(row.size(), 1u);
    cursor_->Delete(row[0].rowid);
    CheckNumbers();
    std::vector<std::optional<Value>> values = {
        Kind().key(0)[0] == '\'' ? Value::Text("k0000000") : Value::Int(0), Value::Text("own")};
    cursor_->Insert(values);
    CheckNumbers();
    // A row moved to the end of the order by a change of its key.
    auto moved = cursor_->ReadAt(3, 1);
    ASSERT_EQ(moved.size(), 1u);
    cursor_->Modify(moved[0].rowid, {{0, Kind().key(0)[0] == '\'' ? Value::Text("k9999999")
                                                                  : Value::Int(9'999'999)}});
    EXPECT_TRUE(cursor_->RecordNumbersSettled());
    CheckNumbers();
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeTable,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::ValuesIn(kGaps),
                                            ::testing::Values(kLogs[0])),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Shapes, OtherWriter,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(kGaps[0], kGaps[2]),
                                            ::testing::ValuesIn(kLogs)),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

}  // namespace
