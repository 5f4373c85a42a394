// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's promises checked once for each way of keeping the tables: a table file in a
// folder, and a table on the PostgreSQL server that ./test.sh starts, named by a tables.conf in
// the folder. The same calls must give the same rows, numbers, locks and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "Engine.h"
#include "Stores.h"

namespace {

using engine::Value;

using teststores::Kind;

int CodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EDBEngineError& e) {
        return e.ErrorCode();
    }
    return 0;
}

class Contract : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        engine::Start();
        // A table t (id integer key, ime varchar(50), n integer).
        store = teststores::Store::Make(
            GetParam(), "t.db",
            "CREATE TABLE t (id INTEGER PRIMARY KEY, ime VARCHAR(50), n INTEGER)",
            "CREATE TABLE t (id integer PRIMARY KEY, ime varchar(50), n integer)");
    }

    // Every record number read back as the row the table holds at that place in key order.
    void ExpectNumbered(engine::Cursor& cursor) {
        std::vector<std::string> keys = store->Column("SELECT id FROM t ORDER BY id");
        ASSERT_EQ(cursor.RecordCount(), static_cast<std::int64_t>(keys.size()));
        for (size_t i = 0; i < keys.size(); i += 1 + i / 7) {
            auto rows = cursor.ReadAt(static_cast<std::int64_t>(i) + 1, 1);
            ASSERT_EQ(rows.size(), 1u);
            ASSERT_EQ(std::to_string(rows[0].rowid), keys[i]) << "record " << i + 1;
            ASSERT_EQ(cursor.RecordNumberOf(rows[0].rowid), static_cast<std::int64_t>(i) + 1);
        }
    }

    std::unique_ptr<teststores::Store> store;
};

TEST_P(Contract, DescribesTheColumnsAsTheirTypesSay) {
    auto cursor = store->Open({0, 1, 2});
    const auto& columns = cursor->DescribeFields();
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "id");
    EXPECT_EQ(columns[0].type, engine::FieldType::Integer);
    EXPECT_EQ(columns[1].type, engine::FieldType::String);
    EXPECT_EQ(columns[1].size, 50);
    EXPECT_EQ(columns[2].type, engine::FieldType::Integer);
    EXPECT_FALSE(cursor->ReadOnly());
    EXPECT_EQ(CodeOf([&] { cursor->BindColumns({0, 3}); }), engine::kErrRead);
}

TEST_P(Contract, NumbersFollowTheKeysThroughOwnAndOtherWrites) {
    store->Exec(
        "INSERT INTO t VALUES (2, 'b', 1), (3, 'c', 1), (5, 'e', 1), (8, 'h', 1), "
        "(9, 'i', 1), (10, 'j', 1), (20, 't', 1)");
    auto cursor = store->Open({0, 1, 2});
    ExpectNumbered(*cursor);
    std::mt19937 random(5);
    for (int step = 0; step < 40; ++step) {
        int id = 1 + static_cast<int>(random() % 30);
        bool there = !store->Column("SELECT id FROM t WHERE id = " + std::to_string(id)).empty();
        if (step % 2 == 0) {  // this cursor's own write
            if (there)
                cursor->Delete(id);
            else
                cursor->Insert({Value::Int(id), Value::Text("own"), Value::Int(2)});
        } else {  // another program's
            store->Exec(there ? "DELETE FROM t WHERE id = " + std::to_string(id)
                              : "INSERT INTO t VALUES (" + std::to_string(id) + ", 'other', 3)");
        }
        ExpectNumbered(*cursor);
    }
}

TEST_P(Contract, ReadsBesideARowAreNumberedFromIt) {
    store->Exec("INSERT INTO t VALUES (1, 'a', 1), (4, 'd', 1), (6, 'f', 1), (7, 'g', 1)");
    auto cursor = store->Open({0, 1, 2});
    auto next = cursor->ReadNext(4, 5);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].rowid, 6);
    EXPECT_EQ(next[0].recno, 3);
    EXPECT_EQ(next[1].values[1], Value::Text("g"));
    auto prior = cursor->ReadPrior(5, 5);  // the row itself need not exist
    ASSERT_EQ(prior.size(), 2u);
    EXPECT_EQ(prior[0].rowid, 4);
    EXPECT_EQ(prior[1].recno, 1);
    EXPECT_FALSE(cursor->ReadRow(5).has_value());
    EXPECT_EQ(cursor->RecordNumberOf(5), 3);
    EXPECT_EQ(cursor->RecordNumberOf(100), 5);
}

