// The grid's cell lines where device pixels and the layout's do not line up (a scale of 1.5):
// every row's line and every column's line runs unbroken from its first cell to its last, with
// no pixel left out where two cells meet. Offscreen platform, QT_SCALE_FACTOR=1.5.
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
};

QTEST_MAIN(GridLinesTest)
#include "test_gridlines.moc"
