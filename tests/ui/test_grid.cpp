// SPDX-License-Identifier: GPL-3.0-or-later
// The three grids of the window driven by real keys and clicks over table files in a temporary
// folder: moving, scrolling, editing, inserting, deleting and leaving rows and grids, checked
// in the grids, the tables and the files. Offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "BoxRecorder.h"
#include "FormatSettings.h"
#include "GridFixture.h"
#include "Unit1.h"
#include "engine/Engine.h"

using namespace gridtest;

namespace {

const QString kFirstDate = QStringLiteral("05.03.2024");

QStringList Ids(const QString& fileName, const QString& table, const QString& idColumn) {
    return Column(fileName, "SELECT " + idColumn + " FROM " + table + " ORDER BY " + idColumn);
}

}  // namespace

class GridTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(EnterTestFolder());
        FormatSettings().ShortDateFormat = "dd.MM.yyyy";
        FormatSettings().CurrentYear = 2024;
    }

    void init() {
        boxes.emplace();
        errors.emplace();
    }

    void cleanup() {
        form.reset();
        boxes.reset();
        errors.reset();
    }

    // ------------------------------------------------------------------------------------------
    // Before BitBtn1 is pressed

    void keysBeforeOpeningMoveNothing_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Down") << int(Qt::Key_Down) << 0;
        QTest::newRow("Up") << int(Qt::Key_Up) << 0;
        QTest::newRow("Page Down") << int(Qt::Key_PageDown) << 0;
        QTest::newRow("Ctrl+End") << int(Qt::Key_End) << int(Qt::ControlModifier);
        QTest::newRow("Right") << int(Qt::Key_Right) << 0;
        QTest::newRow("End") << int(Qt::Key_End) << 0;
        QTest::newRow("Tab") << int(Qt::Key_Tab) << 0;
        QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier);
        QTest::newRow("Insert") << int(Qt::Key_Insert) << 0;
        QTest::newRow("Ctrl+Delete") << int(Qt::Key_Delete) << int(Qt::ControlModifier);
        QTest::newRow("F2") << int(Qt::Key_F2) << 0;
        QTest::newRow("Esc") << int(Qt::Key_Escape) << 0;
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << 0;
        QTest::newRow("Alt+Down") << int(Qt::Key_Down) << int(Qt::AltModifier);
    }

    void keysBeforeOpeningMoveNothing() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(false);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        QCOMPARE(FocusWidget(), grid);

        Press(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(grid->SelectedIndex(), 0);
        QCOMPARE(grid->CurrentRow(), 0);
        QVERIFY(!grid->EditorMode());
        QCOMPARE(FocusWidget(), grid);
        QVERIFY(!form->prodaja->Active());
        QVERIFY(!form->kupci->Active());
        QVERIFY(boxes->requests.empty());
        QCOMPARE(errors->messages, QStringList());
    }

    void clickBeforeOpeningOnlyTakesTheFocus() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(false);
        QVERIFY(form);
        ClickCell(form->DBGrid2, 1, 0);
        QCOMPARE(FocusWidget(), form->DBGrid2);
        QCOMPARE(form->DBGrid2->SelectedIndex(), 0);
        QVERIFY(!form->DBGrid2->EditorMode());
        QVERIFY(!form->kupci->Active());
    }

    // Typing opens an empty editor over the first cell that takes nothing; Enter closes it.
    void typingBeforeOpeningOpensAnEmptyEditor() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(false);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        Type("a5-x");
        QVERIFY(grid->EditorMode());
        QCOMPARE(grid->InplaceEditor()->text(), QString());
        QCOMPARE(grid->InplaceEditor()->geometry(), grid->CellRect(0, 0));
        Press(Qt::Key_Return);
        QVERIFY(!grid->EditorMode());
        QCOMPARE(FocusWidget(), grid);
        QVERIFY(!form->prodaja->Active());
        QCOMPARE(errors->messages, QStringList());
    }

    // ------------------------------------------------------------------------------------------
    // Moving

    void keysMove_data() {
        QTest::addColumn<bool>("fromEnd");  // start on the last row (Ctrl+End) instead of the first
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("base");  // the record expected: base + pages * visible rows
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("column");
        QTest::newRow("Down") << false << int(Qt::Key_Down) << 0 << 2 << 0 << 0;
        QTest::newRow("Up on the first row") << false << int(Qt::Key_Up) << 0 << 1 << 0 << 0;
        QTest::newRow("Page Down") << false << int(Qt::Key_PageDown) << 0 << 1 << 1 << 0;
        QTest::newRow("Page Up") << true << int(Qt::Key_PageUp) << 0 << 300 << -1 << 0;
        QTest::newRow("Ctrl+End") << false << int(Qt::Key_End) << int(Qt::ControlModifier) << 300
                                  << 0 << 0;
        QTest::newRow("Ctrl+Home")
            << true << int(Qt::Key_Home) << int(Qt::ControlModifier) << 1 << 0 << 0;
        QTest::newRow("Ctrl+Page Down: bottom row shown")
            << false << int(Qt::Key_PageDown) << int(Qt::ControlModifier) << 0 << 1 << 0;
        QTest::newRow("Ctrl+Down: bottom row shown")
            << false << int(Qt::Key_Down) << int(Qt::ControlModifier) << 0 << 1 << 0;
        QTest::newRow("Ctrl+Up: top row shown")
            << true << int(Qt::Key_Up) << int(Qt::ControlModifier) << 301 << -1 << 0;
        QTest::newRow("Right") << false << int(Qt::Key_Right) << 0 << 1 << 0 << 1;
        QTest::newRow("End: last column") << false << int(Qt::Key_End) << 0 << 1 << 0 << 1;
        QTest::newRow("Ctrl+Right")
            << false << int(Qt::Key_Right) << int(Qt::ControlModifier) << 1 << 0 << 1;
        QTest::newRow("Ctrl+Tab does nothing")
            << false << int(Qt::Key_Tab) << int(Qt::ControlModifier) << 1 << 0 << 0;
    }

    void keysMove() {
        QFETCH(bool, fromEnd);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, base);
        QFETCH(int, pages);
        QFETCH(int, column);
        MakeFiles(kSales, kCustomers, NumberedRows(300, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        if (fromEnd) {
            Press(Qt::Key_End, Qt::ControlModifier);
            QCOMPARE(form->roba->RecNo(), 300);
        }

        Press(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        const int expected = base + pages * grid->VisibleRowCount();
        QCOMPARE(form->roba->RecNo(), expected);
        QCOMPARE(CurrentText(grid, 0), QString::number(expected));
        QCOMPARE(grid->SelectedIndex(), column);
        QCOMPARE(grid->verticalScrollBar()->value(), expected);
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
        QCOMPARE(FocusWidget(), grid);
    }

    // Tab and Shift+Tab walk the cells row by row; Tab in the last cell of the last row appends,
    // and on that untouched new row it wraps within the row.
    void tabWraps_data() {
        QTest::addColumn<int>("startRow");
        QTest::addColumn<int>("startColumn");
        QTest::addColumn<QList<int>>("tabs");  // 1: Tab, -1: Shift+Tab
        QTest::addColumn<QString>("id");       // IDRobe of the current row afterwards
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("inserting");
        QTest::newRow("to the next column") << 0 << 0 << QList<int>{1} << "1" << 1 << false;
        QTest::newRow("to the next row") << 0 << 1 << QList<int>{1} << "2" << 0 << false;
        QTest::newRow("back to the previous row") << 1 << 0 << QList<int>{-1} << "1" << 1 << false;
        QTest::newRow("back in the first cell") << 0 << 0 << QList<int>{-1} << "1" << 1 << false;
        QTest::newRow("appends after the last cell") << 1 << 1 << QList<int>{1} << "" << 0 << true;
        QTest::newRow("wraps on the new row") << 1 << 1 << QList<int>{1, 1, 1} << "" << 0 << true;
        QTest::newRow("back from the new row") << 1 << 1 << QList<int>{1, -1} << "2" << 1 << false;
    }

    void tabWraps() {
        QFETCH(int, startRow);
        QFETCH(int, startColumn);
        QFETCH(QList<int>, tabs);
        QFETCH(QString, id);
        QFETCH(int, column);
        QFETCH(bool, inserting);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Roba.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        if (startRow > 0)
            Press(Qt::Key_Down);
        if (startColumn > 0)
            Press(Qt::Key_Right);

        for (int tab : tabs) {
            if (tab > 0)
                Press(Qt::Key_Tab);
            else
                Press(Qt::Key_Backtab, Qt::ShiftModifier);
        }
        QCOMPARE(CurrentText(grid, 0), id);
        QCOMPARE(grid->SelectedIndex(), column);
        QCOMPARE(form->roba->State(),
                 inserting ? TDataSetState::dsInsert : TDataSetState::dsBrowse);
        QCOMPARE(FocusWidget(), grid);
        QCOMPARE(form->roba->RecordCount(), 2);
        form.reset();
        QCOMPARE(Bytes("Roba.db"), before);
    }

    void clicks_data() {
        QTest::addColumn<int>("column");  // -1: the indicator column
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("recNo");
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("editor");
        QTest::newRow("left on another cell") << 2 << 1 << int(Qt::LeftButton) << 2 << 2 << false;
        QTest::newRow("left on the current cell")
            << 0 << 0 << int(Qt::LeftButton) << 1 << 0 << true;
        QTest::newRow("right on another cell") << 1 << 2 << int(Qt::RightButton) << 3 << 1 << false;
        QTest::newRow("right on the current cell")
            << 0 << 0 << int(Qt::RightButton) << 1 << 0 << false;
        QTest::newRow("indicator keeps the column")
            << -1 << 2 << int(Qt::LeftButton) << 3 << 0 << false;
        QTest::newRow("below the rows") << 1 << 4 << int(Qt::LeftButton) << 1 << 0 << false;
    }

    void clicks() {
        QFETCH(int, column);
        QFETCH(int, row);
        QFETCH(int, button);
        QFETCH(int, recNo);
        QFETCH(int, selected);
        QFETCH(bool, editor);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        QVERIFY(row < grid->VisibleRowCount());

        QPoint at = grid->CellRect(std::max(column, 0), row).center();
        if (column < 0)
            at.setX(grid->IndicatorWidth() / 2);
        QTest::mouseClick(grid->viewport(), Qt::MouseButton(button), Qt::NoModifier, at);
        QCOMPARE(form->prodaja->RecNo(), recNo);
        QCOMPARE(grid->SelectedIndex(), selected);
        QCOMPARE(grid->EditorMode(), editor);
        if (editor)
            QCOMPARE(grid->InplaceEditor()->selectedText(), QStringLiteral("1"));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
    }

    // Releasing the thumb makes its record current in the middle of the grid; the grid does not
    // follow the thumb while it is held.
    void thumbRelease_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("recNo");
        QTest::addColumn<QString>("place");  // the current row's place among the rows shown
        QTest::newRow("150 of 300") << 150 << 150 << "middle";
        QTest::newRow("first") << 1 << 1 << "top";
        QTest::newRow("last") << 300 << 300 << "bottom";
    }

    void thumbRelease() {
        QFETCH(int, position);
        QFETCH(int, recNo);
        QFETCH(QString, place);
        MakeFiles(kSales, kCustomers, NumberedRows(300, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Press(Qt::Key_Down);  // away from the first row, so "first" moves too
        QScrollBar* bar = grid->verticalScrollBar();
        QCOMPARE(bar->minimum(), 1);
        QCOMPARE(bar->maximum(), 300);
        QCOMPARE(bar->value(), 2);

        bar->setSliderDown(true);
        bar->setSliderPosition(position);
        QCOMPARE(form->roba->RecNo(), 2);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("2"));
        bar->setSliderDown(false);

        QCOMPARE(form->roba->RecNo(), recNo);
        QCOMPARE(CurrentText(grid, 0), QString::number(recNo));
        QCOMPARE(bar->value(), recNo);
        const int rows = grid->VisibleRowCount();
        QVERIFY(rows >= 3);
        const int current = grid->CurrentRow();
        if (place == "middle")
            QVERIFY2(current == rows / 2 || current == (rows - 1) / 2,
                     qPrintable(QString::number(current)));
        if (place == "top")
            QCOMPARE(current, 0);
        if (place == "bottom")
            QCOMPARE(current, rows - 1);
        QCOMPARE(grid->CellText(0, 0).toInt(), recNo - current);
    }

    // The bar's arrows make the row just beyond the rows shown current; its page areas move by
    // one grid height.
    void scrollBarArrowsAndPages_data() {
        QTest::addColumn<bool>("fromEnd");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("pages");
        QTest::newRow("down arrow") << false << int(QAbstractSlider::SliderSingleStepAdd) << 1 << 1;
        QTest::newRow("page below") << false << int(QAbstractSlider::SliderPageStepAdd) << 1 << 1;
        QTest::newRow("up arrow") << true << int(QAbstractSlider::SliderSingleStepSub) << 300 << -1;
        QTest::newRow("page above") << true << int(QAbstractSlider::SliderPageStepSub) << 300 << -1;
    }

    void scrollBarArrowsAndPages() {
        QFETCH(bool, fromEnd);
        QFETCH(int, action);
        QFETCH(int, base);
        QFETCH(int, pages);
        MakeFiles(kSales, kCustomers, NumberedRows(300, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        if (fromEnd)
            Press(Qt::Key_End, Qt::ControlModifier);

        grid->verticalScrollBar()->triggerAction(QAbstractSlider::SliderAction(action));
        const int expected = base + pages * grid->VisibleRowCount();
        QCOMPARE(form->roba->RecNo(), expected);
        QCOMPARE(CurrentText(grid, 0), QString::number(expected));
        QCOMPARE(grid->verticalScrollBar()->value(), expected);
    }

    // Columns keep their widths when the tables open: ten digits for numbers and dates, the
    // stored 170 for "ProdajaKupac", and names far wider than their grids. The grids keep their
    // layout too: the vertical bar is there from the start, enabled once its table is open.
    void columnWidthsStayWhenTheTablesOpen() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(false);
        QVERIFY(form);
        const QList<TDBGrid*> grids{form->DBGrid1, form->DBGrid2, form->DBGrid3};
        QList<QList<int>> closed;
        QList<QSize> views;
        for (TDBGrid* grid : grids) {
            QList<int> widths;
            for (int i = 0; i < grid->ColumnCount(); ++i) widths << grid->ColumnWidth(i);
            closed << widths;
            views << grid->viewport()->size();
            QVERIFY(grid->verticalScrollBar()->isVisible());
            QVERIFY(!grid->verticalScrollBar()->isEnabled());
        }
        QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
        QVERIFY(form->roba->Active());
        for (int g = 0; g < grids.size(); ++g) {
            for (int i = 0; i < grids[g]->ColumnCount(); ++i)
                QCOMPARE(grids[g]->ColumnWidth(i), closed[g][i]);
            QCOMPARE(grids[g]->viewport()->size(), views[g]);
            QVERIFY(grids[g]->verticalScrollBar()->isEnabled());
        }
        QCOMPARE(form->DBGrid1->ColumnWidth(3), 170);
        QCOMPARE(form->DBGrid1->ColumnWidth(0), form->DBGrid1->ColumnWidth(1));
        QVERIFY(form->DBGrid2->ColumnWidth(1) > form->DBGrid2->width());
        QVERIFY(form->DBGrid2->horizontalScrollBar()->maximum() > 0);
        QCOMPARE(form->DBGrid1->horizontalScrollBar()->maximum(), 0);
    }

    // A move by the scroll bar that cannot settle the pending row leaves the bar on the row
    // that stays current.
    void refusedScrollBarMoveKeepsTheBarOnTheCurrentRow_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("thumb released") << "thumb";
        QTest::newRow("arrow") << "arrow";
        QTest::newRow("page area") << "page";
    }

    void refusedScrollBarMoveKeepsTheBarOnTheCurrentRow() {
        QFETCH(QString, how);
        MakeFiles(kSales, kCustomers, NumberedRows(300, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Type("2");  // record 1 numbered as record 2: the post is refused
        Press(Qt::Key_Return);
        QCOMPARE(form->roba->State(), TDataSetState::dsEdit);
        QScrollBar* bar = grid->verticalScrollBar();

        if (how == "thumb") {
            bar->setSliderDown(true);
            bar->setSliderPosition(150);
            bar->setSliderDown(false);
        }
        if (how == "arrow")
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        if (how == "page")
            bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(errors->messages.size(), 1);
        QCOMPARE(form->roba->State(), TDataSetState::dsEdit);
        QCOMPARE(form->roba->RecNo(), 1);
        QCOMPARE(bar->value(), 1);
        QCOMPARE(bar->sliderPosition(), 1);
    }

    // Dragging the "Datum" title to the front moves the column in this grid only.
    void columnDragMovesOnlyTheGrid() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        QWidget* viewport = grid->viewport();
        const QPoint from = grid->CellRect(1, -1).center();
        const QPoint to = grid->CellRect(0, -1).topLeft() + QPoint(3, 3);
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(viewport, (from + to) / 2);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);

        QStringList shown;
        for (int i = 0; i < grid->ColumnCount(); ++i)
            shown << QString::fromStdString(grid->ColumnFieldName(i));
        QCOMPARE(shown, (QStringList{"Datum", "IDProdaje", "Kupac", "ProdajaKupac", "Roba"}));
        QCOMPARE(grid->CellText(0, 0), kFirstDate);
        QCOMPARE(grid->TitleText(0), QStringLiteral("Datum"));
        // The current cell stays on its field.
        QCOMPARE(grid->ColumnFieldName(grid->SelectedIndex()), std::string("IDProdaje"));
        QStringList fields;
        for (TField* f : form->prodaja->Fields()) fields << QString::fromStdString(f->FieldName());
        QCOMPARE(fields, (QStringList{"IDProdaje", "Datum", "Kupac", "Roba", "ProdajaKupac"}));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(form->prodaja->RecNo(), 1);

        // The stored order comes back with the next window.
        form = ShowForm(false);
        QVERIFY(form);
        QCOMPARE(form->DBGrid1->ColumnFieldName(0), std::string("IDProdaje"));
    }

    void columnResize_data() {
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("widthChange");  // INT_MIN: down to the 2-pixel floor
        QTest::newRow("wider") << 30 << 30;
        QTest::newRow("narrower") << -10 << -10;
        QTest::newRow("never below 2 pixels") << -500 << INT_MIN;
    }

    void columnResize() {
        QFETCH(int, dx);
        QFETCH(int, widthChange);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        const int width = grid->ColumnWidth(1);
        const int nextLeft = grid->CellRect(2, -1).left();
        const QPoint border(grid->CellRect(1, -1).right() + 1, grid->CellRect(1, -1).center().y());
        QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, border);
        QTest::mouseMove(grid->viewport(), border + QPoint(dx, 0));
        QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                            border + QPoint(dx, 0));

        const int expected = widthChange == INT_MIN ? 2 : width + widthChange;
        QCOMPARE(grid->ColumnWidth(1), expected);
        QCOMPARE(grid->CellRect(2, -1).left(), nextLeft + expected - width);
        QCOMPARE(grid->ColumnFieldName(1), std::string("Datum"));
        QCOMPARE(form->prodaja->RecNo(), 1);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);

        form = ShowForm(false);
        QVERIFY(form);
        QCOMPARE(form->DBGrid1->ColumnWidth(1), width);
    }

    // ------------------------------------------------------------------------------------------
    // Rows that are left, inserted and appended

    void downOnLastRowThenUpWritesNothing() {
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TTable* sales = form->prodaja;
        Press(Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("3"));

        Press(Qt::Key_Down);
        QCOMPARE(sales->State(), TDataSetState::dsInsert);
        QCOMPARE(CurrentText(grid, 0), QString());
        QCOMPARE(grid->verticalScrollBar()->value(), 3);  // unchanged while inserting
        Press(Qt::Key_Down);  // on the untouched new row at the end: nothing
        QCOMPARE(sales->State(), TDataSetState::dsInsert);
        Press(Qt::Key_Up);
        QCOMPARE(sales->State(), TDataSetState::dsBrowse);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("3"));
        QCOMPARE(sales->RecordCount(), 3);
        QCOMPARE(Bytes("Prodaja.db"), before);
        form.reset();
        QCOMPARE(Bytes("Prodaja.db"), before);
    }

    // An untouched row made by Insert vanishes when it is left, and the move goes on from the
    // row that was current before.
    void insertThenLeave_data() {
        QTest::addColumn<int>("row");  // where Insert is pressed
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("current");
        QTest::newRow("Down on row 2") << 1 << int(Qt::Key_Down) << "2";
        QTest::newRow("Down on the last row") << 2 << int(Qt::Key_Down) << "3";
        QTest::newRow("Up on row 2") << 1 << int(Qt::Key_Up) << "1";
        QTest::newRow("Up on the first row") << 0 << int(Qt::Key_Up) << "1";
    }

    void insertThenLeave() {
        QFETCH(int, row);
        QFETCH(int, key);
        QFETCH(QString, current);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 0, row);
        Press(Qt::Key_Insert);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsInsert);
        QCOMPARE(grid->CurrentRow(), row);
        QCOMPARE(CurrentText(grid, 0), QString());
        QCOMPARE(grid->CellText(0, row + 1), QString::number(row + 1));

        Press(Qt::Key(key));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(CurrentText(grid, 0), current);
        QCOMPARE(form->prodaja->RecordCount(), 3);
        QCOMPARE(Bytes("Prodaja.db"), before);
    }

    // Leaving a grid for another one writes the editor's text and keeps the row pending, except
    // an untouched new row, which goes. Destroying the window then loses the pending row.
    void leavingTheGrid_data() {
        QTest::addColumn<bool>("insert");
        QTest::addColumn<QString>("typed");  // into ImeKupca
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");  // the field afterwards
        QTest::newRow("edited row stays pending")
            << false << "Mirko" << int(TDataSetState::dsEdit) << "Mirko";
        QTest::newRow("untouched new row goes")
            << true << "" << int(TDataSetState::dsBrowse) << "Marko";
        QTest::newRow("typed new row stays pending")
            << true << "Nada" << int(TDataSetState::dsInsert) << "Nada";
    }

    void leavingTheGrid() {
        QFETCH(bool, insert);
        QFETCH(QString, typed);
        QFETCH(int, state);
        QFETCH(QString, name);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("kupci.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;
        ClickCell(grid, 1, 0);
        QCOMPARE(FocusWidget(), grid);
        if (insert)
            Press(Qt::Key_Insert);
        Type(typed);
        if (!typed.isEmpty())
            QCOMPARE(grid->InplaceEditor()->text(), typed);

        ClickCell(form->DBGrid3, 1, 1);
        QVERIFY(form->DBGrid3->hasFocus());
        QVERIFY(!grid->EditorMode());  // the text is the field's now; no editor is left drawn
        QCOMPARE(form->roba->RecNo(), 2);
        QCOMPARE(int(form->kupci->State()), state);
        QCOMPARE(QString::fromStdString(form->kupciImeKupca->Text()), name);
        QCOMPARE(form->kupci->RecordCount(), 4);
        QCOMPARE(Bytes("kupci.db"), before);
        QCOMPARE(errors->messages, QStringList());

        form.reset();
        QCOMPARE(Bytes("kupci.db"), before);
    }

    // A repaint of part of the grid (what lies under the cell editor when its caret blinks)
    // draws there what a repaint of the whole grid draws.
    void partialRepaintDrawsWhatAWholeOneDoes_data() {
        QTest::addColumn<int>("column");  // the cell where the part begins; -1: the indicator
        QTest::addColumn<int>("row");     // -1: the title row
        QTest::addColumn<QSize>("size");
        QTest::newRow("inside a cell") << 2 << 0 << QSize(6, 4);
        QTest::newRow("across two cells and two rows") << 1 << 0 << QSize(120, 20);
        QTest::newRow("the current cell") << 1 << 1 << QSize(30, 10);
        QTest::newRow("the title row") << 2 << -1 << QSize(60, 8);
        QTest::newRow("the indicator and a cell") << -1 << 2 << QSize(40, 8);
    }

    void partialRepaintDrawsWhatAWholeOneDoes() {
        QFETCH(int, column);
        QFETCH(int, row);
        QFETCH(QSize, size);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 1, 1);
        QCOMPARE(FocusWidget(), grid);
        const QRect cell = grid->CellRect(std::max(0, column), row);
        const QRect part(column < 0 ? 0 : cell.center().x(), cell.center().y(), size.width(),
                         size.height());
        QCOMPARE(PixelsAPartDrawsOtherwise(grid->viewport(), part), 0);
    }

    // The focus moves between a grid and its cell editor at every edit; only the cells show it.
    // The grid's frame is drawn again when the focus enters or leaves the grid as a whole.
    void frameRepaintedOnlyWhenTheFocusEntersOrLeavesTheGrid() {
        struct FramePaints : QObject {
            int count = 0;  // paints that reach the frame, not only what lies under the cells
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint &&
                    static_cast<QPaintEvent*>(e)->region().contains(QPoint(0, 0)))
                    ++count;
                return false;
            }
        } paints;
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;
        ClickCell(grid, 1, 0);
        QCOMPARE(FocusWidget(), grid);
        QCoreApplication::processEvents();
        grid->installEventFilter(&paints);

        Type(QStringLiteral("x"));
        QCoreApplication::processEvents();
        QVERIFY(grid->InplaceEditor()->hasFocus());
        Press(Qt::Key_Escape);
        QCoreApplication::processEvents();
        QVERIFY(grid->hasFocus() && !grid->EditorMode());
        QCOMPARE(paints.count, 0);

        ClickCell(form->DBGrid3, 1, 0);
        QCoreApplication::processEvents();
        QVERIFY(paints.count > 0);
        grid->removeEventFilter(&paints);
        QCOMPARE(errors->messages, QStringList());
    }

    // ------------------------------------------------------------------------------------------
    // Deleting

    void ctrlDelete_data() {
        QTest::addColumn<QString>("goods");
        QTest::addColumn<QString>("setup");  // "", "insert", "insert and type"
        QTest::addColumn<bool>("ok");        // the answer
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QStringList>("ids");  // left in the file
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("current");
        const int browse = int(TDataSetState::dsBrowse), insert = int(TDataSetState::dsInsert);
        QTest::newRow("empty table") << ""
                                     << "" << true << false << QStringList{} << browse << "";
        QTest::newRow("posted row, OK")
            << kGoods << "" << true << true << QStringList{"2"} << browse << "2";
        QTest::newRow("posted row, Cancel")
            << kGoods << "" << false << true << QStringList{"1", "2"} << browse << "1";
        QTest::newRow("new row, OK")
            << kGoods << "insert" << true << true << QStringList{"1", "2"} << browse << "1";
        QTest::newRow("new row, Cancel")
            << kGoods << "insert" << false << true << QStringList{"1", "2"} << insert << "";
        QTest::newRow("typed new row, OK") << kGoods << "insert and type" << true << true
                                           << QStringList{"1", "2"} << browse << "1";
        QTest::newRow("new row in an empty table, OK")
            << ""
            << "insert" << true << true << QStringList{} << browse << "";
    }

    void ctrlDelete() {
        QFETCH(QString, goods);
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(bool, asks);
        QFETCH(QStringList, ids);
        QFETCH(int, state);
        QFETCH(QString, current);
        MakeFiles(kSales, kCustomers, goods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        if (setup.startsWith("insert"))
            Press(Qt::Key_Insert);
        if (setup == "insert and type")
            Type("5");
        boxes->answers.push_back(ok ? BoxButton::Ok : BoxButton::Cancel);

        Press(Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(boxes->requests.size(), size_t(asks ? 1 : 0));
        if (asks) {
            const BoxRequest& box = boxes->requests.front();
            QCOMPARE(box.text, QStringLiteral("Delete record?"));
            QCOMPARE(box.caption, QStringLiteral("Confirm"));
            QCOMPARE(box.icon, BoxIcon::Question);
            QCOMPARE(box.buttons, (std::vector<BoxButton>{BoxButton::Ok, BoxButton::Cancel}));
            QCOMPARE(box.defaultButton, BoxButton::Ok);
        }
        QCOMPARE(int(form->roba->State()), state);
        QCOMPARE(CurrentText(grid, 0), current);
        QCOMPARE(Ids("Roba.db", "Roba", "IDRobe"), ids);
        QCOMPARE(errors->messages, QStringList());
        QCOMPARE(FocusWidget(), grid);
    }

    // Sales keyed by a column that is not the row id: another program deletes the last sale and
    // adds sale 99, which SQLite gives the freed row id. Ctrl+Delete on the sale still shown,
    // confirmed, deletes nothing: the row is gone, and sale 99 stays.
    void aStaleDeleteLeavesTheRowThatTookItsId() {
        MakeFiles(kSales, kCustomers, kGoods);
        QFile::remove(PathOf("Prodaja.db"));
        Exec("Prodaja.db",
             "CREATE TABLE Prodaja (IDProdaje INT PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
             "INTEGER); INSERT INTO Prodaja VALUES (1, '2024-03-05', 3, 1), "
             "(2, '2024-03-06', 7, 2), (3, '2024-03-07', NULL, 1)");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        grid->setFocus();
        Press(Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("3"));
        Exec(
            "Prodaja.db",
            "DELETE FROM Prodaja WHERE IDProdaje = 3; INSERT INTO Prodaja VALUES (99, NULL, 9, 2)");
        QCOMPARE(Column("Prodaja.db", "SELECT rowid FROM Prodaja WHERE IDProdaje = 99"),
                 QStringList{"3"});
        boxes->answers.push_back(BoxButton::Ok);
        Press(Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(boxes->requests.size(), size_t(1));
        QCOMPARE(errors->messages.size(), 1);
        QVERIFY2(errors->messages.front().contains("deleted"),
                 qPrintable(errors->messages.front()));
        QCOMPARE(Ids("Prodaja.db", "Prodaja", "IDProdaje"), (QStringList{"1", "2", "99"}));
    }

    // The real question box shows in the middle of the screen the window is on, wherever the
    // window stands on it (with two screens, ui.grid.twoscreens, on each in turn).
    void deleteQuestionIsCentredOnTheWindowsScreen() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        const MessageBoxHandler recorder = SetMessageBoxHandler({});
        for (QScreen* screen : QGuiApplication::screens()) {
            const QRect area = screen->availableGeometry();
            form->move(area.topLeft() + QPoint(area.width() / 10, area.height() / 10));
            QTRY_COMPARE(form->screen(), screen);
            QVERIFY(form->frameGeometry().center() != area.center());
            form->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(form.get()));
            form->DBGrid3->setFocus();
            QRect shown;
            QTimer answer;
            connect(&answer, &QTimer::timeout, &answer, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible())
                    return;
                answer.stop();
                shown = box->frameGeometry();
                QTest::keyClick(box, Qt::Key_Escape);
            });
            answer.start(10);
            Press(Qt::Key_Delete, Qt::ControlModifier);
            QVERIFY(shown.isValid());
            QVERIFY2(std::abs(shown.center().x() - area.center().x()) <= 1 &&
                         std::abs(shown.center().y() - area.center().y()) <= 1,
                     qPrintable(QStringLiteral("box at %1,%2 %3x%4 on %5")
                                    .arg(shown.x())
                                    .arg(shown.y())
                                    .arg(shown.width())
                                    .arg(shown.height())
                                    .arg(screen->name())));
            QCOMPARE(form->roba->RecordCount(), 2);  // Esc answered Cancel
        }
        SetMessageBoxHandler(recorder);
    }

    // ------------------------------------------------------------------------------------------
    // Typing

    // Only signs and digits go into an integer cell; a refused character leaves the row as it was.
    // The first character replaces the cell's text whether the editor was closed or open with
    // the whole text selected (Enter, a click on the current cell).
    void typingIntoAnIntegerCell_data() {
        QTest::addColumn<QString>("opening");  // "", "Enter", "click", "F2"
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("editing");
        QTest::addColumn<QString>("text");  // the editor's, when it is open
        QTest::newRow("a letter") << ""
                                  << "a" << false << "";
        QTest::newRow("a digit") << ""
                                 << "5" << true << "5";
        QTest::newRow("a sign") << ""
                                << "-" << true << "-";
        QTest::newRow("a letter after digits") << ""
                                               << "12a3" << true << "123";
        QTest::newRow("a letter after Enter") << "Enter"
                                              << "a" << false << "1";
        QTest::newRow("a digit after Enter") << "Enter"
                                             << "5" << true << "5";
        QTest::newRow("a digit after a click") << "click"
                                               << "5" << true << "5";
        QTest::newRow("a digit after F2") << "F2"
                                          << "5" << true << "15";
    }

    void typingIntoAnIntegerCell() {
        QFETCH(QString, opening);
        QFETCH(QString, typed);
        QFETCH(bool, editing);
        QFETCH(QString, text);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Roba.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        if (opening == "Enter")
            Press(Qt::Key_Return);
        if (opening == "F2")
            Press(Qt::Key_F2);
        if (opening == "click")
            ClickCell(grid, 0, 0);
        QCOMPARE(grid->EditorMode(), !opening.isEmpty());

        Type(typed);
        QCOMPARE(form->roba->State(), editing ? TDataSetState::dsEdit : TDataSetState::dsBrowse);
        QCOMPARE(grid->EditorMode(), editing || !opening.isEmpty());
        if (grid->EditorMode())
            QCOMPARE(grid->InplaceEditor()->text(), text);
        QCOMPARE(QString::fromStdString(form->robaIDRobe->Text()), QStringLiteral("1"));
        QCOMPARE(CurrentText(grid, 1), QStringLiteral("Kruh"));
        QCOMPARE(Bytes("Roba.db"), before);
        QCOMPARE(errors->messages, QStringList());
    }

    // A name's size of 250 counts characters: one beyond the first plane (two UTF-16 units) is
    // one character, kept whole or left out whole, and typing goes on to the 250th.
    void nameSizeCountsCharacters_data() {
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("typed");  // "e" types the emoji
        QTest::addColumn<QString>("stored");
        QTest::newRow("249 letters and an emoji pasted")
            << QString(249, u'a') + emoji << "" << QString(249, u'a') + emoji;
        QTest::newRow("250 letters and an emoji pasted")
            << QString(250, u'a') + emoji << "" << QString(250, u'a');
        QTest::newRow("248 letters pasted, an emoji and two letters typed")
            << QString(248, u'a') << "ecd" << QString(248, u'a') + emoji + u'c';
        QTest::newRow("249 letters pasted, an emoji typed")
            << QString(249, u'a') << "e" << QString(249, u'a') + emoji;
        QTest::newRow("250 letters pasted, an emoji typed")
            << QString(250, u'a') << "e" << QString(250, u'a');
    }

    void nameSizeCountsCharacters() {
        QFETCH(QString, pasted);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;
        grid->setFocus();
        Press(Qt::Key_Right);  // "ImeKupca" of Marko (3)
        QApplication::clipboard()->setText(pasted);
        Press(Qt::Key_V, Qt::ControlModifier);
        for (QChar c : typed) {
            if (c == u'e')
                QTest::sendKeyEvent(QTest::Click, FocusWidget(), Qt::Key_unknown,
                                    QString::fromUcs4(U"\U0001F600"), Qt::NoModifier);
            else
                Type(QString(c));
        }
        QCOMPARE(grid->InplaceEditor()->text(), stored);
        Press(Qt::Key_Down);  // posts the row
        QCOMPARE(errors->messages, QStringList());
        QCOMPARE(Column("kupci.db", "SELECT ImeKupca FROM kupci WHERE IDKupca = 3"),
                 QStringList{stored});
    }

    // While the editor is open the caret keys stay in its text and the cell stays current.
    void caretKeysStayInTheEditor_data() {
        QTest::addColumn<QString>("opening");  // "F2": caret at the end; "Enter": all selected
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QString>("text");  // after typing x
        QTest::newRow("Home") << "F2" << QList<int>{Qt::Key_Home} << "xKruh";
        QTest::newRow("Left, Left") << "F2" << QList<int>{Qt::Key_Left, Qt::Key_Left} << "Krxuh";
        QTest::newRow("Home, Right") << "F2" << QList<int>{Qt::Key_Home, Qt::Key_Right} << "Kxruh";
        QTest::newRow("End") << "Enter" << QList<int>{Qt::Key_End} << "Kruhx";
        QTest::newRow("F2 drops the selection") << "Enter" << QList<int>{Qt::Key_F2} << "Kruhx";
        QTest::newRow("Backspace") << "F2" << QList<int>{Qt::Key_Backspace} << "Krux";
        QTest::newRow("Home, Delete") << "F2" << QList<int>{Qt::Key_Home, Qt::Key_Delete} << "xruh";
    }

    void caretKeysStayInTheEditor() {
        QFETCH(QString, opening);
        QFETCH(QList<int>, keys);
        QFETCH(QString, text);
        TDBGrid* grid = OpenTheFirstGoodsName(opening);
        QVERIFY(grid);
        for (int key : keys) Press(Qt::Key(key));
        Type("x");
        QCOMPARE(grid->InplaceEditor()->text(), text);
        QCOMPARE(grid->SelectedIndex(), 1);
        QCOMPARE(form->roba->RecNo(), 1);
        QCOMPARE(form->roba->State(), TDataSetState::dsEdit);
    }

    // Another program renames the goods after the editor opened: the edit that the first key
    // starts reads the row again and shows the new text, but keeps the caret and the selection
    // as the user left them, and the file gets what the user typed into the new text.
    void aRowChangedElsewhereKeepsTheSelection_data() {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("F2, End, x") << "F2" << QList<int>{Qt::Key_End} << "x"
                                    << "Kruhax";
        QTest::newRow("F2, Backspace") << "F2" << QList<int>{Qt::Key_Backspace} << ""
                                       << "Kruh";
        QTest::newRow("Enter, x") << "Enter" << QList<int>{} << "x"
                                  << "x";
    }

    void aRowChangedElsewhereKeepsTheSelection() {
        QFETCH(QString, opening);
        QFETCH(QList<int>, keys);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        TDBGrid* grid = OpenTheFirstGoodsName(opening);
        QVERIFY(grid);
        Exec("Roba.db", "UPDATE roba SET ImeRobe = 'Kruha' WHERE IDRobe = 1");
        for (int key : keys) Press(Qt::Key(key));
        if (!typed.isEmpty())
            Type(typed);
        QCOMPARE(form->roba->State(), TDataSetState::dsEdit);
        QCOMPARE(grid->InplaceEditor()->text(), stored);
        Press(Qt::Key_Down);
        QCOMPARE(Column("Roba.db", "SELECT ImeRobe FROM roba WHERE IDRobe = 1"),
                 QStringList{stored});
    }

    // A double click in an open editor selects the word under it, and changes nothing.
    void doubleClickInTheEditorSelectsAWord() {
        MakeFiles(kSales, kCustomers, "(1, 'Kruh bijeli')");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Press(Qt::Key_Right);
        Press(Qt::Key_F2);
        TInplaceEdit* editor = grid->InplaceEditor();
        const QPoint onFirstWord(2 + editor->fontMetrics().horizontalAdvance("Kr"),
                                 editor->height() / 2);
        QTest::mouseClick(editor, Qt::LeftButton, Qt::NoModifier, onFirstWord);
        QTest::mouseDClick(editor, Qt::LeftButton, Qt::NoModifier, onFirstWord);
        QTest::mouseRelease(editor, Qt::LeftButton, Qt::NoModifier, onFirstWord);
        QCOMPARE(editor->selectedText(), QStringLiteral("Kruh"));
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
    }

    // An invalid date is reported once however it is written, and the row stays in edit state
    // with the typed text until Esc twice: the first puts the stored date back, the second
    // cancels the row.
    void invalidDateStaysUntilEscTwice_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Enter") << "Enter";
        QTest::newRow("Down") << "Down";
        QTest::newRow("Tab") << "Tab";
        QTest::newRow("click on another row") << "click row";
        QTest::newRow("click into the goods grid") << "click goods";
    }

    void invalidDateStaysUntilEscTwice() {
        QFETCH(QString, how);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 1, 0);
        Type("xyz");
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);

        if (how == "Enter")
            Press(Qt::Key_Return);
        if (how == "Down")
            Press(Qt::Key_Down);
        if (how == "Tab")
            Press(Qt::Key_Tab);
        if (how == "click row")
            ClickCell(grid, 1, 2);
        if (how == "click goods")
            ClickCell(form->DBGrid3, 1, 1);
        QCOMPARE(errors->messages, QStringList{"'xyz' is not a valid date"});
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(form->prodaja->RecNo(), 1);
        QCOMPARE(grid->SelectedIndex(), 1);
        QVERIFY(grid->EditorMode());
        QCOMPARE(grid->InplaceEditor()->text(), QStringLiteral("xyz"));
        QCOMPARE(FocusWidget(), grid->InplaceEditor());
        QCOMPARE(form->roba->RecNo(), 1);

        Press(Qt::Key_Escape);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(CurrentText(grid, 1), kFirstDate);
        QVERIFY(!grid->InplaceEditor()->Modified());
        Press(Qt::Key_Escape);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(CurrentText(grid, 1), kFirstDate);
        QCOMPARE(errors->messages.size(), 1);
        QCOMPARE(Bytes("Prodaja.db"), before);
    }

    void correctedDateIsPostedWhenTheRowIsLeft() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 1, 0);
        Type("xyz");
        Press(Qt::Key_Return);
        QCOMPARE(errors->messages.size(), 1);
        Type("\b\b\b6.4.2024");
        QCOMPARE(grid->InplaceEditor()->text(), QStringLiteral("6.4.2024"));
        Press(Qt::Key_Down);
        QCOMPARE(errors->messages.size(), 1);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(form->prodaja->RecNo(), 2);
        QCOMPARE(grid->CellText(1, 0), QStringLiteral("06.04.2024"));
        QCOMPARE(Column("Prodaja.db", "SELECT Datum FROM Prodaja WHERE IDProdaje = 1"),
                 QStringList{"2024-04-06"});
    }

    // A new "Kupac" shows its customer's name as soon as it is written, before the row is posted.
    void typedCustomerShowsItsNameAtOnce_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        QTest::newRow("known customer") << "7"
                                        << "Ana"
                                        << "7";
        QTest::newRow("unknown customer") << "99"
                                          << ""
                                          << "99";
        QTest::newRow("cleared") << "\b"
                                 << ""
                                 << "<null>";
    }

    void typedCustomerShowsItsNameAtOnce() {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        QFETCH(QString, stored);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 2, 0);
        QCOMPARE(CurrentText(grid, 3), QStringLiteral("Marko"));
        Type(typed);
        Press(Qt::Key_Tab);
        QCOMPARE(grid->SelectedIndex(), 3);
        QCOMPARE(CurrentText(grid, 3), name);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(Column("Prodaja.db", "SELECT Kupac FROM Prodaja WHERE IDProdaje = 1"),
                 QStringList{"3"});

        Press(Qt::Key_Down);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(Column("Prodaja.db", "SELECT Kupac FROM Prodaja WHERE IDProdaje = 1"),
                 QStringList{stored});
        QCOMPARE(grid->CellText(3, 0), name);
        QCOMPARE(errors->messages, QStringList());
    }

    // A character typed into a table without rows starts a new row, posted when it is left.
    void typingIntoAnEmptyTableStartsANewRow() {
        MakeFiles(kSales, kCustomers, "");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Type("5");
        QCOMPARE(form->roba->State(), TDataSetState::dsInsert);
        QCOMPARE(grid->InplaceEditor()->text(), QStringLiteral("5"));
        Press(Qt::Key_Tab);
        Type("Sol");
        Press(Qt::Key_Up);
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
        QCOMPARE(Column("Roba.db", "SELECT IDRobe || ' ' || ImeRobe FROM Roba"),
                 QStringList{"5 Sol"});
        QCOMPARE(errors->messages, QStringList());
    }

    // A sale appended without a key gets one past the largest; past 2147483647, the most a key
    // holds, it is refused and says what to do, and a key typed then stores the row.
    void appendedSaleWithoutAKeyPastTheLargest_data() {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("rows");
        const QString plain =
            "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, "
            "Kupac INTEGER, Roba INTEGER)";
        const QString counting =
            "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY "
            "AUTOINCREMENT, Datum DATE, Kupac INTEGER, Roba INTEGER)";
        const QString largest = "(1, '2024-03-05', 3, 1), (2147483647, '2024-03-06', 7, 2)";
        QTest::newRow("after 2147483647") << plain << largest;
        QTest::newRow("counting key after 2147483647") << counting << largest;
        // AUTOINCREMENT gives one past the largest key the table ever had.
        QTest::newRow("counting key after a deleted 2147483647")
            << counting << largest + "; DELETE FROM Prodaja WHERE IDProdaje = 2147483647";
    }

    void appendedSaleWithoutAKeyPastTheLargest() {
        QFETCH(QString, schema);
        QFETCH(QString, rows);
        MakeFiles("", kCustomers, kGoods);
        QFile::remove(PathOf("Prodaja.db"));
        Exec("Prodaja.db", schema + "; INSERT INTO Prodaja VALUES " + rows);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        grid->setFocus();
        Press(Qt::Key_End, Qt::ControlModifier);
        Press(Qt::Key_Down);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsInsert);
        Press(Qt::Key_Right);
        Type("08.03.2024");
        Press(Qt::Key_Up);
        QCOMPARE(errors->messages.size(), 1);
        QVERIFY2(errors->messages.front().startsWith(
                     "The next free IDProdaje would be 2147483648, more than the column holds "
                     "(2147483647 at most): type a free IDProdaje for the new row."),
                 qPrintable(errors->messages.front()));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsInsert);
        QCOMPARE(Column("Prodaja.db", "SELECT count(*) FROM Prodaja WHERE IDProdaje > 2147483647"),
                 QStringList{"0"});
        QCOMPARE(Column("Prodaja.db", "SELECT count(*) FROM Prodaja WHERE Datum = '2024-03-08'"),
                 QStringList{"0"});

        Press(Qt::Key_Backtab, Qt::ShiftModifier);  // the editor is open: Left stays in it
        Type("5");
        Press(Qt::Key_Up);
        QCOMPARE(errors->messages.size(), 1);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(Column("Prodaja.db", "SELECT IDProdaje FROM Prodaja WHERE Datum = '2024-03-08'"),
                 QStringList{"5"});
    }

    // A row another cursor holds cannot be edited or deleted, and a post the engine refuses
    // keeps the row in edit state with the user's values; each failure is reported once.
    void refusals_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("message");  // the start of the one error
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("id");  // the field afterwards
        QTest::newRow("typing into a locked row")
            << "lock, type"
            << "Record locked by another user." << int(TDataSetState::dsBrowse) << "1";
        QTest::newRow("deleting a locked row")
            << "lock, delete"
            << "Record locked by another user." << int(TDataSetState::dsBrowse) << "1";
        QTest::newRow("posting a taken key")
            << "type, Down"
            << "Key violation." << int(TDataSetState::dsEdit) << "2";
    }

    void refusals() {
        QFETCH(QString, action);
        QFETCH(QString, message);
        QFETCH(int, state);
        QFETCH(QString, id);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Roba.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        std::unique_ptr<engine::Cursor> other;
        if (action.startsWith("lock")) {
            other = engine::Cursor::Open(engine::Database::Default(), "Roba.db");
            other->BindColumns({0, 1});
            other->LockForEdit(1);
        }

        if (action.contains("type"))
            Type("2");
        if (action.contains("delete"))
            Press(Qt::Key_Delete, Qt::ControlModifier);
        if (action.contains("Down"))
            Press(Qt::Key_Down);
        QCOMPARE(errors->messages.size(), 1);
        QVERIFY2(errors->messages.front().startsWith(message),
                 qPrintable(errors->messages.front()));
        QCOMPARE(int(form->roba->State()), state);
        QCOMPARE(QString::fromStdString(form->robaIDRobe->Text()), id);
        QCOMPARE(form->roba->RecNo(), 1);
        QCOMPARE(Ids("Roba.db", "Roba", "IDRobe"), (QStringList{"1", "2"}));

        // Esc gives the row up; the file never changed.
        Press(Qt::Key_Escape);
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
        QCOMPARE(CurrentText(grid, 0), QStringLiteral("1"));
        other.reset();
        form.reset();
        QCOMPARE(Bytes("Roba.db"), before);
    }

    // A file nobody may write opens read-only, and its grid changes nothing.
    void readOnlyTableRefusesEditing_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("digit") << "type 5";
        QTest::newRow("letter") << "type a";
        QTest::newRow("Backspace") << "Backspace";
        QTest::newRow("paste") << "paste";
        QTest::newRow("Insert") << "Insert";
        QTest::newRow("Down past the last row") << "Down Down";
        QTest::newRow("Tab past the last cell") << "Down Tab Tab";
        QTest::newRow("Ctrl+Delete") << "Ctrl+Delete";
    }

    void readOnlyTableRefusesEditing() {
        QFETCH(QString, action);
        MakeFiles(kSales, kCustomers, kGoods);
        QVERIFY(QFile::setPermissions(PathOf("Roba.db"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const QByteArray before = Bytes("Roba.db");
        form = ShowForm(true);
        QVERIFY(form);
        QVERIFY(!form->roba->CanModify());
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        QApplication::clipboard()->setText("7");

        for (const QString& step : action.split(' ')) {
            if (step == "type")
                continue;
            if (step.size() == 1)
                Type(step);
            if (step == "Backspace")
                Press(Qt::Key_Backspace);
            if (step == "paste")
                Press(Qt::Key_V, Qt::ControlModifier);
            if (step == "Insert")
                Press(Qt::Key_Insert);
            if (step == "Down")
                Press(Qt::Key_Down);
            if (step == "Tab")
                Press(Qt::Key_Tab);
            if (step == "Ctrl+Delete")
                Press(Qt::Key_Delete, Qt::ControlModifier);
        }
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
        QVERIFY(!grid->EditorMode());
        QCOMPARE(form->roba->RecordCount(), 2);
        QVERIFY(boxes->requests.empty());
        QCOMPARE(errors->messages, QStringList());
        form.reset();
        QCOMPARE(Bytes("Roba.db"), before);
    }

    // ------------------------------------------------------------------------------------------
    // Text that reaches the open editor by the mouse or by line-editing keys

    // Whatever changes the editor's text puts the row into edit state first, so the change is
    // the row's own: leaving the row posts it there, and never carries it onto the next row.
    void editorTextChangesEditTheRow_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QStringList>("rows");  // "IDRobe:ImeRobe" in the file afterwards
        const QStringList untouched{"1:Kruh", "2:Mlijeko", "3:Sir"};
        QTest::newRow("drop 7 at the end")
            << "drop" << 0 << false << QStringList{"1:Kruh", "3:Sir", "27:Mlijeko"};
        QTest::newRow("Ctrl+Backspace")
            << "Ctrl+Backspace" << 1 << false << QStringList{"1:Kruh", "2:", "3:Sir"};
        QTest::newRow("right click") << "right click" << 0 << false << untouched;
        QTest::newRow("drop on a read-only table") << "drop" << 0 << true << untouched;
    }

    void editorTextChangesEditTheRow() {
        QFETCH(QString, how);
        QFETCH(int, column);
        QFETCH(bool, readOnly);
        QFETCH(QStringList, rows);
        MakeFiles(kSales, kCustomers, "(1, 'Kruh'), (2, 'Mlijeko'), (3, 'Sir')");
        if (readOnly)
            QVERIFY(QFile::setPermissions(PathOf("Roba.db"),
                                          QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        TInplaceEdit* editor = grid->InplaceEditor();
        ClickCell(grid, column, 1);
        Press(Qt::Key_F2);
        QVERIFY(grid->EditorMode());
        const QString shown = editor->text();

        if (how == "drop") {
            QMimeData text;
            text.setText("7");
            const QPoint end(editor->width() - 2, editor->height() / 2);
            QDragEnterEvent enter(end, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(editor, &enter);
            QDropEvent drop(end, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(editor, &drop);
        } else if (how == "Ctrl+Backspace") {
            Press(Qt::Key_Backspace, Qt::ControlModifier);
        } else if (how == "right click") {
            QTest::mouseClick(editor, Qt::RightButton, Qt::NoModifier, editor->rect().center());
            QVERIFY(!QApplication::activePopupWidget());  // no text menu
            QCOMPARE(grid->CurrentRow(), 1);
        }
        const QStringList untouched{"1:Kruh", "2:Mlijeko", "3:Sir"};
        const bool changed = rows != untouched;
        QCOMPARE(form->roba->State(), changed ? TDataSetState::dsEdit : TDataSetState::dsBrowse);
        if (!changed)
            QCOMPARE(editor->text(), shown);

        // Leaving the row posts it (it may move to its key's place); the next row shows its own
        // value, and a key typed there replaces that value, not the text of the row left.
        Press(Qt::Key_Down);
        QVERIFY2(errors->messages.isEmpty(), qPrintable(errors->messages.join('|')));
        QVERIFY(form->roba->State() != TDataSetState::dsEdit);
        if (grid->EditorMode())
            QCOMPARE(editor->text(), QString::fromStdString(grid->ColumnField(column)->Text()));
        Type("5");
        if (!readOnly)
            QCOMPARE(editor->text(), QStringLiteral("5"));
        Press(Qt::Key_Escape);
        Press(Qt::Key_Escape);
        QCOMPARE(errors->messages, QStringList());
        form.reset();
        QCOMPARE(Column("Roba.db",
                        "SELECT IDRobe || ':' || coalesce(ImeRobe, '') FROM Roba ORDER BY IDRobe"),
                 rows);
    }

    // A stored name longer than its 250-character column (another program's) is edited from
    // what is stored, where the caret is, and cut to the column's size only when written; a
    // name of millions of characters is held only as far as a cell can show it.
    void longStoredNames_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<int>("stored");  // the name's length in the file afterwards
        QTest::newRow("300, Home and X") << 300 << true << 250;
        QTest::newRow("300, only F2") << 300 << false << 300;
        QTest::newRow("5,000,000, Home and X") << 5000000 << true << 250;
        QTest::newRow("5,000,000, only F2") << 5000000 << false << 5000000;
    }

    void longStoredNames() {
        QFETCH(int, length);
        QFETCH(bool, edit);
        QFETCH(int, stored);
        const QString name =
            QStringLiteral("substr(replace(hex(zeroblob(%1)), '0', 'a'), 1, %1)").arg(length);
        MakeFiles(kSales, "(3, " + name + "), (7, 'Ana')", kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;
        TInplaceEdit* editor = grid->InplaceEditor();
        ClickCell(grid, 1, 0);
        Press(Qt::Key_F2);
        QCOMPARE(editor->text().size(), 251);  // the column's size, and one more: there is more
        if (edit) {
            Press(Qt::Key_Home);
            Type("X");
            QCOMPARE(editor->text().size(), 252);
            QVERIFY(editor->text().startsWith("Xaaa"));
        }
        Press(Qt::Key_Down);
        QCOMPARE(errors->messages, QStringList());
        form.reset();
        const QStringList after = Column("kupci.db",
                                         "SELECT length(ImeKupca) || ':' || substr(ImeKupca, 1, 2) "
                                         "FROM kupci WHERE IDKupca = 3");
        QCOMPARE(after, QStringList{QStringLiteral("%1:%2").arg(stored).arg(edit ? "Xa" : "aa")});
    }

    // A display width limits the column, never the text of a number: the widest integers keep
    // their sign on screen.
    void widestNumbersKeepTheirSign_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("-1234567890") << -1234567890;
        QTest::newRow("-2147483648") << std::numeric_limits<int>::min();
    }

    void widestNumbersKeepTheirSign() {
        QFETCH(int, value);
        MakeFiles(kSales, kCustomers, QStringLiteral("(%1, 'Kruh')").arg(value));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        QCOMPARE(grid->CellText(0, 0), QString::number(value));
        const QImage shot = grid->viewport()->grab().toImage();
        const QRect cell = grid->CellRect(0, 0);
        const QColor background = grid->palette().color(QPalette::Base);
        auto inked = [&](int x) {
            for (int y = cell.top() + 2; y < cell.bottom() - 1; ++y)
                if (QColor(shot.pixel(x, y)) != background &&
                    QColor(shot.pixel(x, y)).lightness() < 160)
                    return true;
            return false;
        };
        // The text is wider than the cell less its margins: it starts in the left margin, where
        // only the sign can be; a text cut at its start would begin with ink only past the margin.
        QVERIFY(QFontMetrics(grid->font()).horizontalAdvance(QString::number(value)) >
                cell.width() - 2 * grid->Scaled(2));
        bool sign = false;
        for (int x = cell.left(); x < cell.left() + grid->Scaled(2); ++x) sign = sign || inked(x);
        QVERIFY(sign);
    }

    // ------------------------------------------------------------------------------------------
    // A click once the pending row is settled

    // The row the user clicked becomes current, whatever settling the pending row (dropping an
    // untouched new row, moving a posted row to its key's place) does to the rows around it.
    void clickAfterSettlingLandsOnTheClickedRow_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("clicked");  // the sale shown in the clicked row
        QTest::addColumn<QStringList>("ids");  // IDProdaje in the file afterwards
        const QStringList three{"1", "2", "3"};
        QTest::newRow("Insert before sale 2, click sale 3") << "Insert"
                                                            << "3" << three;
        QTest::newRow("Down at the end, click sale 2") << "append"
                                                       << "2" << three;
        QTest::newRow("sale 1 renumbered 10, click sale 3") << "renumber"
                                                            << "3" << QStringList{"2", "3", "10"};
        QTest::newRow("sale 1 renumbered 10, click sale 2") << "renumber"
                                                            << "2" << QStringList{"2", "3", "10"};
    }

    void clickAfterSettlingLandsOnTheClickedRow() {
        QFETCH(QString, before);
        QFETCH(QString, clicked);
        QFETCH(QStringList, ids);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        if (before == "Insert") {
            Press(Qt::Key_Down);
            Press(Qt::Key_Insert);
        } else if (before == "append") {
            Press(Qt::Key_End, Qt::ControlModifier);
            Press(Qt::Key_Down);
        } else {
            Type("10");
        }
        QVERIFY(form->prodaja->State() != TDataSetState::dsBrowse);
        int row = -1;
        for (int r = 0; r < grid->VisibleRowCount(); ++r)
            if (grid->CellText(0, r) == clicked && r != grid->CurrentRow())
                row = r;
        QVERIFY(row >= 0);

        ClickCell(grid, 2, row);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(CurrentText(grid, 0), clicked);
        QCOMPARE(QString::fromStdString(form->prodajaIDProdaje->Text()), clicked);
        QCOMPARE(grid->SelectedIndex(), 2);
        QCOMPARE(errors->messages, QStringList());
        form.reset();
        QCOMPARE(Ids("Prodaja.db", "Prodaja", "IDProdaje"), ids);
    }

    // The bar's down arrow makes the row below the last one shown current, counted once an
    // untouched new row has gone.
    void scrollBarArrowAfterANewRowVanishes() {
        MakeFiles(kSales, kCustomers, NumberedRows(300, "Roba"));
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Press(Qt::Key_Down);
        Press(Qt::Key_Down);
        Press(Qt::Key_Insert);
        QCOMPARE(form->roba->State(), TDataSetState::dsInsert);
        grid->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(form->roba->State(), TDataSetState::dsBrowse);
        const int expected = grid->VisibleRowCount() + 1;
        QCOMPARE(form->roba->RecNo(), expected);
        QCOMPARE(CurrentText(grid, 0), QString::number(expected));
        form.reset();
        QCOMPARE(Column("Roba.db", "SELECT count(*) FROM Roba"), QStringList{"300"});
    }

    // The arrows step from one column's left edge to the next, so a title is never cut at its
    // start.
    void horizontalArrowsLandOnColumnEdges() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;
        QScrollBar* bar = grid->horizontalScrollBar();
        QVERIFY(bar->maximum() > 0);
        const int second = grid->CellRect(1, -1).left() - grid->CellRect(0, -1).left();
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(bar->value(), second);
        QCOMPARE(grid->CellRect(1, -1).left(), grid->IndicatorWidth() + 1);
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // inside the wide name column
        QVERIFY(bar->value() > second && bar->value() < second + grid->width());
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        QCOMPARE(bar->value(), second);
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        QCOMPARE(bar->value(), 0);
    }

private:
    std::unique_ptr<TForm1> form;
    // The usual files, and the editor open on the first goods name by F2 (caret at the end) or
    // Enter (all selected); null when it does not open.
    TDBGrid* OpenTheFirstGoodsName(const QString& opening) {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        if (!form)
            return nullptr;
        TDBGrid* grid = form->DBGrid3;
        grid->setFocus();
        Press(Qt::Key_Right);
        Press(opening == "F2" ? Qt::Key_F2 : Qt::Key_Return);
        return grid->EditorMode() ? grid : nullptr;
    }

    std::optional<BoxRecorder> boxes;
    std::optional<ErrorRecorder> errors;
};

QTEST_MAIN(GridTest)
#include "test_grid.moc"
