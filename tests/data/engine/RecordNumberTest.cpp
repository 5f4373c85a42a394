// SPDX-License-Identifier: GPL-3.0-or-later
// Record numbers, counts and windows after inserts and deletes, made by the cursor itself, by
// another cursor over the same table or by another program, checked against the order the table
// gives when asked directly: over table files of every kind, and over server tables, which have
// one integer key.
#include <gtest/gtest.h>

#include <cstdio>

#include "Engine.h"
#include "Stores.h"
#include "TestFiles.h"

namespace {

using engine::Value;
using teststores::Kind;

struct TableKind {
    const char* name;
    const char* create;
    const char* serverCreate;  // the same table on a server, where there is one
    const char* order;         // the default order, for the direct query
    bool rowidOrder;
};

const TableKind kKinds[] = {
    {"IntegerKey", "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, n INTEGER)",
     "CREATE TABLE t (id integer PRIMARY KEY, k text, n integer)", "id", true},
    {"NoKey", "CREATE TABLE t (k TEXT, n INTEGER)", nullptr, "rowid", true},
    {"TextKey", "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)", nullptr, "k, rowid", false},
};

// '+' inserts the row numbered n (its id where the table has an integer key), '-' deletes it.
struct Op {
    char what;
    int n;
};

struct Sequence {
    const char* name;
    std::vector<int> initial;
    std::vector<Op> ops;
};

const Sequence kSequences[] = {
    {"DeleteMiddle", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{'-', 5}, {'-', 6}, {'-', 4}}},
    {"DeleteFirst", {1, 2, 3, 4, 5}, {{'-', 1}, {'-', 2}}},
    {"DeleteLast", {1, 2, 3, 4, 5}, {{'-', 5}, {'-', 4}}},
    {"DeleteAllThenInsert", {1, 2, 3}, {{'-', 2}, {'-', 1}, {'-', 3}, {'+', 7}, {'+', 2}}},
    {"FillGaps",
     {1, 2, 3, 7, 8, 20},
     {{'+', 5}, {'+', 4}, {'+', 6}, {'+', 21}, {'+', 0}, {'-', 7}}},
    {"Scattered", {10, 20, 30}, {{'+', 15}, {'-', 20}, {'+', 25}, {'+', 1}, {'-', 30}, {'+', 100}}},
    {"FromEmpty", {}, {{'+', 3}, {'+', 1}, {'+', 2}, {'-', 2}, {'+', 9}}},
};

enum class Writer { Self, OtherCursor, OtherProgram, Alternating };

const char* WriterName(Writer w) {
    switch (w) {
        case Writer::Self:
            return "Self";
        case Writer::OtherCursor:
            return "OtherCursor";
        case Writer::OtherProgram:
            return "OtherProgram";
        case Writer::Alternating:
            return "Alternating";
    }
    return "?";
}

// A key whose order differs from the numbers' order.
std::string KeyOf(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "k%03d", (n * 37) % 101);
    return text;
}

// Failures name the case, not its bytes.
void PrintTo(const TableKind& k, std::ostream* os) {
    *os << k.name;
}
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}
void PrintTo(Writer w, std::ostream* os) {
    *os << WriterName(w);
}

using Param = std::tuple<TableKind, Sequence, Writer, Kind>;

class RecordNumberTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        engine::Start();
        const teststores::Kind store = std::get<3>(GetParam());
        sql_ = teststores::Store::Make(store, "t.db", Kind().create,
                                       Kind().serverCreate ? Kind().serverCreate : "");
        // A server table has no row ids of its own: its integer key is the row id.
        rowid_ = store == teststores::Kind::File ? "rowid" : "id";
        for (int n : std::get<1>(GetParam()).initial) InsertDirect(n);
        engine::Database db(sql_->Folder());
        cursor_ = engine::Cursor::Open(db, "t.db");
        other_ = engine::Cursor::Open(db, "t.db");
        for (auto* c : {cursor_.get(), other_.get()}) Bind(*c);
    }

    const TableKind& Kind() const { return std::get<0>(GetParam()); }
    bool IntegerKey() const { return std::string(Kind().name) == "IntegerKey"; }

    void Bind(engine::Cursor& c) {
        // Columns k and n, and the id first where there is one.
        IntegerKey() ? c.BindColumns({0, 1, 2}) : c.BindColumns({0, 1});
    }

    void InsertDirect(int n) {
        std::string id = IntegerKey() ? std::to_string(n) + ", " : "";
        std::string cols = IntegerKey() ? "(id, k, n)" : "(k, n)";
        sql_->Exec("INSERT INTO t " + cols + " VALUES (" + id + "'" + KeyOf(n) + "', " +
                   std::to_string(n) + ")");
    }

    void Apply(const Op& op, engine::Cursor* writer) {
        if (writer == nullptr) {
            if (op.what == '+')
                InsertDirect(op.n);
            else
                sql_->Exec("DELETE FROM t WHERE n = " + std::to_string(op.n));
            return;
        }
        if (op.what == '+') {
            std::vector<std::optional<Value>> values;
            if (IntegerKey())
                values.push_back(Value::Int(op.n));
            values.push_back(Value::Text(KeyOf(op.n)));
            values.push_back(Value::Int(op.n));
            writer->Insert(values);
        } else {
            writer->Delete(
                sql_->Int("SELECT " + rowid_ + " FROM t WHERE n = " + std::to_string(op.n)));
        }
    }

    std::vector<engine::RowId> Expected() {
        std::vector<engine::RowId> ids;
        for (auto& s : sql_->Column("SELECT " + rowid_ + " FROM t ORDER BY " + Kind().order))
            ids.push_back(std::stoll(s));
        return ids;
    }

    void Check(engine::Cursor& c) {
        auto want = Expected();
        auto count = static_cast<std::int64_t>(want.size());
        ASSERT_EQ(c.RecordCount(), count);
        auto all = c.ReadAt(1, static_cast<int>(want.size()) + 5);
        ASSERT_EQ(all.size(), want.size());
        for (std::int64_t r = 1; r <= count; ++r) {
            engine::RowId id = want[r - 1];
            SCOPED_TRACE("record " + std::to_string(r) + " row " + std::to_string(id));
            EXPECT_EQ(all[r - 1].rowid, id);
            EXPECT_EQ(all[r - 1].recno, r);
            auto one = c.ReadAt(r, 1);
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0].rowid, id);
            EXPECT_EQ(c.RecordNumberOf(id), r);
            auto next = c.ReadNext(id, 1);
            ASSERT_EQ(next.size(), r < count ? 1u : 0u);
            if (r < count) {
                EXPECT_EQ(next[0].rowid, want[r]);
                EXPECT_EQ(next[0].recno, r + 1);
            }
            auto prior = c.ReadPrior(id, 1);
            ASSERT_EQ(prior.size(), r > 1 ? 1u : 0u);
            if (r > 1) {
                EXPECT_EQ(prior[0].rowid, want[r - 2]);
                EXPECT_EQ(prior[0].recno, r - 1);
            }
        }
        EXPECT_TRUE(c.ReadAt(count + 1, 3).empty());
        // A row gone since the last look takes the place of the first row after it that is left.
        for (size_t i = 0; i < before_.size(); ++i) {
            if (std::find(want.begin(), want.end(), before_[i]) != want.end())
                continue;
            std::int64_t place = count + 1;
            for (size_t j = i + 1; j < before_.size() && place == count + 1; ++j)
                if (auto it = std::find(want.begin(), want.end(), before_[j]); it != want.end())
                    place = (it - want.begin()) + 1;
            EXPECT_EQ(c.RecordNumberOf(before_[i]), place) << "deleted row " << before_[i];
            auto next = c.ReadNext(before_[i], 1);
            ASSERT_EQ(next.size(), place <= count ? 1u : 0u) << "after deleted row " << before_[i];
            if (!next.empty()) {
                EXPECT_EQ(next[0].recno, place);
            }
        }
        if (!Kind().rowidOrder)
            return;
        // A row id that is not there has the number of the first row after it.
        for (engine::RowId gone = -1; gone <= 110; ++gone) {
            if (std::find(want.begin(), want.end(), gone) != want.end())
                continue;
            std::int64_t before =
                std::count_if(want.begin(), want.end(), [&](auto id) { return id < gone; });
            EXPECT_EQ(c.RecordNumberOf(gone), before + 1) << "missing row " << gone;
            // Moving on from a row another user deleted lands on its neighbours.
            auto next = c.ReadNext(gone, 1), prior = c.ReadPrior(gone, 1);
            ASSERT_EQ(next.size(), before < count ? 1u : 0u) << "after missing row " << gone;
            if (!next.empty()) {
                EXPECT_EQ(next[0].recno, before + 1);
            }
            ASSERT_EQ(prior.size(), before > 0 ? 1u : 0u) << "before missing row " << gone;
            if (!prior.empty()) {
                EXPECT_EQ(prior[0].recno, before);
            }
        }
    }

    std::vector<engine::RowId> before_;  // the order before the last change
    std::unique_ptr<teststores::Store> sql_;
    std::string rowid_;  // the row id as the direct query names it
    std::unique_ptr<engine::Cursor> cursor_, other_;
};

