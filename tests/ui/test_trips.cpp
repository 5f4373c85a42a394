// SPDX-License-Identifier: GPL-3.0-or-later
// What each user action asks of the table files, counted by the engine's counters around the
// action driven through the real window (keys and clicks, then the paints and layouts they lead
// to) over demo-sized tables in a temporary folder. On a file a read transaction costs
// microseconds, on a server round trips: the counts are the figure, and they repeat exactly.
// Each file an action reads costs one read transaction, whatever it reads there; the scroll
// bars show the count the table read with its rows and ask nothing.
#include <QApplication>
#include <QScrollBar>
#include <QtTest>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "BoxRecorder.h"
#include "GridFixture.h"
#include "PickList.h"
#include "Unit1.h"
#include "engine/Engine.h"

using namespace gridtest;

namespace {

constexpr int kKupacColumn = 2;
constexpr int kNameColumn = 3;  // "ProdajaKupac"

// What one action cost.
struct Trips {
    std::uint64_t reads = 0, writes = 0, statements = 0;
};

// The paints, layouts and deferred events an action leaves behind belong to it.
void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

Trips Count(const std::function<void()>& action) {
    Settle();
    const engine::Counters before = engine::CountersNow();
    action();
    Settle();
    const engine::Counters after = engine::CountersNow();
    Trips t{after.readTransactions - before.readTransactions,
            after.writeTransactions - before.writeTransactions,
            after.statements - before.statements};
    qInfo("%s: %llu read transactions, %llu writes, %llu statements",
          QTest::currentDataTag() ? QTest::currentDataTag() : QTest::currentTestFunction(),
          static_cast<unsigned long long>(t.reads), static_cast<unsigned long long>(t.writes),
          static_cast<unsigned long long>(t.statements));
    return t;
}

// The demo's shape: 200 sales over 40 customers and 30 kinds of goods, more rows than any grid
// shows, every sale with a customer.
QString DemoSales() {
    QStringList rows;
    for (int i = 1; i <= 200; ++i)
        rows << QStringLiteral("(%1, '2024-%2-%3', %4, %5)")
                    .arg(i)
                    .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                    .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                    .arg(1 + (i * 7) % 40)
                    .arg(1 + (i * 11) % 30);
    return rows.join(", ");
}

}  // namespace

class TripsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(EnterTestFolder()); }

    void init() {
        boxes.emplace();
        errors.emplace();
        MakeFiles(DemoSales(), NumberedRows(40, "Kupac"), NumberedRows(30, "Roba"));
    }

    void cleanup() {
        form.reset();
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join("; ")));
        QVERIFY(boxes->requests.empty());
        boxes.reset();
        errors.reset();
    }

    // Opening the three tables: each table's count and first rows in one read transaction, and
    // one more for the customer names of the sales rows shown.
    void clickOnBitBtn1() {
        form = ShowForm(false);
        QVERIFY(form);
        const Trips t = Count([&] { QTest::mouseClick(form->BitBtn1, Qt::LeftButton); });
        QVERIFY(form->prodaja->Active() && form->kupci->Active() && form->roba->Active());
        QCOMPARE(CurrentText(form->DBGrid1, kNameColumn), QStringLiteral("Kupac 8"));
        QCOMPARE(form->DBGrid1->verticalScrollBar()->maximum(), 200);
        QCOMPARE(form->DBGrid2->verticalScrollBar()->maximum(), 40);
        QCOMPARE(form->DBGrid3->verticalScrollBar()->maximum(), 30);
        QVERIFY2(t.reads <= 3 + 1, "one per table and one per window of names");
        QCOMPARE(t.writes, 0u);
        QVERIFY(t.statements <= 81);  // each open's schema reads in one transaction: BEGIN, COMMIT
    }

    // A count learnt without reading rows (another program added one) reaches the scroll bar at
    // once.
    void countLearntShowsAtOnce() {
        form = ShowForm(true);
        QVERIFY(form);
        Exec("Prodaja.db", "INSERT INTO Prodaja VALUES (201, '2024-05-01', 1, 1)");
        QCOMPARE(form->DBGrid1->verticalScrollBar()->maximum(), 200);
        QCOMPARE(form->prodaja->RecordCount(), 201);
        QCOMPARE(form->DBGrid1->verticalScrollBar()->maximum(), 201);
        const Trips t = Count([] { Press(Qt::Key_End, Qt::ControlModifier); });
        QCOMPARE(form->DBGrid1->verticalScrollBar()->value(), 201);
        QVERIFY(t.reads <= 2);
    }

    // Typing a digit into "Kupac" starts the edit: the sales row read again under its lock, and
    // its name computed again from the customers file; the scroll bar asks nothing.
    void typedKey() {
        OpenInKupac();
        const Trips t = Count([] { Type("5"); });
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(form->DBGrid1->InplaceEditor()->text(), QStringLiteral("5"));
        QVERIFY2(t.reads <= 2, "one on each file");
        QCOMPARE(t.writes, 0u);
        QVERIFY(t.statements <= 8);
    }

    // Down from the edited row: the name of the customer typed, one write, and the rows shown
    // read again with their names; from the bottom row also the row that comes into view. The
    // names share one read transaction of the customers file, the rows one of the sales file.
    void leavingTheEditedRow_data() {
        QTest::addColumn<bool>("fromBottom");
        QTest::addColumn<int>("statements");
        QTest::newRow("the top row") << false << 15;
        QTest::newRow("the bottom row") << true << 17;
    }

    void leavingTheEditedRow() {
        QFETCH(bool, fromBottom);
        QFETCH(int, statements);
        OpenInKupac();
        const int bottom = form->DBGrid1->VisibleRowCount() - 1;
        if (fromBottom)
            for (int i = 0; i < bottom; ++i) Press(Qt::Key_Down);
        const std::int64_t sale = form->prodaja->RecNo();
        Type("5");
        const Trips t = Count([] { Press(Qt::Key_Down); });
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(Column("Prodaja.db",
                        QStringLiteral("SELECT Kupac FROM Prodaja WHERE IDProdaje = %1").arg(sale)),
                 QStringList{"5"});
        QCOMPARE(form->prodaja->RecNo(), sale + 1);
        QCOMPARE(form->DBGrid1->CurrentRow(), fromBottom ? bottom : 1);
        QCOMPARE(CurrentText(form->DBGrid1, kNameColumn),
                 QStringLiteral("Kupac %1").arg(1 + (sale + 1) * 7 % 40));
        QCOMPARE(t.writes, 1u);
        QVERIFY2(t.reads <= 2, "one on each file");
        QVERIFY(t.statements <= static_cast<std::uint64_t>(statements));
    }

    // A plain Down in browse: inside the rows shown it reads nothing; onto a row that comes
    // into view, that row and its customer's name.
    void downInBrowse_data() {
        QTest::addColumn<bool>("fromBottom");
        QTest::addColumn<int>("reads");
        QTest::addColumn<int>("statements");
        QTest::newRow("inside the rows shown") << false << 0 << 0;
        QTest::newRow("a row comes into view") << true << 2 << 8;
    }

    void downInBrowse() {
        QFETCH(bool, fromBottom);
        QFETCH(int, reads);
        QFETCH(int, statements);
        OpenInKupac();
        const int bottom = form->DBGrid1->VisibleRowCount() - 1;
        if (fromBottom)
            for (int i = 0; i < bottom; ++i) Press(Qt::Key_Down);
        const std::int64_t from = form->prodaja->RecNo();
        const Trips t = Count([] { Press(Qt::Key_Down); });
        QCOMPARE(form->prodaja->RecNo(), from + 1);
        QCOMPARE(form->DBGrid1->CurrentRow(), fromBottom ? bottom : 1);
        QVERIFY(t.reads <= static_cast<std::uint64_t>(reads));
        QCOMPARE(t.writes, 0u);
        QVERIFY(t.statements <= static_cast<std::uint64_t>(statements));
    }

    // Opening the pick list on a sale's customer: the customer found, then the rows around it
    // as many as the list shows, in one read of the customers file (no read of the list's own).
    void pickListOpen() {
        OpenInKupac();
        Press(Qt::Key_Right);
        Press(Qt::Key_F2);
        TPickList* list = form->DBGrid1->PickList();
        const Trips t = Count([] { Press(Qt::Key_Down, Qt::AltModifier); });
        QVERIFY(list->IsOpen());
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Kupac 8"));
        QCOMPARE(t.reads, 1u);
        QCOMPARE(t.writes, 0u);
        QVERIFY(t.statements <= 5);
    }

private:
    void OpenInKupac() {
        form = ShowForm(true);
        QVERIFY(form);
        ClickCell(form->DBGrid1, kKupacColumn, 0);
        QCOMPARE(form->DBGrid1->SelectedIndex(), kKupacColumn);
    }

    std::unique_ptr<TForm1> form;
    std::optional<BoxRecorder> boxes;
    std::optional<ErrorRecorder> errors;
};

QTEST_MAIN(TripsTest)
#include "test_trips.moc"
