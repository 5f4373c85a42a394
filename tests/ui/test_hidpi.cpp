// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on a screen of higher logical density (QT_FONT_DPI without Qt's own scaling,
// so the program must scale for itself): the stored 96-dpi layout, the font and the grids'
// fixed sizes all grow by the same factor. Offscreen platform.
#include <QApplication>
#include <QtTest>
#include <memory>

#include "Unit1.h"

class HiDpiTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The density the test was started for, so that a platform ignoring it fails loudly.
        const int dpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
        QVERIFY2(dpi > 96, "run with QT_FONT_DPI above 96");
        QCOMPARE(form->logicalDpiY(), dpi);
        QCOMPARE(form->devicePixelRatioF(), 1.0);
        scale = dpi / 96.0;
    }

    void cleanup() { form.reset(); }

    void layoutAndFont() {
        const struct {
            QWidget* control;
            QRect stored;
        } controls[] = {
            {form->DBGrid1, {72, 152, 769, 137}},
            {form->DBGrid2, {72, 304, 537, 120}},
            {form->DBGrid3, {72, 432, 545, 120}},
            {form->BitBtn1, {288, 40, 75, 25}},
        };
        for (const auto& c : controls) {
            const QRect want(Scaled(c.stored.x()), Scaled(c.stored.y()), Scaled(c.stored.width()),
                             Scaled(c.stored.height()));
            QCOMPARE(c.control->geometry(), want);
        }
        QCOMPARE(form->font().pixelSize(), Scaled(11));
        QCOMPARE(form->DBGrid1->font(), form->font());
    }

    // A grid's sizes that are not taken from its font are stored in 96-dpi pixels too.
    void gridSizes() {
        TDBGrid* grid = form->DBGrid1;
        QCOMPARE(grid->ColumnFieldName(3), std::string("ProdajaKupac"));
        QCOMPARE(grid->ColumnWidth(3), Scaled(170));
        QCOMPARE(grid->IndicatorWidth(), Scaled(11));
        // 17 pixels at 96 dpi; the font's height rounds on its own, so allow a pixel or two.
        QVERIFY2(qAbs(grid->RowHeight() - 17 * scale) <= 2,
                 qPrintable(QString::number(grid->RowHeight())));
    }

private:
    int Scaled(int pixels) const { return qRound(pixels * scale); }

    std::unique_ptr<TForm1> form;
    double scale = 1;
};

QTEST_MAIN(HiDpiTest)
#include "test_hidpi.moc"