TEST_P(RecordNumberTest, MatchTheDefaultOrderAfterEveryChange) {
    const Sequence& seq = std::get<1>(GetParam());
    Writer writer = std::get<2>(GetParam());
    {
        SCOPED_TRACE("before any change");
        // Both cursors see every state: a cursor can place a deleted row only if it saw it.
        Check(*cursor_);
        Check(*other_);
    }
    for (size_t i = 0; i < seq.ops.size(); ++i) {
        const Op& op = seq.ops[i];
        engine::Cursor* by = nullptr;
        switch (writer) {
            case Writer::Self:
                by = cursor_.get();
                break;
            case Writer::OtherCursor:
                by = other_.get();
                break;
            case Writer::OtherProgram:
                by = nullptr;
                break;
            case Writer::Alternating:
                by = i % 2 ? other_.get() : cursor_.get();
                break;
        }
        before_ = Expected();
        Apply(op, by);
        SCOPED_TRACE(std::string("after ") + op.what + std::to_string(op.n));
        Check(*cursor_);
        Check(*other_);
    }
}

std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
           WriterName(std::get<2>(info.param));
}

const auto kWriters =
    ::testing::Values(Writer::Self, Writer::OtherCursor, Writer::OtherProgram, Writer::Alternating);

INSTANTIATE_TEST_SUITE_P(Changes, RecordNumberTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kSequences), kWriters,
                                            ::testing::Values(Kind::File)),
                         CaseName);

// A server takes only tables with one integer key.
INSTANTIATE_TEST_SUITE_P(ServerChanges, RecordNumberTest,
                         ::testing::Combine(::testing::Values(kKinds[0]),
                                            ::testing::ValuesIn(kSequences), kWriters,
                                            ::testing::Values(Kind::Server)),
                         CaseName);

TEST(RecordNumbers, ReadScopeSeesOneStateOfTheFile) {
    engine::Start();
    testfiles::TempDir dir;
    testfiles::Sql sql(dir.File("t.db"));
    sql.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);");
    engine::Database db(dir.Path());
    auto cursor = engine::Cursor::Open(db, "t.db");
    {
        engine::Cursor::ReadScope scope(*cursor);
        EXPECT_EQ(cursor->RecordCount(), 3);
        EXPECT_THROW(cursor->Delete(1), EDBEngineError);
        EXPECT_EQ(cursor->ReadAt(1, 10).size(), 3u);
    }
    sql.Exec("INSERT INTO t VALUES (4)");
    EXPECT_EQ(cursor->RecordCount(), 4);
}

// The counters the benchmark reports: a scope is one read transaction whatever it reads, a
// write is one write transaction, and statements are counted as SQLite runs them.
TEST(RecordNumbers, CountersCountTransactionsAndStatements) {
    engine::Start();
    testfiles::TempDir dir;
    testfiles::Sql sql(dir.File("t.db"));
    sql.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO t VALUES (1, 1);");
    engine::Database db(dir.Path());
    auto cursor = engine::Cursor::Open(db, "t.db");
    cursor->BindColumns({0, 1});
    (void)cursor->RecordCount();
    auto before = engine::CountersNow();
    {
        engine::Cursor::ReadScope scope(*cursor);
        (void)cursor->RecordCount();
        (void)cursor->ReadAt(1, 10);
        (void)cursor->ReadRow(1);
    }
    auto read = engine::CountersNow();
    EXPECT_EQ(read.readTransactions - before.readTransactions, 1u);
    EXPECT_EQ(read.writeTransactions, before.writeTransactions);
    EXPECT_GE(read.statements - before.statements, 4u);  // BEGIN, two reads, COMMIT at least
    cursor->Modify(1, {{1, Value::Int(2)}});
    auto wrote = engine::CountersNow();
    EXPECT_EQ(wrote.writeTransactions - read.writeTransactions, 1u);
    EXPECT_GT(wrote.statements, read.statements);
}

}  // namespace
