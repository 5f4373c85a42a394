// SPDX-License-Identifier: GPL-3.0-or-later
// Edit locks: a row being edited through one table cannot be edited or deleted through another
// (in this process or another) until the edit ends, and starting an edit reads the row again.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SalesFixture.h"

namespace salestest {
namespace {

class LockTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        a_ = std::make_unique<Sales>();
        b_ = std::make_unique<Sales>();
        a_->OpenAll();
        b_->OpenAll();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        TablesTest::TearDown();
    }

    // The engine error code Edit of b's current sales row fails with, or 0.
    int EditResultOfB() {
        try {
            b_->prodaja.Edit();
        } catch (const EDBEngineError& e) {
            return e.ErrorCode();
        }
        b_->prodaja.Cancel();
        return 0;
    }

    std::unique_ptr<Sales> a_, b_;
};

TEST_F(LockTest, RowBeingEditedIsRefusedToAnotherTable) {
    a_->prodaja.Edit();
    try {
        b_->prodaja.Edit();
        FAIL() << "two tables edit one row";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRecordLocked);
        EXPECT_EQ(e.Message(), "Record locked by another user.\nFile: " + PathOf("Prodaja.db"));
    }
    EXPECT_EQ(b_->prodaja.State(), TDataSetState::dsBrowse);
    b_->prodaja.MoveBy(1);
    EXPECT_EQ(EditResultOfB(), 0) << "other rows stay free";
    // Deleting it is refused too, and the row stays.
    b_->prodaja.First();
    try {
        b_->prodaja.Delete();
        FAIL() << "a row being edited was deleted";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRecordLocked);
    }
    EXPECT_EQ(b_->prodaja.RecordCount(), 3);
    EXPECT_EQ(a_->prodaja.State(), TDataSetState::dsEdit);
}

TEST_F(LockTest, EndingTheEditReleasesTheLock) {
    struct Case {
        const char* name;
        std::function<void(Sales&)> end;
    };
    const Case cases[] = {
        {"post",
         [](Sales& s) {
             s.prodajaRoba->SetText("5");
             s.prodaja.Post();
         }},
        {"cancel", [](Sales& s) { s.prodaja.Cancel(); }},
        {"untouched row settled by a move", [](Sales& s) { s.prodaja.MoveBy(1); }},
        {"modified row settled by a move",
         [](Sales& s) {
             s.prodajaRoba->SetText("6");
             s.prodaja.MoveBy(1);
         }},
        {"close", [](Sales& s) { s.prodaja.Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a_->prodaja.Open();
        a_->prodaja.First();
        b_->prodaja.First();
        a_->prodaja.Edit();
        ASSERT_EQ(EditResultOfB(), engine::kErrRecordLocked);
        c.end(*a_);
        EXPECT_EQ(EditResultOfB(), 0);
    }
    // A table that goes away takes its locks with it.
    a_->prodaja.Open();
    a_->prodaja.Edit();
    a_.reset();
    EXPECT_EQ(EditResultOfB(), 0);
}

TEST_F(LockTest, BrowsingTakesNoLock) {
    a_->prodaja.Last();
    a_->prodaja.First();
    EXPECT_EQ(EditResultOfB(), 0);
    a_->prodaja.Delete();  // and a delete keeps none once done
    EXPECT_EQ(b_->prodaja.RecordCount(), 2);
}

TEST_F(LockTest, EditReadsTheRowAgainFromTheFile) {
    EXPECT_EQ(a_->prodajaRoba->Text(), "1");
    b_->prodaja.Edit();
    b_->prodajaRoba->SetText("5");
    b_->prodajaKupac->SetText("9");
    b_->prodaja.Post();
    EXPECT_EQ(a_->prodajaRoba->Text(), "1") << "rows held are not read again by themselves";
    a_->prodaja.Edit();
    EXPECT_EQ(a_->prodajaRoba->Text(), "5");
    EXPECT_EQ(a_->prodajaKupac->Text(), "9");
    EXPECT_EQ(a_->prodajaProdajaKupac->DisplayText(), "Jelena");
    EXPECT_FALSE(a_->prodaja.Modified());
}

TEST_F(LockTest, EditOfARowAnotherUserDeleted) {
    b_->prodaja.Delete();
    try {
        a_->prodaja.Edit();
        FAIL() << "edited a deleted row";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrRecordDeleted);
    }
    EXPECT_EQ(a_->prodaja.State(), TDataSetState::dsBrowse);
    a_->prodaja.First();
    EXPECT_EQ(a_->prodajaIDProdaje->Text(), "2");
}

// What a second process gets when it starts to edit the first sale: 0 when it may, else the
// engine's error code (255 when something else went wrong).
int EditInAnotherProcess() {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 255;
        try {
            Sales s;
            s.OpenAll();
            s.prodaja.Edit();
            code = 0;
        } catch (const EDBEngineError& e) {
            code = e.ErrorCode() == engine::kErrRecordLocked ? 1 : 254;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == 1 ? engine::kErrRecordLocked : WEXITSTATUS(status);
}

TEST_F(LockTest, AnotherProcessCannotEditTheRowEither) {
    a_->prodaja.Edit();
    EXPECT_EQ(EditInAnotherProcess(), engine::kErrRecordLocked);
    a_->prodaja.Cancel();
    EXPECT_EQ(EditInAnotherProcess(), 0);
}

}  // namespace
}  // namespace salestest
