// SPDX-License-Identifier: GPL-3.0-or-later
// How the window looks on light, dark and high-contrast palettes: the grids' lines stand out from
// what they are drawn on, and the pick list's names are in the colours of the editor they belong
// to; the boxes' icons are drawn for the density of their screen (run at a scale of 2 too), and
// the password dialog has room for its title.
// Offscreen platform; each case sets the application's palette.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QStyle>
#include <QtTest>
#include <cmath>
#include <memory>

#include "DBGrid.h"
#include "GridFixture.h"
#include "MessageBoxes.h"
#include "PasswordDialog.h"
#include "PickList.h"

using namespace gridtest;

namespace {

// The contrast ratio of two colours, 1 (the same) to 21 (black and white), as the web's
// accessibility guidelines reckon it.
double Contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Colours {
    const char* window;
    const char* base;
    const char* text;
    const char* button;
    const char* buttonText;
    const char* mid;
    const char* inactiveText;  // what the palette shows in a window that is not active
};

QPalette PaletteOf(const Colours& c) {
    QPalette p(QColor(c.button), QColor(c.window));
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        const bool active = group == QPalette::Active;
        p.setColor(group, QPalette::Base, QColor(c.base));
        p.setColor(group, QPalette::AlternateBase, QColor(c.base));
        p.setColor(group, QPalette::Text, QColor(active ? c.text : c.inactiveText));
        p.setColor(group, QPalette::WindowText, QColor(active ? c.text : c.inactiveText));
        p.setColor(group, QPalette::ButtonText, QColor(active ? c.buttonText : c.inactiveText));
        p.setColor(group, QPalette::Mid, QColor(c.mid));
        p.setColor(group, QPalette::Highlight, QColor("#15539e"));
        p.setColor(group, QPalette::HighlightedText, QColor("#ffffff"));
    }
    return p;
}

// A dark desktop style's colours, whose Mid is darker than its cells and whose inactive text
// is the grey of disabled text; a high-contrast one of each kind.
const Colours kDark{"#353535", "#2d2d2d", "#eeeeec", "#373737", "#eeeeec", "#2a2a2a", "#919190"};
const Colours kWhiteOnBlack{"#000000", "#000000", "#ffffff", "#000000",
                            "#ffffff", "#000000", "#c0c0c0"};
const Colours kDarkOnWhite{"#fdfdfc", "#ffffff", "#272c2e", "#fafaf9",
                           "#272c2e", "#eeeeeb", "#929595"};

}  // namespace

Q_DECLARE_METATYPE(QPalette)
Q_DECLARE_METATYPE(BoxIcon)

class LookTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(EnterTestFolder());
        original = QApplication::palette();
    }

    void cleanup() {
        form.reset();
        QApplication::setPalette(original);
    }

    void palettes_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::newRow("the style's own") << QApplication::style()->standardPalette();
        QTest::newRow("dark") << PaletteOf(kDark);
        QTest::newRow("white on black") << PaletteOf(kWhiteOnBlack);
        QTest::newRow("dark on white") << PaletteOf(kDarkOnWhite);
    }

    // Every line shows at least as plainly as the light style's lines between its titles do
    // (1.7 to 1), beside a cell's background and beside a title's.
    void gridLinesStandOut_data() { palettes_data(); }
    void gridLinesStandOut() {
        QFETCH(QPalette, palette);
        QApplication::setPalette(palette);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        const QImage image = grid->viewport()->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        auto at = [&](int x, int y) { return QColor(image.pixel(QPoint(x, y) * ratio)); };
        // Sale 2's first cell (right-aligned, so its left end is empty) and the first title,
        // whose text leaves its right end empty; neither is the current cell.
        const QRect cell = grid->CellRect(0, 1), title = grid->CellRect(0, -1);
        const struct {
            const char* what;
            QColor line, beside;
        } lines[] = {
            {"between cells", at(cell.right() + 1, cell.center().y()),
             at(cell.left() + 1, cell.center().y())},
            {"between rows", at(cell.left() + 3, cell.bottom() + 1),
             at(cell.left() + 3, cell.bottom() - 1)},
            {"between titles", at(title.right() + 1, title.center().y()),
             at(title.right() - 1, title.center().y())},
            {"under the titles", at(title.right() - 1, title.bottom() + 1),
             at(title.right() - 1, title.bottom() - 1)},
        };
        for (const auto& l : lines) {
            const double contrast = Contrast(l.line, l.beside);
            QVERIFY2(contrast >= 1.7, qPrintable(QStringLiteral("%1: %2 on %3, %4 to 1")
                                                     .arg(l.what, l.line.name(), l.beside.name())
                                                     .arg(contrast, 0, 'f', 2)));
        }
    }

    // The list never becomes the active window; its names are drawn in the colours of the
    // active one, where its editor is, not in the greyed ones of an inactive window.
    void pickListInTheEditorsColours() {
        const QPalette palette = PaletteOf(kDark);
        QApplication::setPalette(palette);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, 3, 2);  // sale 3 has no customer: no row is highlighted
        if (!grid->EditorMode())
            Press(Qt::Key_Return);
        Press(Qt::Key_Down, Qt::AltModifier);
        TPickList* list = grid->PickList();
        QVERIFY(list->IsOpen());
        QCOMPARE(list->HighlightedRow(), -1);
        const QImage image = list->ListWidget()->grab().toImage();
        // The brightest pixel of the names is their colour, where a stroke covers whole pixels.
        QColor brightest(Qt::black);
        for (int y = 1; y < image.height() - 1; ++y)
            for (int x = 1; x < image.width() / 2; ++x)
                if (QColor c(image.pixel(x, y)); c.lightness() > brightest.lightness())
                    brightest = c;
        QCOMPARE(brightest.name(), palette.color(QPalette::Active, QPalette::Text).name());
    }

    // A table that cannot be changed looks so: its cells (and the cell editor over them) a
    // shade off the editable grids' cells, the text in them still the text's colour.
    void readOnlyTableLooksSo_data() { palettes_data(); }
    void readOnlyTableLooksSo() {
        QFETCH(QPalette, palette);
        QApplication::setPalette(palette);
        MakeFiles(kSales, kCustomers, kGoods);
        QVERIFY(QFile::setPermissions(PathOf("Roba.db"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        form = ShowForm(true);
        QVERIFY(form);
        QVERIFY(!form->roba->CanModify());
        TDBGrid* readOnly = form->DBGrid3;  // goods
        TDBGrid* editable = form->DBGrid2;  // customers
        // Row 2's first cell, a number at its right end: its left end is background.
        auto background = [](TDBGrid* grid) {
            const QImage image = grid->viewport()->grab().toImage();
            const QRect cell = grid->CellRect(0, 1);
            return QColor(
                image.pixel(QPoint(cell.left() + 2, cell.center().y()) * image.devicePixelRatio()));
        };
        const QColor cells = background(editable), readOnlyCells = background(readOnly);
        QCOMPARE(cells.name(), palette.color(QPalette::Base).name());
        const double contrast = Contrast(readOnlyCells, cells);
        QVERIFY2(contrast >= 1.1, qPrintable(QStringLiteral("%1 beside %2: %3 to 1")
                                                 .arg(readOnlyCells.name(), cells.name())
                                                 .arg(contrast, 0, 'f', 2)));
        // "Mlijeko": its strokes cover whole pixels in the text's colour.
        const QImage image = readOnly->viewport()->grab().toImage();
        const QRect name = readOnly->CellRect(1, 1);
        bool textColour = false;
        for (int y = name.top(); y <= name.bottom(); ++y)
            for (int x = name.left(); x <= name.right(); ++x)
                textColour =
                    textColour || QColor(image.pixel(QPoint(x, y) * image.devicePixelRatio())) ==
                                      palette.color(QPalette::Text);
        QVERIFY(textColour);

        for (TDBGrid* grid : {readOnly, editable}) {
            ClickCell(grid, 1, 1);
            Press(Qt::Key_F2);
            QVERIFY(grid->EditorMode());
            QCOMPARE(grid->InplaceEditor()->palette().color(QPalette::Base).name(),
                     (grid == readOnly ? readOnlyCells : cells).name());
        }
    }

    // A box's icon is a picture of as many device pixels as it covers on the box's screen, not a
    // smaller bitmap scaled up; each kind of icon looks different.
    void boxIconsDrawnForTheScreen_data() {
        QTest::addColumn<BoxIcon>("icon");
        QTest::newRow("information") << BoxIcon::Information;
        QTest::newRow("warning") << BoxIcon::Warning;
        QTest::newRow("critical") << BoxIcon::Critical;
        QTest::newRow("question") << BoxIcon::Question;
    }

    void boxIconsDrawnForTheScreen() {
        QFETCH(BoxIcon, icon);
        QPixmap shown;
        qreal boxRatio = 0;
        int boxIconSize = 0;
        bool labelShowsIt = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            shown = box->iconPixmap();
            boxRatio = box->devicePixelRatioF();
            boxIconSize = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
            for (QLabel* label : box->findChildren<QLabel*>())
                labelShowsIt = labelShowsIt || label->pixmap().cacheKey() == shown.cacheKey();
            box->button(QMessageBox::Ok)->click();
        });
        BoxRequest request;
        request.caption = QStringLiteral("prodaja");
        request.text = QStringLiteral("A message");
        request.icon = icon;
        QCOMPARE(ShowMessageBox(request), BoxButton::Ok);
        QVERIFY(!shown.isNull());
        QVERIFY(labelShowsIt);
        QCOMPARE(boxRatio, qreal(qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble()));
        QCOMPARE(shown.devicePixelRatio(), boxRatio);
        QCOMPARE(shown.size(), QSize(boxIconSize, boxIconSize) * boxRatio);
        const QImage image = shown.toImage();
        QVERIFY(!icons.contains(image));
        icons.append(image);
    }

    // The password dialog has room for its title in a title bar that centres it with an icon and
    // three buttons, each a line and a half wide, on either side, in the usual bold.
    void passwordDialogHasRoomForItsTitle() {
        int width = 0, needed = 0;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            QFont bold = dialog->font();
            bold.setBold(true);
            const QFontMetrics title(bold);
            width = dialog->width();
            needed =
                title.horizontalAdvance(dialog->windowTitle()) + 2 * 4 * title.height() * 3 / 2;
            dialog->reject();
        });
        QCOMPARE(AskServerPassword("The server asks for a password."), std::nullopt);
        QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
    }

private:
    QList<QImage> icons;  // of the boxes shown so far
    QPalette original;
    std::unique_ptr<TForm1> form;
};

QTEST_MAIN(LookTest)
#include "test_look.moc"
