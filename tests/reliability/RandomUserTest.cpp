// SPDX-License-Identifier: GPL-3.0-or-later
// A random user: thousands of random keys and clicks on the window's three grids over small
// tables, on the offscreen platform. Errors go to a recording reporter, confirmations are answered
// at random. After every action each grid must show its table's current row as its current row;
// at the end every value the user posted must be in the files, exactly, and the files sound.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <QtTest>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DBGrid.h"
#include "Guard.h"
#include "Harness.h"
#include "MessageBoxes.h"
#include "PickList.h"
#include "Tables.h"
#include "Unit1.h"

namespace {

std::string Canonical(const engine::Value& v) {
    switch (v.kind) {
        case engine::Value::Kind::Null:
            return "<null>";
        case engine::Value::Kind::Integer:
            return std::to_string(v.integer);
        case engine::Value::Kind::Text:
            return v.bytes;
        default:
            return "<other kind>";
    }
}

std::vector<TField*> DataFields(TTable* t) {
    std::vector<TField*> out;
    for (TField* f : t->Fields())
        if (f->FieldKind() == TFieldKind::fkData)
            out.push_back(f);
    return out;
}

using Row = std::vector<std::string>;  // the data fields' values, key first

// Watches one table through a data link of its own and notes every post as it happens: the
// values the table writes are those the views have written when it asks them (UpdateData), and
// a post is the step from edit or insert to browse right after that.
class PostWatcher : public TDataLink {
public:
    struct Post {
        bool insert;
        std::optional<std::int64_t> formerKey;
        Row values;
    };

    explicit PostWatcher(TDataSource* source) { SetDataSource(source); }
    void StartAction() { pending_.reset(); }
    std::vector<Post> TakePosts() { return std::exchange(posts_, {}); }
    std::optional<std::int64_t> EditedKey() const { return editedKey_; }

protected:
    void UpdateData() override {
        TTable* t = DataSet();
        Row values;
        for (TField* f : DataFields(t)) values.push_back(Canonical(f->Value()));
        pending_ = Pending{t->Modified(), t->State() == TDataSetState::dsInsert, std::move(values)};
    }
    void RecordChanged(TField*) override { pending_.reset(); }
    void DataSetScrolled(int) override { pending_.reset(); }
    void EditingChanged() override {
        TTable* t = DataSet();
        if (t->State() == TDataSetState::dsEdit) {
            engine::Value key = DataFields(t)[0]->Value();
            editedKey_ = key.IsNull() ? std::nullopt : std::optional(key.integer);
            pending_.reset();
            return;
        }
        if (t->State() == TDataSetState::dsInsert) {
            editedKey_.reset();
            pending_.reset();
            return;
        }
        if (pending_ && pending_->modified && !deleting)
            posts_.push_back(
                {pending_->insert, pending_->insert ? std::nullopt : editedKey_, pending_->values});
        pending_.reset();
    }

public:
    bool deleting = false;  // the harness confirmed a delete: leaving edit state is no post

private:
    struct Pending {
        bool modified, insert;
        Row values;
    };
    std::optional<Pending> pending_;
    std::optional<std::int64_t> editedKey_;
    std::vector<Post> posts_;
};

struct Watched {
    TTable* table;
    TDBGrid* grid;
    std::string file, sqlTable, key, select;
    std::unique_ptr<PostWatcher> watcher;
    std::map<std::int64_t, Row> model;  // what the file must hold, by key
};

std::map<std::int64_t, Row> ReadFile(const std::string& path, const std::string& sql) {
    std::map<std::int64_t, Row> rows;
    for (auto& r : rel::Sql(path, true).Rows(sql)) {
        if (r.empty() || r[0].rfind("<error>", 0) == 0) {
            ADD_FAILURE() << path << ": " << (r.empty() ? "?" : r[0]);
            continue;
        }
        rows[std::stoll(r[0])] = r;
    }
    return rows;
}

// Messages the random user may cause: refused conversions, a key already taken, and a key
// emptied in a row that has one.
bool Expected(const std::string& m) {
    return (m.find("' is not a valid integer value for field '") != std::string::npos) ||
           (m.rfind("'", 0) == 0 && m.find("' is not a valid date") != std::string::npos) ||
           m.rfind("Key violation.", 0) == 0 ||
           m.rfind("A value does not suit its column.", 0) == 0;
}

class RandomUser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(Folder().c_str()), 0);
        rel::RemoveTableFiles(Folder());
        rel::MakeSalesFiles(Folder(), 0);
        rel::Sql(Folder() + "/Prodaja.db")
            .Exec(
                "INSERT INTO prodaja VALUES (1, '2024-03-05', 3, 1), (2, '2024-03-06', 7, 2), (3, "
                "NULL, NULL, 1),"
                "(4, '2024-01-31', 8, 2), (5, '2023-12-24', 9, 1), (6, '2024-02-29', 3, 2), (7, "
                "'2024-03-01', 7, 1),"
                "(8, '2024-03-02', 99, 2), (9, '2024-03-03', 8, 1)");
        rel::Sql(Folder() + "/kupci.db")
            .Exec(
                "INSERT INTO kupci VALUES (3, 'Marko'), (7, 'Ana'), (8, 'Andrej'), (9, 'Boris'), "
                "(10, 'Šime'),"
                "(11, 'Ćiro'), (12, 'Đurđa'), (13, 'Žana'), (14, 'Čedo'),"
                "(100000, 'Drugi korisnik')");
        rel::Sql(Folder() + "/Roba.db")
            .Exec("INSERT INTO roba VALUES (1, 'Kruh'), (2, 'Mlijeko'), (3, 'Sol'), (4, 'Šećer')");
        rel::UseFixedDateFormat();
    }

    static const std::string& Folder() {
        static rel::TempDir dir(rel::MemoryParent());  // the engine's folder, for the process
        return dir.Path();
    }
};

