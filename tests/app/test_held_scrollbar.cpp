// SPDX-License-Identifier: GPL-3.0-or-later
// The error reporter and the grids' scroll bars: a press on a bar's arrow or page area that
// fails shows one box, however long the box stays up, and leaves the bar released. Real clicks
// on the bars over table files in a temporary folder, with the application's own reporter;
// only the box is answered by the test. Offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QtTest>
#include <memory>

#include "Application.h"
#include "Error.h"
#include "GridFixture.h"
#include "MessageBoxes.h"
#include "Unit1.h"

using namespace gridtest;

namespace {

// Where a click on `bar` lands on `part`, found by the bar's style as the bar paints itself.
QPoint PointOn(QScrollBar* bar, QStyle::SubControl part) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    if (bar->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    const QRect r = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
    const QPoint at = r.center();
    if (bar->style()->hitTestComplexControl(QStyle::CC_ScrollBar, &option, at, bar) != part)
        QTest::qFail("the part of the bar is not where the style puts it", __FILE__, __LINE__);
    return at;
}

// Thirty rows in each grid: a bar's page area lies well away from its thumb.
QString ThirtySales() {
    QString rows = kSales;
    for (int i = 4; i <= 30; ++i) rows += QStringLiteral(", (%1, '2024-03-08', 9, 2)").arg(i);
    return rows;
}

QString ThirtyCustomers() {
    QString rows = kCustomers;
    for (int i = 10; i <= 35; ++i) rows += QStringLiteral(", (%1, 'Kupac %1')").arg(i);
    return rows;
}

}  // namespace

class HeldScrollBarTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(EnterTestFolder()); }

    void cleanup() {
        form.reset();
        SetMessageBoxHandler({});
    }

    // Each way the current row cannot be left, and each part of the bar that steps on a timer
    // while it is held.
    void failedStepShowsOneBoxWhileItIsUp_data() {
        QTest::addColumn<int>("grid");  // 1 to 3
        QTest::addColumn<QString>("pending");
        QTest::addColumn<bool>("pageArea");
        QTest::newRow("letters in Roba, down arrow") << 1 << "paste 1x in Roba" << false;
        QTest::newRow("letters in Roba, page area") << 1 << "paste 1x in Roba" << true;
        QTest::newRow("new goods with a taken key, page area") << 3 << "insert key 1" << true;
        QTest::newRow("customer key changed to a taken one, down arrow")
            << 2 << "type key 7" << false;
    }

    void failedStepShowsOneBoxWhileItIsUp() {
        QFETCH(int, grid);
        QFETCH(QString, pending);
        QFETCH(bool, pageArea);
        MakeFiles(ThirtySales(), ThirtyCustomers(), NumberedRows(30, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* g = grid == 1 ? form->DBGrid1 : grid == 2 ? form->DBGrid2 : form->DBGrid3;
        g->setFocus();
        if (pending == "paste 1x in Roba") {
            Press(Qt::Key_End);
            QApplication::clipboard()->setText("1x");
            Press(Qt::Key_V, Qt::ControlModifier);
        }
        if (pending == "insert key 1") {
            Press(Qt::Key_Insert);
            Type("1");
            Press(Qt::Key_Return);
        }
        if (pending == "type key 7") {
            Type("7");
            Press(Qt::Key_Return);
        }
        QScrollBar* bar = g->verticalScrollBar();
        const QPoint at =
            PointOn(bar, pageArea ? QStyle::SC_ScrollBarAddPage : QStyle::SC_ScrollBarAddLine);

        // The user reads the box for longer than the bar waits before it repeats its step; a
        // box asked for while one is up is counted and answered at once.
        int boxes = 0;
        bool inBox = false;
        SetMessageBoxHandler([&](const BoxRequest& request) {
            ++boxes;
            if (!inBox) {
                inBox = true;
                QTest::qWait(1500);
                inBox = false;
            }
            return request.defaultButton;
        });
        TTable* table = g->DataLink()->DataSet();
        const std::int64_t recNo = table->RecNo();
        QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(boxes, 1);
        QTest::qWait(700);  // the button still held after the box: nothing repeats
        QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(boxes, 1);
        QVERIFY(table->State() != TDataSetState::dsBrowse);
        QCOMPARE(table->RecNo(), recNo);
        QVERIFY(!bar->isSliderDown());

        // The next click fails once more, and once only.
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(boxes, 2);
    }

    // A thumb being dragged when an error is shown goes back to the current row: the drag is
    // abandoned, and its release later moves nothing.
    void thumbHeldWhenAnErrorIsShownIsLetGo() {
        MakeFiles(kSales, kCustomers, NumberedRows(30, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        int boxes = 0;
        SetMessageBoxHandler([&](const BoxRequest& request) {
            ++boxes;
            return request.defaultButton;
        });
        TDBGrid* g = form->DBGrid3;
        QScrollBar* bar = g->verticalScrollBar();
        const QPoint thumb = PointOn(bar, QStyle::SC_ScrollBarSlider);
        QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, thumb);
        QTest::mouseMove(bar, QPoint(thumb.x(), bar->height() - thumb.y()));
        QVERIFY(bar->isSliderDown());
        QVERIFY(bar->sliderPosition() > 1);

        static_cast<TApplication*>(QCoreApplication::instance())
            ->HandleException(std::make_exception_ptr(Exception("Failed elsewhere")));
        QCOMPARE(boxes, 1);
        QVERIFY(!bar->isSliderDown());
        QCOMPARE(bar->sliderPosition(), 1);
        QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, thumb);
        QCOMPARE(form->roba->RecNo(), 1);
        QCOMPARE(bar->value(), 1);
    }

private:
    std::unique_ptr<TForm1> form;
};

int main(int argc, char** argv) {
    TApplication application(argv[0]);
    HeldScrollBarTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_held_scrollbar.moc"