TEST_P(Contract, FindsByKeyAndByPrefixIgnoringLetterCase) {
    store->Exec(
        "INSERT INTO t VALUES (1, 'Marko', 7), (2, 'ana', 3), (3, 'Ana', 7), "
        "(4, 'Čedomir', 1), (5, 'Милан', 2), (6, NULL, NULL)");
    auto cursor = store->Open({0, 1, 2});
    EXPECT_EQ(cursor->FindByKey(2, Value::Int(7))->rowid, 1);
    EXPECT_EQ(cursor->FindByKey(1, Value::Text("Ana"))->rowid, 3);
    EXPECT_EQ(cursor->FindByKey(2, Value::Null())->rowid, 6);
    EXPECT_FALSE(cursor->FindByKey(2, Value::Int(99)).has_value());
    struct Case {
        const char* prefix;
        engine::RowId found;  // 0: none
    };
    for (Case c : {Case{"AN", 2}, Case{"an", 2}, Case{"mar", 1}, Case{"čEDO", 4}, Case{"ЧЕДО", 0},
                   Case{"милан", 5}, Case{"x", 0}, Case{"", 1}}) {
        auto found = cursor->FindFirstWithPrefix(1, c.prefix);
        EXPECT_EQ(found ? found->rowid : 0, c.found) << c.prefix;
        if (found) {
            EXPECT_EQ(found->recno, found->rowid) << c.prefix;
        }
    }
}

// Letter case is ignored in every script by full case folding: Greek lower and final sigma,
// the digraphs' three forms, a letter folded to two ("ß" is "ss"), a letter whose folding adds a
// mark ("İ"); the server answers as the file does.
TEST_P(Contract, FindsByPrefixWithFullCaseFolding) {
    store->Exec(
        "INSERT INTO t VALUES (1, 'Ελένη', 1), (2, 'Ǆemal', 1), (3, 'Straße', 1), "
        "(4, 'İstanbul', 1), (5, 'ΣΩΤΗΡΗΣ', 1), (6, 'ǈubica', 1), (7, 'STRASSER', 1), "
        "(8, 'ﬁlip', 1), (9, 'Kelvin', 1)");
    auto cursor = store->Open({0, 1, 2});
    struct Case {
        const char* prefix;
        engine::RowId found;  // 0: none
    };
    for (Case c : {Case{"ε", 1},       Case{"ΕΛΈ", 1}, Case{"ελενη", 0},   Case{"ǆ", 2},
                   Case{"ǅe", 2},      Case{"DŽ", 0},  Case{"strasse", 3}, Case{"STRASS", 3},
                   Case{"straßer", 7}, Case{"ss", 0},  Case{"i", 4},       Case{"i\u0307s", 4},
                   Case{"ist", 0},     Case{"ς", 5},   Case{"σωτ", 5},     Case{"ǉ", 6},
                   Case{"Ǉu", 6},      Case{"fil", 8}, Case{"\u212A", 9},  Case{"\u212Ael", 9}}) {
        auto found = cursor->FindFirstWithPrefix(1, c.prefix);
        EXPECT_EQ(found ? found->rowid : 0, c.found) << c.prefix;
    }
}

// Many keys at once (a grid's look-ups) find what one key at a time finds: repeated keys, keys
// no row holds, a null and a text among integers.
TEST_P(Contract, FindsEachOfManyKeysAsOneKeyAtATime) {
    store->Exec(
        "INSERT INTO t VALUES (1, 'Marko', 7), (2, 'ana', 3), (3, 'Ana', 7), (4, 'Iva', NULL), "
        "(5, 'Uroš', 3)");
    auto cursor = store->Open({0, 1, 2});
    const std::vector<Value> keys = {
        Value::Int(7), Value::Int(3),    Value::Int(99), Value::Int(7),
        Value::Null(), Value::Text("3"), Value::Int(3),  Value::Int(-1'000'000'000'000)};
    auto each = cursor->FindEachByKey(2, keys);
    ASSERT_EQ(each.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        auto one = cursor->FindByKey(2, keys[i]);
        ASSERT_EQ(each[i].has_value(), one.has_value()) << "key " << i;
        if (one) {
            EXPECT_EQ(each[i]->rowid, one->rowid) << "key " << i;
            EXPECT_EQ(each[i]->values, one->values) << "key " << i;
        }
    }
    EXPECT_EQ(each[0]->rowid, 1);
    EXPECT_EQ(each[1]->rowid, 2);
}

