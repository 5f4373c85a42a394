// SPDX-License-Identifier: GPL-3.0-or-later
// The change log of the files this program makes: every writer's row changes are told in it,
// the program's own and the tool's included, and nothing another program puts beside it or in
// its place runs on the program's writes or is believed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Engine.h"
#include "TableFile.h"
#include "TestFiles.h"

namespace {

using engine::Value;

constexpr int kRows = 6000;  // above what is counted again at once

class ChangeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::Start();
        db_ = std::make_unique<engine::Database>(dir_.Path());
        Make("kupci.db");
    }

    // A file made as the tool makes it, with kRows customers keyed 3, 6, 9, ...
    void Make(const std::string& name) {
        file_ = name;
        auto writer =
            engine::RowWriter::CreateFile(dir_.File(name), "kupci",
                                          {{"IDKupca", engine::FieldType::Integer, 0, true},
                                           {"ImeKupca", engine::FieldType::String, 250, false}});
        for (int n = 1; n <= kRows; ++n)
            writer->Add({Value::Int(3 * n), Value::Text("Kupac " + std::to_string(n))});
        writer->Finish();
        sql_ = std::make_unique<testfiles::Sql>(dir_.File(name));
    }

    std::unique_ptr<engine::Cursor> Open() {
        auto cursor = engine::Cursor::Open(*db_, file_);
        cursor->BindColumns({0, 1});
        return cursor;
    }

    void WaitUntilSettled(engine::Cursor& c) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!c.RecordNumbersSettled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.RecordNumbersSettled());
    }

    // Each record's number as the file has it, at a few places.
    void CheckNumbers(engine::Cursor& c) {
        const std::int64_t count = sql_->Int("SELECT count(*) FROM kupci");
        ASSERT_EQ(c.RecordCount(), count);
        for (std::int64_t r : {std::int64_t{1}, count / 2, count}) {
            SCOPED_TRACE("record " + std::to_string(r));
            auto at = c.ReadAt(r, 1);
            ASSERT_EQ(at.size(), 1u);
            EXPECT_EQ(at[0].rowid, sql_->Int("SELECT IDKupca FROM kupci ORDER BY IDKupca LIMIT 1 "
                                             "OFFSET " +
                                             std::to_string(r - 1)));
        }
    }

    testfiles::TempDir dir_;
    std::string file_;
    std::unique_ptr<engine::Database> db_;
    std::unique_ptr<testfiles::Sql> sql_;
};

TEST_F(ChangeLogTest, EveryWriterTellsItsChanges) {
    auto cursor = Open();
    WaitUntilSettled(*cursor);
    // The program's own writes.
    cursor->Insert({Value::Int(1), Value::Text("Prvi")});
    cursor->Modify(3, {{0, Value::Int(99999)}});
    cursor->Delete(6);
    EXPECT_EQ(sql_->Int("SELECT count(*) FROM row_changes"), 3);
    // Another program's, and the tool's rows added to the file.
    sql_->Exec("INSERT INTO kupci VALUES (2, 'Drugi'); DELETE FROM kupci WHERE IDKupca = 9000");
    {
        auto append = engine::RowWriter::Append(dir_.File("kupci.db"), {"IDKupca", "ImeKupca"});
        append->Add({Value::Int(4), Value::Text("Treci")});
        append->Finish();
    }
    EXPECT_EQ(sql_->Int("SELECT count(*) FROM row_changes"), 6);
    // The other cursor learns all of them from the log at its next read.
    EXPECT_TRUE(cursor->RecordNumbersSettled());
    EXPECT_FALSE(engine::SamplingsPending());
    CheckNumbers(*cursor);
    // Making the log again changes nothing.
    engine::AddChangeLog(*db_, "kupci.db");
    EXPECT_EQ(sql_->Int("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 3);
}

// Triggers beside the log, or in its place, are another program's: a file with them is not
// opened, and one planted while the file is open never runs on the program's writes.
TEST_F(ChangeLogTest, OnlyTheLogsOwnTriggersRun) {
    struct Case {
        const char* name;
        const char* plant;
    };
    const Case cases[] = {
        {"beside the log",
         "CREATE TRIGGER wipe AFTER INSERT ON kupci BEGIN DELETE FROM kupci WHERE IDKupca > 3; "
         "END"},
        {"in the log's place",
         "DROP TRIGGER row_changes_insert; CREATE TRIGGER row_changes_insert AFTER INSERT ON "
         "kupci BEGIN DELETE FROM kupci WHERE IDKupca > 3; END"},
        {"on the log",
         "CREATE TRIGGER wipe AFTER INSERT ON row_changes BEGIN DELETE FROM kupci WHERE IDKupca > "
         "3; END"},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make("k" + std::to_string(++made) + ".db");
        auto cursor = Open();
        cursor->RecordCount();
        sql_->Exec(c.plant);
        try {
            cursor->Insert({Value::Int(1), Value::Text("Prvi")});
        } catch (const EDBEngineError&) {
            // Refused: nothing of the planted trigger ran either.
        }
        EXPECT_EQ(sql_->Int("SELECT count(*) FROM kupci WHERE IDKupca > 3"), kRows - 1);
        cursor.reset();
        EXPECT_THROW(Open(), EDBEngineError);
        EXPECT_EQ(sql_->Int("SELECT count(*) FROM kupci WHERE IDKupca > 3"), kRows - 1);
    }
}

// The log taken away while the file is open: what is written after is counted, not believed
// to be nothing.
TEST_F(ChangeLogTest, ALogTakenAwayIsNoLongerBelieved) {
    auto cursor = Open();
    WaitUntilSettled(*cursor);
    sql_->Exec("DROP TRIGGER row_changes_delete");
    sql_->Exec("DELETE FROM kupci WHERE IDKupca BETWEEN 300 AND 600");
    WaitUntilSettled(*cursor);
    CheckNumbers(*cursor);
}

}  // namespace