QWidget* Target(TForm1& form) {
    QWidget* w = QApplication::focusWidget();
    return w ? w : &form;
}

// One character typed on the focused widget; letters beyond ASCII arrive as text, as from an
// input method.
void TypeCharacter(TForm1& form, QChar c) {
    if (c.unicode() < 128) {
        QTest::keyClick(Target(form), c.toLatin1());
        return;
    }
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(Target(form), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(Target(form), &release);
}

// Keys from here on belong to the other user's rows (and to new rows that get the next key).
constexpr std::int64_t kOtherUsersKeys = 100000;

// Whether a post is of a customer of the other user's, or of a new one numbered after them.
bool OthersRow(bool otherUser, const std::string& table, const Row& values) {
    return otherUser && table == "kupci" &&
           (values[0] == "<null>" || std::stoll(values[0]) >= kOtherUsersKeys);
}

// The random session; with `otherUser`, another process meanwhile appends, edits and deletes
// customers of its own without pause, so every read may meet rows the other user has just
// written or removed.
void RandomSession(const std::string& folder, int actions, bool otherUser,
                   const std::string& part) {
    auto Folder = [&]() -> const std::string& { return folder; };
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    std::map<std::string, int> messages;
    ErrorReporter formerReporter = SetErrorReporter([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            ++messages[e.Message()];
        } catch (const std::exception& e) {
            ++messages[std::string("(not the program's error) ") + e.what()];
        }
    });
    int boxes = 0, deletesConfirmed = 0;
    std::vector<Watched> watched;
    MessageBoxHandler formerHandler = SetMessageBoxHandler([&](const BoxRequest& box) {
        ++boxes;
        EXPECT_EQ(box.text, QStringLiteral("Delete record?"));
        bool ok = chance(50);
        if (ok) {
            ++deletesConfirmed;
            for (auto& w : watched)
                if (w.grid->hasFocus() || w.grid->InplaceEditor()->hasFocus())
                    w.watcher->deleting = true;
        }
        return ok ? BoxButton::Ok : BoxButton::Cancel;
    });

    auto form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    ASSERT_TRUE(form->prodaja->Active() && form->kupci->Active() && form->roba->Active());
    form->DBGrid1->setFocus(Qt::OtherFocusReason);

    watched.push_back(
        {form->prodaja, form->DBGrid1, "Prodaja.db", "prodaja", "IDProdaje", "", nullptr, {}});
    watched.push_back(
        {form->kupci, form->DBGrid2, "kupci.db", "kupci", "IDKupca", "", nullptr, {}});
    watched.push_back({form->roba, form->DBGrid3, "Roba.db", "roba", "IDRobe", "", nullptr, {}});
    auto selectAll = [](const Watched& w) { return w.select; };
    for (auto& w : watched) {
        std::string columns;
        for (TField* f : DataFields(w.table))
            columns += (columns.empty() ? "" : ", ") + f->FieldName();
        w.select = "SELECT " + columns + " FROM " + w.sqlTable;
        w.watcher = std::make_unique<PostWatcher>(w.grid->DataSource());
        w.model = ReadFile(Folder() + "/" + w.file, selectAll(w));
    }

    const std::vector<std::string> tokens = {
        "7",          "12",   "-3",         "+4", "0",   "3",    "99",  "8", "2147483648", "1-2",
        "05.03.2024", "1.2.", "31.02.2024", "x",  "Ana", "Šime", "a b", "č", "9"};
    const Qt::Key moves[] = {Qt::Key_Up,   Qt::Key_Down,   Qt::Key_PageUp, Qt::Key_PageDown,
                             Qt::Key_Left, Qt::Key_Right,  Qt::Key_Home,   Qt::Key_End,
                             Qt::Key_Tab,  Qt::Key_Backtab};
    std::map<std::string, int> done;
    int posts = 0, deletes = 0, listOpened = 0, otherPosts = 0, otherRefusals = 0;
    std::unique_ptr<rel::Child> other;
    std::int64_t otherNext = kOtherUsersKeys + 1;
    const int burst = 20;
    auto startBurst = [&] {
        other->Send("churn kupci " + std::to_string(otherNext) + " " + std::to_string(burst));
        otherNext += burst;
    };
    if (otherUser) {
        other = std::make_unique<rel::Child>(
            std::vector<std::string>{rel::ProgramPath("reliability_user")}, Folder());
        ASSERT_EQ(other->Ask("open"), "ok");
        startBurst();
    }
    // Counts a finished burst of the other user's and starts the next.
    auto pollOther = [&](bool wait) {
        if (!other)
            return;
        pollfd fd{other->ReadFd(), POLLIN, 0};
        if (!wait && ::poll(&fd, 1, 0) <= 0)
            return;
        std::string answer = other->ReadLine().value_or("<ended>");
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        int refused = std::stoi(answer.substr(3));
        otherRefusals += refused;
        otherPosts += 2 * burst + burst / 2 - refused;
        if (!wait)
            startBurst();
    };
    TPickList* list = form->DBGrid1->PickList();
    for (int action = 0; action < actions; ++action) {
        for (auto& w : watched) {
            w.watcher->StartAction();
            w.watcher->deleting = false;
        }
        // The row a confirmed delete would remove, noted before the action.
        std::map<TTable*, std::optional<std::int64_t>> beforeKey;
        for (auto& w : watched) {
            if (w.table->State() == TDataSetState::dsEdit) {
                beforeKey[w.table] = w.watcher->EditedKey();
            } else if (w.table->State() == TDataSetState::dsBrowse && !w.table->IsEmpty()) {
                engine::Value key = DataFields(w.table)[0]->Value();
                if (!key.IsNull())
                    beforeKey[w.table] = key.integer;
            }
        }

        TDBGrid* grids[] = {form->DBGrid1, form->DBGrid2, form->DBGrid3};
        int kind = pick(100);
        if (kind < 35) {
            QTest::keyClick(Target(*form), moves[pick(10)],
                            chance(10) ? Qt::ControlModifier : Qt::NoModifier);
            ++done["moves"];
        } else if (kind < 55) {
            // A word typed one character at a time, each to whatever has the focus then.
            for (QChar c : QString::fromStdString(
                     tokens[static_cast<size_t>(pick(static_cast<int>(tokens.size())))]))
                TypeCharacter(*form, c);
            ++done["typing"];
        } else if (kind < 65) {
            const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Escape, Qt::Key_F2, Qt::Key_Backspace,
                                    Qt::Key_Insert};
            QTest::keyClick(Target(*form), keys[pick(5)]);
            ++done["enter, esc, F2, backspace, insert"];
        } else if (kind < 69) {
            QTest::keyClick(Target(*form), Qt::Key_Delete, Qt::ControlModifier);
            ++done["ctrl+delete"];
        } else if (kind < 75) {
            // Alt+Down, often in the sales grid's customer cell with its editor open; while the
            // list is open, its keys, typed letters and clicks on its rows.
            if (chance(60)) {
                QRect cell = form->DBGrid1->CellRect(3, form->DBGrid1->CurrentRow());
                QTest::mouseClick(form->DBGrid1->viewport(), Qt::LeftButton, Qt::NoModifier,
                                  cell.center());
                if (!form->DBGrid1->EditorMode())
                    QTest::mouseClick(form->DBGrid1->viewport(), Qt::LeftButton, Qt::NoModifier,
                                      cell.center());
            }
            QTest::keyClick(Target(*form), Qt::Key_Down, Qt::AltModifier);
            ++done["alt+down"];
            for (int k = pick(6); k > 0 && list && list->IsOpen(); --k) {
                int key = pick(7);
                if (key == 0)
                    QTest::keyClick(Target(*form), Qt::Key_Down);
                else if (key == 1)
                    QTest::keyClick(Target(*form), Qt::Key_Up);
                else if (key == 2)
                    QTest::keyClick(Target(*form), chance(50) ? Qt::Key_PageDown : Qt::Key_PageUp);
                else if (key == 3)
                    QTest::keyClick(Target(*form), chance(60) ? Qt::Key_Return : Qt::Key_Escape);
                else if (key == 4)
                    TypeCharacter(*form, chance(50) ? QChar('A') : QChar(0x17D));
                else if (key == 5)
                    QTest::keyClick(Target(*form), Qt::Key_Up, Qt::AltModifier);
                else if (list->ShownRows() > 0) {
                    QWidget* w = list->ListWidget();
                    QPoint at(w->width() / 2,
                              list->ListWidget()->RowHeight() * pick(list->ShownRows()) + 2);
                    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
                }
                ++done["pick list keys and clicks"];
            }
        } else if (kind < 96) {
            // A click on a cell of one of the grids (sometimes the customer cell of the sales
            // grid).
            TDBGrid* g = grids[pick(3)];
            int column = pick(g->ColumnCount());
            if (chance(30)) {
                g = form->DBGrid1;
                column = 3;
            }
            int row = pick(g->VisibleRowCount() + 1);
            QRect cell = g->CellRect(column, row).intersected(g->viewport()->rect());
            if (!cell.isEmpty())
                QTest::mouseClick(g->viewport(), chance(85) ? Qt::LeftButton : Qt::RightButton,
                                  Qt::NoModifier, cell.center());
            ++done["clicks"];
        } else {
            QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
            ++done["button"];
        }
        if (list && list->IsOpen())
            ++listOpened;
        pollOther(false);
        QCoreApplication::processEvents();
        // The offscreen platform activates every window shown, the list's too, which a window
        // manager would not do for a window that takes no focus: give the activation back.
        if (QApplication::activeWindow() != form.get()) {
            form->activateWindow();
            QCoreApplication::processEvents();
        }

        // Every grid shows its table's current row as its current row.
        for (auto& w : watched) {
            if (!w.table->Active())
                continue;
            TDataLink* link = w.grid->DataLink();
            int row = w.grid->CurrentRow();
            ASSERT_GE(row, 0) << w.grid->objectName().toStdString() << " action " << action;
            ASSERT_LT(row, std::max(1, link->RecordCount()))
                << w.grid->objectName().toStdString() << " action " << action;
            ASSERT_EQ(link->BufferIndex(row), w.table->ActiveIndex()) << "action " << action;
            for (int c = 0; c < w.grid->ColumnCount(); ++c) {
                TField* f = w.grid->ColumnField(c);
                if (!f || link->RecordCount() == 0)
                    continue;
                ASSERT_EQ(w.grid->CellText(c, row).toStdString(), f->DisplayText())
                    << w.grid->objectName().toStdString() << " column " << c << " action "
                    << action;
            }
        }

        // What the action posted or deleted, applied to the model and checked against the file.
        for (auto& w : watched) {
            auto posted = w.watcher->TakePosts();
            const std::string path = Folder() + "/" + w.file;
            for (auto& p : posted) {
                std::int64_t key;
                // The other user's rows, and new rows numbered after them, are not modelled.
                if (OthersRow(otherUser, w.sqlTable, p.values)) {
                    if (p.formerKey)
                        w.model.erase(*p.formerKey);
                    ++posts;
                    continue;
                }
                if (p.values[0] != "<null>") {
                    key = std::stoll(p.values[0]);
                } else {
                    // A new row without a key gets the next one.
                    key = std::stoll(
                        rel::Sql(path, true).Text("SELECT max(" + w.key + ") FROM " + w.sqlTable));
                    p.values[0] = std::to_string(key);
                }
                if (p.formerKey && *p.formerKey != key)
                    w.model.erase(*p.formerKey);
                w.model[key] = p.values;
                ++posts;
                auto file = ReadFile(path, selectAll(w));
                ASSERT_TRUE(file.count(key))
                    << w.file << " lacks posted row " << key << ", action " << action;
                ASSERT_EQ(file[key], p.values) << w.file << " row " << key << ", action " << action;
            }
            if (w.watcher->deleting && beforeKey[w.table]) {
                std::int64_t key = *beforeKey[w.table];
                if (!ReadFile(path, selectAll(w)).count(key) && w.model.erase(key))
                    ++deletes;
            }
        }
        if (::testing::Test::HasFatalFailure())
            break;
    }

    if (other) {
        pollOther(true);
        other->Ask("quit");
        other->Wait();
    }
    // Settle what is pending as moving off the row would: post a changed row, cancel an
    // untouched one; drop a row that cannot be posted.
    for (auto& w : watched) w.watcher->StartAction();
    for (auto& w : watched) {
        if (w.table->State() == TDataSetState::dsEdit ||
            w.table->State() == TDataSetState::dsInsert) {
            Guarded([&] {
                try {
                    w.table->CheckBrowseMode();
                } catch (...) {
                    w.watcher->StartAction();  // the cancel that follows posts nothing
                    w.table->Cancel();
                    throw;
                }
            });
        }
        for (auto& p : w.watcher->TakePosts()) {
            if (OthersRow(otherUser, w.sqlTable, p.values)) {
                if (p.formerKey)
                    w.model.erase(*p.formerKey);
                continue;
            }
            std::int64_t key =
                p.values[0] != "<null>"
                    ? std::stoll(p.values[0])
                    : std::stoll(rel::Sql(Folder() + "/" + w.file, true)
                                     .Text("SELECT max(" + w.key + ") FROM " + w.sqlTable));
            p.values[0] = std::to_string(key);
            if (p.formerKey && *p.formerKey != key)
                w.model.erase(*p.formerKey);
            w.model[key] = p.values;
            ++posts;
        }
    }
    for (auto& w : watched) w.watcher.reset();
    form.reset();
    SetMessageBoxHandler(std::move(formerHandler));
    SetErrorReporter(std::move(formerReporter));

    int expectedErrors = 0, unexpectedErrors = 0;
    std::map<std::string, int> forms;  // messages with the quoted text left out
    for (auto& [message, times] : messages) {
        std::string form = message.substr(0, message.find('\n'));
        if (form.rfind("'", 0) == 0 && form.find('\'', 1) != std::string::npos)
            form = "'...'" + form.substr(form.find('\'', 1) + 1);
        forms[form] += times;
        // Beside another user: a row it holds, has deleted or changed, or its writes outlasting
        // the wait for the file.
        bool locked = message.rfind("Record locked by another user.", 0) == 0 ||
                      message.rfind("Record/key deleted.", 0) == 0 ||
                      message.rfind("Another user changed the row", 0) == 0 ||
                      message.rfind("The table is in use by another user; try again.", 0) == 0;
        if (Expected(message) || (otherUser && locked)) {
            expectedErrors += times;
        } else {
            unexpectedErrors += times;
            ADD_FAILURE() << "an error a user should never see: " << message;
        }
    }
    for (auto& [form, times] : forms) std::printf("  %5d x %s\n", times, form.c_str());
    for (auto& w : watched) {
        const std::string path = Folder() + "/" + w.file;
        EXPECT_EQ(rel::IntegrityCheck(path), "ok") << w.file;
        auto file = ReadFile(path, selectAll(w));
        if (otherUser && w.sqlTable == "kupci") {
            std::erase_if(file, [](auto& row) { return row.first >= kOtherUsersKeys; });
            std::erase_if(w.model, [](auto& row) { return row.first >= kOtherUsersKeys; });
        }
        EXPECT_EQ(file, w.model) << w.file << " does not hold exactly what was posted";
    }
    std::string actionsDone;
    for (auto& [name, times] : done) actionsDone += ", " + std::to_string(times) + " " + name;
    if (otherUser)
        actionsDone += "; meanwhile the other user wrote " + std::to_string(otherPosts) +
                       " times and was refused " + std::to_string(otherRefusals) + " times";
    rel::Figure(
        part, std::to_string(actions) + " actions (seed " + std::to_string(seed) + actionsDone +
                  "), " + std::to_string(posts) + " posts and " + std::to_string(deletes) +
                  " deletes checked against the files, " + std::to_string(boxes) +
                  " confirmations (" + std::to_string(deletesConfirmed) + " answered OK), " +
                  std::to_string(listOpened) + " pick lists left open by an action, " +
                  std::to_string(expectedErrors) + " refusals reported, " +
                  std::to_string(unexpectedErrors) + " unexpected errors, grid/table mismatches: " +
                  (::testing::Test::HasFailure() ? "SEE FAILURES" : "0"));
}

