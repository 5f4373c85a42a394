// SPDX-License-Identifier: GPL-3.0-or-later
// The grid's cell lines where device pixels and the layout's do not line up (a scale of 1.5):
// every row's line and every column's line runs unbroken from its first cell to its last, with
// no pixel left out where two cells meet; the frame's lines run on under the scroll bars.
// Offscreen platform, QT_SCALE_FACTOR=1.5.
#include <QScrollBar>
#include <QtTest>
#include <cmath>

#include "DBGrid.h"
#include "GridFixture.h"

class GridLinesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(gridtest::EnterTestFolder()); }

    void linesRunUnbroken() {
        gridtest::MakeFiles(gridtest::kSales, gridtest::kCustomers, gridtest::kGoods);
        auto form = gridtest::ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;  // three sales, five columns, all in view
        const qreal ratio = grid->devicePixelRatioF();
        QVERIFY2(ratio != std::floor(ratio), "run with a fractional scale (QT_SCALE_FACTOR=1.5)");
        const QImage image = grid->viewport()->grab().toImage();
        const QRgb line = grid->LineColor().rgb();
        const int rows = 3, columns = grid->ColumnCount();
        const QRect first = grid->CellRect(0, 0), last = grid->CellRect(columns - 1, rows - 1);
        QVERIFY(last.right() < grid->viewport()->width());
        // A logical line covers one device row (column) near its place; the one with the most
        // line pixels is it, and every pixel between the line's ends must be line.
        auto unbroken = [&](bool horizontal, int at, int from, int to) {
            int best = -1, bestCount = -1;
            for (int d = static_cast<int>(std::floor(at * ratio)) - 1;
                 d <= static_cast<int>(std::ceil((at + 1) * ratio)); ++d) {
                int count = 0;
                for (int p = from; p <= to; ++p)
                    count += (horizontal ? image.pixel(p, d) : image.pixel(d, p)) == line;
                if (count > bestCount)
                    bestCount = count, best = d;
            }
            return bestCount == to - from + 1 ? -1 : best;
        };
        const int left = static_cast<int>(std::ceil(first.left() * ratio)) + 1;
        const int right = static_cast<int>(std::floor((last.right() + 1) * ratio)) - 1;
        for (int r = 0; r < rows; ++r) {
            const int y = grid->CellRect(0, r).bottom() + 1;
            QCOMPARE(unbroken(true, y, left, right), -1);
        }
        const int top = static_cast<int>(std::ceil(first.top() * ratio)) + 1;
        const int bottom = static_cast<int>(std::floor((last.bottom() + 1) * ratio)) - 1;
        for (int c = 0; c < columns; ++c) {
            const int x = grid->CellRect(c, 0).right() + 1;
            QCOMPARE(unbroken(false, x, top, bottom), -1);
        }
    }

    // The frame's bottom line below the horizontal bar and its right line beside the vertical
    // one are the same device pixels as where the frame passes the corner between the bars,
    // which the grid paints itself. Sizes whose last logical pixel starts in the middle of a
    // device pixel: the stored customers grid (bottom), and one pixel wider (right as well).
    void frameRunsUnderTheBars_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("stored") << QSize(537, 120);
        QTest::newRow("a pixel wider") << QSize(538, 120);
    }

    void frameRunsUnderTheBars() {
        QFETCH(QSize, size);
        gridtest::MakeFiles(gridtest::kSales, gridtest::kCustomers, gridtest::kGoods);
        auto form = gridtest::ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid2;  // its names are wider than it: both bars show
        grid->resize(size);
        const qreal ratio = grid->devicePixelRatioF();
        QVERIFY2(ratio != std::floor(ratio), "run with a fractional scale (QT_SCALE_FACTOR=1.5)");
        QVERIFY(grid->horizontalScrollBar()->isVisible() && grid->verticalScrollBar()->isVisible());
        const QImage image = grid->grab().toImage();
        // The bars' spans and the corner, in device pixels, a pixel in from each end.
        auto span = [&](QWidget* bar) {
            const QRect r(bar->mapTo(grid, QPoint(0, 0)), bar->size());
            return QRect(QPoint(static_cast<int>(std::ceil(r.left() * ratio)) + 1,
                                static_cast<int>(std::ceil(r.top() * ratio)) + 1),
                         QPoint(static_cast<int>(std::floor((r.right() + 1) * ratio)) - 2,
                                static_cast<int>(std::floor((r.bottom() + 1) * ratio)) - 2));
        };
        const QRect below = span(grid->horizontalScrollBar());
        const QRect beside = span(grid->verticalScrollBar());
        const QPoint corner(beside.center().x(), below.center().y());
        for (int y = image.height() - 2; y < image.height(); ++y)
            for (int x = below.left(); x <= below.right(); ++x)
                QVERIFY2(image.pixel(x, y) == image.pixel(corner.x(), y),
                         qPrintable(QStringLiteral("below the bar at %1, %2").arg(x).arg(y)));
        for (int x = image.width() - 2; x < image.width(); ++x)
            for (int y = beside.top(); y <= beside.bottom(); ++y)
                QVERIFY2(image.pixel(x, y) == image.pixel(x, corner.y()),
                         qPrintable(QStringLiteral("beside the bar at %1, %2").arg(x).arg(y)));
    }
};

QTEST_MAIN(GridLinesTest)
#include "test_gridlines.moc"