TEST_P(Contract, WritesAreDurableAndRefusedInTheEngineWords) {
    store->Exec("INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)");
    auto cursor = store->Open({0, 1, 2});
    EXPECT_EQ(cursor->Insert({Value::Int(3), Value::Text("c"), std::nullopt}), 3);
    EXPECT_EQ(store->Column("SELECT ime FROM t WHERE id = 3"), std::vector<std::string>{"c"});
    EXPECT_EQ(cursor->Modify(2, {{0, Value::Int(12)}, {2, Value::Int(5)}}), 12);
    EXPECT_EQ(store->Column("SELECT n FROM t WHERE id = 12"), std::vector<std::string>{"5"});
    EXPECT_EQ(cursor->RecordNumberOf(12), 3);
    EXPECT_EQ(CodeOf([&] {
                  cursor->Insert({Value::Int(1), std::nullopt, std::nullopt});
              }),
              engine::kErrKeyViolation);
    EXPECT_EQ(CodeOf([&] { cursor->Modify(2, {{2, Value::Int(1)}}); }), engine::kErrRecordDeleted);
    EXPECT_EQ(CodeOf([&] { cursor->Delete(2); }), engine::kErrRecordDeleted);
    {
        engine::Cursor::ReadScope scope(*cursor);
        EXPECT_EQ(cursor->RecordCount(), 3);
        EXPECT_EQ(CodeOf([&] { cursor->Delete(1); }), engine::kErrWrite);
    }
    cursor->Delete(1);
    EXPECT_EQ(store->Column("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"3", "12"}));
}

TEST_P(Contract, ARowIsLockedAgainstEveryOtherCursor) {
    store->Exec("INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)");
    auto first = store->Open({0, 1, 2});
    auto second = store->Open({0, 1, 2});
    EXPECT_EQ(first->LockForEdit(1).values[1], Value::Text("a"));
    EXPECT_EQ(CodeOf([&] { second->LockForEdit(1); }), engine::kErrRecordLocked);
    second->LockForEdit(2);
    first->Unlock(1);
    second->LockForEdit(1);
    second.reset();  // closing lets go of every lock
    first->LockForEdit(2);
    store->Exec("DELETE FROM t WHERE id = 1");
    EXPECT_EQ(CodeOf([&] { first->LockForEdit(1); }), engine::kErrRecordDeleted);
    // The refused lock was not kept: another cursor takes it once the row is back.
    store->Exec("INSERT INTO t VALUES (1, 'again', 1)");
    store->Open({0, 1, 2})->LockForEdit(1);
}

// A program that ignores the row locks changes or deletes a row this cursor locked: the write
// or delete is refused, in the write's own statement, and the other program's change stays. A
// write under the lock after one of its own goes on from what it wrote.
TEST_P(Contract, ALockedRowChangedByAnotherProgramIsNeverOverwritten) {
    store->Exec("INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
    auto cursor = store->Open({0, 1, 2});
    cursor->LockForEdit(1);
    cursor->Modify(1, {{2, Value::Int(10)}});
    cursor->Modify(1, {{1, Value::Text("aa")}});
    EXPECT_EQ(store->Column("SELECT ime || n FROM t WHERE id = 1"),
              std::vector<std::string>{"aa10"});
    store->Exec("UPDATE t SET n = 77 WHERE id = 1");
    EXPECT_EQ(CodeOf([&] { cursor->Modify(1, {{2, Value::Int(11)}}); }), engine::kErrRecordChanged);
    EXPECT_EQ(CodeOf([&] { cursor->Delete(1); }), engine::kErrRecordChanged);
    EXPECT_EQ(store->Column("SELECT n FROM t WHERE id = 1"), std::vector<std::string>{"77"});
    cursor->Unlock(1);
    // A letter's case is a change too, whatever the column's collation.
    cursor->LockForEdit(2);
    store->Exec("UPDATE t SET ime = 'B' WHERE id = 2");
    EXPECT_EQ(CodeOf([&] { cursor->Modify(2, {{2, Value::Int(5)}}); }), engine::kErrRecordChanged);
    // Deleted meanwhile: refused as gone.
    cursor->LockForEdit(3);
    store->Exec("DELETE FROM t WHERE id = 3");
    EXPECT_EQ(CodeOf([&] { cursor->Modify(3, {{2, Value::Int(5)}}); }), engine::kErrRecordDeleted);
    EXPECT_EQ(store->Column("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Contract, ::testing::Values(Kind::File, Kind::Server),
                         [](const auto& info) {
                             return std::string(teststores::KindName(info.param));
                         });

}  // namespace
