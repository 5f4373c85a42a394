// SPDX-License-Identifier: GPL-3.0-or-later
// The window over tables kept on the PostgreSQL server that ./test.sh starts, through a
// tables.conf in the test's folder: opening, moving, editing and posting, the pick list, a row
// another till has locked, and the password dialog. Offscreen platform.
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "GridFixture.h"
#include "PasswordDialog.h"
#include "PgServer.h"
#include "PickList.h"
#include "Table.h"
#include "Unit1.h"

using namespace gridtest;

namespace {

constexpr int kCustomerColumn = 2;  // "Kupac" in DBGrid1
constexpr int kNameColumn = 3;      // "ProdajaKupac"

// The three tables of the usual shape on the test's own database, with the rows most tests start
// from (customers Marko 3, Ana 7, Andrej 8, Boris 9; sale 3 without a customer).
std::unique_ptr<testpg::Database> MakeServerTables() {
    auto db = std::make_unique<testpg::Database>();
    bool made =
        db->Exec(std::string(testpg::kSalesTables) +
                 "INSERT INTO \"Prodaja\" VALUES (1, '2024-03-05', 3, 1), (2, '2024-03-06', 7, 2), "
                 "(3, '2024-03-07', NULL, 1);"
                 "INSERT INTO kupci VALUES (3, 'Marko'), (7, 'Ana'), (8, 'Andrej'), (9, 'Boris');"
                 "INSERT INTO \"Roba\" VALUES (1, 'Kruh'), (2, 'Mlijeko');"
                 "SELECT setval(pg_get_serial_sequence('\"Prodaja\"', 'IDProdaje'), 3)");
    return made ? std::move(db) : nullptr;
}

// The keywords and values of a libpq connection string.
std::map<std::string, std::string> Settings(const std::string& conninfo) {
    std::map<std::string, std::string> settings;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        if (o->val)
            settings[o->keyword] = o->val;
    PQconninfoFree(options);
    PQfreemem(error);
    return settings;
}

void Configure(const std::string& server) {
    std::ofstream(PathOf("tables.conf").toStdString()) << "server = " << server << "\n";
}

std::string Customer(testpg::Database& db, int sale) {
    return db.Text(
        "SELECT coalesce(\"Kupac\"::text, '<null>') FROM \"Prodaja\" WHERE "
        "\"IDProdaje\" = " +
        std::to_string(sale));
}

// Answers the password dialog once it shows: types `password` and presses Enter, or presses
// Escape for none. Records the dialog's title, its texts, whether their lines fit without
// wrapping, and whether its field hides what is typed.
struct DialogAnswer {
    std::optional<QString> password;
    QString title;
    QString texts;
    bool textsFit = true;
    bool hidden = false;
    bool shown = false;
};

void AnswerDialogs(std::vector<DialogAnswer>* answers, size_t next = 0) {
    QTimer::singleShot(20, [answers, next] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            AnswerDialogs(answers, next);  // not shown yet
            return;
        }
        if (next >= answers->size()) {
            dialog->reject();
            return;
        }
        DialogAnswer& a = (*answers)[next];
        a.shown = true;
        a.title = dialog->windowTitle();
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            a.texts += label->text() + u'\n';
            for (const QString& line : label->text().split(u'\n'))
                a.textsFit = a.textsFit && label->fontMetrics().horizontalAdvance(line) <=
                                               label->contentsRect().width();
        }
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("Password"));
        a.hidden = field && field->echoMode() == QLineEdit::Password;
        if (a.password && field) {
            QTest::keyClicks(field, *a.password);
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
        if (next + 1 < answers->size())
            AnswerDialogs(answers, next + 1);
    });
}

}  // namespace

class ServerWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(EnterTestFolder());
        TTable::SetPasswordPrompt(AskServerPassword);
    }

    void cleanup() {
        form.reset();
        errors.reset();
        server.reset();
    }

    void opensMovesEditsAndPosts() {
        QVERIFY(OpenOnServer());
        TDBGrid* grid = form->DBGrid1;
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Marko"));
        Press(Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("3"));
        Press(Qt::Key_Home, Qt::ControlModifier);
        Press(Qt::Key_Down);
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Ana"));
        ClickCell(grid, kCustomerColumn, 1);
        Type("9");
        Press(Qt::Key_Down);
        QCOMPARE(QString::fromStdString(Customer(*server, 2)), QStringLiteral("9"));
        Press(Qt::Key_Up);
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Boris"));
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("\n")));
    }

    // Another program's sales, told with the answer to the rows of the user's next move: Ctrl+End
    // and Page Down reach them, and the scroll bar shows the count they were read with.
    void aMoveRightAfterAnotherProgramsCommitReachesItsRows() {
        QVERIFY(OpenOnServer());
        TDBGrid* grid = form->DBGrid1;
        QCOMPARE(grid->verticalScrollBar()->maximum(), 3);
        // Every program's commit is told, as on a table the program made.
        QVERIFY(server->Exec(testpg::NotifyTrigger("\"Prodaja\"")));
        QVERIFY(
            server->Exec("INSERT INTO \"Prodaja\" VALUES (4, '2024-03-08', 7, 1), "
                         "(5, '2024-03-09', 8, 2)"));
        QTest::qWait(200);  // the server tells the commit before the move's read
        Press(Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("5"));
        QCOMPARE(grid->verticalScrollBar()->maximum(), 5);
        QCOMPARE(grid->verticalScrollBar()->value(), 5);
        // Page Down from the last row goes on to the rows another program added since.
        QVERIFY(
            server->Exec("INSERT INTO \"Prodaja\" SELECT g, '2024-03-10', 3, 1 FROM "
                         "generate_series(6, 20) g"));
        QTest::qWait(200);
        Press(Qt::Key_PageDown);
        QCOMPARE(form->prodaja->RecNo(), 5 + grid->VisibleRowCount());
        QCOMPARE(grid->verticalScrollBar()->maximum(), 20);
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("\n")));
    }

    void pickListPicksFromTheServersCustomers() {
        QVERIFY(OpenOnServer());
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        ClickCell(grid, kNameColumn, 2);  // sale 3, no customer
        Press(Qt::Key_Return);
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(list->IsOpen());
        Type("an");
        Press(Qt::Key_Return);
        QVERIFY(!list->IsOpen());
        Press(Qt::Key_Up);
        QCOMPARE(QString::fromStdString(Customer(*server, 3)), QStringLiteral("7"));
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("\n")));
    }

    // Another till, a process of its own on the same server, is editing sale 2.
    void aRowAnotherTillEditsIsRefused() {
        server = MakeServerTables();
        QVERIFY(server);
        Configure(server->ConnInfo());
        QProcess other;
        other.start(QString::fromUtf8(SERVER_ROW_HOLDER),
                    {QFileInfo(PathOf("tables.conf")).absolutePath(), QStringLiteral("2")});
        QVERIFY(other.waitForStarted());
        QVERIFY(other.waitForReadyRead(10000));
        QCOMPARE(other.readLine().trimmed(), QByteArray("locked"));
        errors.emplace();
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, kCustomerColumn, 1);
        Type("8");
        QVERIFY(errors->messages.join("\n").contains("Record locked by another user."));
        QCOMPARE(QString::fromStdString(Customer(*server, 2)), QStringLiteral("7"));
        // The other till is killed: the server frees its row with its session.
        other.kill();
        QVERIFY(other.waitForFinished());
        errors->messages.clear();
        QTRY_VERIFY_WITH_TIMEOUT(
            server->Text("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") == "0",
            10000);
        Type("8");
        Press(Qt::Key_Down);
        QCOMPARE(QString::fromStdString(Customer(*server, 2)), QStringLiteral("8"));
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("\n")));
    }

    void passwordDialog_data() {
        QTest::addColumn<QStringList>("answers");  // "<right>", other text, or "<cancel>"
        QTest::addColumn<bool>("opens");
        QTest::newRow("right password") << QStringList{"<right>"} << true;
        QTest::newRow("wrong, then right") << QStringList{"wrong", "<right>"} << true;
        QTest::newRow("cancel") << QStringList{"<cancel>"} << false;
        QTest::newRow("wrong, then cancel") << QStringList{"wrong", "<cancel>"} << false;
    }

    void passwordDialog() {
        QFETCH(QStringList, answers);
        QFETCH(bool, opens);
        server = MakeServerTables();
        QVERIFY(server);
        QVERIFY(server->Exec(std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON \"Prodaja\", ") +
                             "kupci, \"Roba\" TO " + testpg::kPasswordRole));
        Configure(server->PasswordConnInfo());
        std::vector<DialogAnswer> dialog;
        for (const QString& a : answers) {
            DialogAnswer answer;
            if (a == "<right>")
                answer.password = QString::fromStdString(testpg::PasswordRolePassword());
            else if (a != "<cancel>")
                answer.password = a;
            dialog.push_back(answer);
        }
        AnswerDialogs(&dialog);
        errors.emplace();
        form = ShowForm(false);
        QVERIFY(form);
        QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
        QTRY_VERIFY(dialog.back().shown);
        // The dialog names the server, the database and the user it asks for, never a
        // password typed before.
        const std::map<std::string, std::string> settings = Settings(server->PasswordConnInfo());
        for (const DialogAnswer& d : dialog) {
            QCOMPARE(d.title, QStringLiteral("Enter password"));
            QVERIFY(d.hidden);
            for (const char* key : {"host", "port", "dbname", "user"})
                QVERIFY2(d.texts.contains(QString::fromStdString(settings.at(key))),
                         qPrintable(QStringLiteral("no %1 in: %2").arg(key, d.texts)));
            QVERIFY2(d.textsFit, qPrintable(d.texts));
            QVERIFY(!d.texts.contains("wrong"));
        }
        if (dialog.size() > 1)
            QVERIFY(dialog[1].texts.contains("The password was not accepted."));
        QCOMPARE(form->prodaja->Active(), opens);
        if (opens) {
            QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("\n")));
        } else {
            QVERIFY(errors->messages.join("\n").contains("none was given"));
            QVERIFY(!errors->messages.join("\n").contains("wrong"));
        }
    }

private:
    // The usual tables on a database of the test's own, and the window open over them.
    bool OpenOnServer() {
        server = MakeServerTables();
        if (!server)
            return false;
        Configure(server->ConnInfo());
        errors.emplace();
        form = ShowForm(true);
        return form != nullptr;
    }

    std::unique_ptr<testpg::Database> server;
    std::unique_ptr<TForm1> form;
    std::optional<ErrorRecorder> errors;
};

QTEST_MAIN(ServerWindowTest)
#include "test_server.moc"