TEST_F(RandomUser, GridsFollowTheirTablesAndEveryPostedValueIsInTheFiles) {
    RandomSession(Folder(), rel::Scaled(2000, 20000), false, "random user");
}

TEST_F(RandomUser, GridsFollowTheirTablesWhileAnotherUserWrites) {
    RandomSession(Folder(), rel::Scaled(1000, 5000), true, "random user beside another user");
}

// The second user's edit through the grid: the engine's refusal reaches the error reporter and
// the row stays as it was.
TEST_F(RandomUser, RowLockedByAnotherProcessIsReportedThroughTheGrid) {
    rel::Child other({rel::ProgramPath("reliability_user")}, Folder());
    ASSERT_EQ(other.Ask("open"), "ok");
    ASSERT_EQ(other.Ask("locate kupci IDKupca 3"), "ok found");
    ASSERT_EQ(other.Ask("edit kupci"), "ok");

    std::vector<std::string> reported;
    ErrorReporter former = SetErrorReporter([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            reported.push_back(e.Message());
        }
    });
    auto form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    form->DBGrid2->setFocus(Qt::OtherFocusReason);
    // Customer 3 (Marko) is the first row; typing into its name asks for the row's lock.
    QTest::keyClick(form->DBGrid2, Qt::Key_Right);
    QTest::keyClicks(QApplication::focusWidget(), "X");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Record locked by another user.", 0), 0u) << reported[0];
    EXPECT_EQ(form->kupci->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(form->kupciImeKupca->Text(), "Marko");
    form.reset();
    SetErrorReporter(std::move(former));
    other.Ask("cancel kupci");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
