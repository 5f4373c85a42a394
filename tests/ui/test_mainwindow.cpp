// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's stored layout: caption, place and size, colour, font, the controls'
// coordinates, auto-scroll, tab order and the first focus. Offscreen platform.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "MessageBoxes.h"
#include "Unit1.h"

namespace {

QRect ClientRect(const QWidget* control, const QWidget* window) {
    return QRect(control->mapTo(window, QPoint(0, 0)), control->size());
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

    void cleanup() { form.reset(); }

    void windowSettings() {
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(form->windowState(), Qt::WindowNoState);
        QVERIFY(form->windowFlags() & Qt::WindowMinMaxButtonsHint);
        QVERIFY(form->windowFlags() & Qt::WindowSystemMenuHint);
        QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
        QCOMPARE(form->font().pixelSize(), 11);
        QCOMPARE(form->BitBtn1->font(), form->font());
        QCOMPARE(form->DBGrid1->font(), form->font());
        QVERIFY(!QFontInfo(form->font()).fixedPitch());
    }

    // The stored size includes the frame this platform draws; the client area is what is left.
    void placeAndOuterSize() {
        QTRY_COMPARE(form->frameGeometry(), QRect(192, 114, 870, 600));
        const QSize frame = form->frameGeometry().size() - form->size();
        QVERIFY2(!frame.isNull(), "expected a platform with a window frame");
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        QTest::newRow("DBGrid1") << "DBGrid1" << QRect(72, 152, 769, 137);
        QTest::newRow("DBGrid2") << "DBGrid2" << QRect(72, 304, 537, 120);
        QTest::newRow("DBGrid3") << "DBGrid3" << QRect(72, 432, 545, 120);
        QTest::newRow("BitBtn1") << "BitBtn1" << QRect(288, 40, 75, 25);
    }

    void controls() {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        auto* control = form->findChild<QWidget*>(name);
        QVERIFY(control);
        QVERIFY(control->isVisible());
        QCOMPARE(ClientRect(control, form.get()), rect);
    }

    void membersAreTheNamedControls() {
        QCOMPARE(form->DBGrid1->objectName(), QStringLiteral("DBGrid1"));
        QCOMPARE(form->DBGrid2->objectName(), QStringLiteral("DBGrid2"));
        QCOMPARE(form->DBGrid3->objectName(), QStringLiteral("DBGrid3"));
        QCOMPARE(form->BitBtn1->objectName(), QStringLiteral("BitBtn1"));
        QCOMPARE(form->BitBtn1->text(), QStringLiteral("BitBtn1"));
        QVERIFY(form->BitBtn1->icon().isNull());
    }

    void firstActivationFocusesDBGrid1() { QVERIFY(form->DBGrid1->hasFocus()); }

    // The order the focus chain gives to controls that take Tab; the grids keep the Tab key
    // for themselves, so the chain is checked directly and the key only from BitBtn1.
    void tabOrder() {
        QList<QWidget*> order;
        QWidget* widget = form->DBGrid1;
        do {
            if (widget->focusPolicy() & Qt::TabFocus && widget->isVisible())
                order << widget;
            widget = widget->nextInFocusChain();
        } while (widget != form->DBGrid1 && order.size() < 10);
        QCOMPARE(order,
                 (QList<QWidget*>{form->DBGrid1, form->DBGrid2, form->DBGrid3, form->BitBtn1}));

        QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
        QVERIFY(form->BitBtn1->hasFocus());
        QTest::keyClick(form->BitBtn1, Qt::Key_Tab);
        QVERIFY(form->DBGrid1->hasFocus());
    }

    void smallWindowScrollsAndControlsStay() {
        auto* scroller = form->findChild<QScrollArea*>();
        QVERIFY(scroller);
        QVERIFY(!scroller->horizontalScrollBar()->isVisible());
        QVERIFY(!scroller->verticalScrollBar()->isVisible());

        form->resize(400, 300);
        QTRY_VERIFY(scroller->horizontalScrollBar()->isVisible());
        QVERIFY(scroller->verticalScrollBar()->isVisible());
        QCOMPARE(ClientRect(form->DBGrid1, form.get()), QRect(72, 152, 769, 137));

        // Scrolling moves the view, not the controls' places in the client area.
        scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
        QCOMPARE(form->DBGrid3->geometry(), QRect(72, 432, 545, 120));
        QVERIFY(form->DBGrid3->mapTo(form.get(), QPoint(0, 0)).y() < 432);
    }

    // A window smaller than its controls shows its own scroll bars, painted like the grids'
    // without handing their long lines to Qt's painting threads. Meaningful alone in its process
    // (ui.mainwindow.formbars): threads started by an earlier test stay for half a minute.
    void formScrollBarsStartNoThread() {
        form->resize(400, 300);
        auto* scroller = form->findChild<QScrollArea*>();
        QVERIFY(scroller);
        QTRY_VERIFY(scroller->horizontalScrollBar()->isVisible());
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .size();
        };
        const auto before = threads();
        for (QScrollBar* bar : {scroller->horizontalScrollBar(), scroller->verticalScrollBar()})
            for (int step = 0; step <= 4; ++step) {
                bar->setValue(bar->maximum() * step / 4);
                form->repaint();
            }
        QCOMPARE(threads(), before);
    }

    void maximisedWindowLeavesEmptySpace() {
        form->showMaximized();
        QTRY_VERIFY(form->isMaximized());
        QCOMPARE(ClientRect(form->DBGrid1, form.get()), QRect(72, 152, 769, 137));
        QCOMPARE(ClientRect(form->BitBtn1, form.get()), QRect(288, 40, 75, 25));
        form->showNormal();
        QTRY_COMPARE(form->frameGeometry(), QRect(192, 114, 870, 600));
    }

    // On a screen too small for the stored window (a scaled desktop) the window moves in and
    // shrinks to the screen's available area, the controls keeping their places. On a screen
    // large enough the stored place and size hold.
    void keptWithinTheScreen() {
        const QRect area = form->screen()->availableGeometry();
        const QRect stored(192, 114, 870, 600);
        if (area.contains(stored)) {
            QTRY_COMPARE(form->frameGeometry(), stored);
            return;
        }
        QTRY_VERIFY2(area.contains(form->frameGeometry()),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(form->frameGeometry().x())
                                    .arg(form->frameGeometry().y())
                                    .arg(form->frameGeometry().width())
                                    .arg(form->frameGeometry().height())));
        QCOMPARE(form->frameGeometry().width(), std::min(stored.width(), area.width()));
        QCOMPARE(form->frameGeometry().height(), std::min(stored.height(), area.height()));
        QCOMPARE(ClientRect(form->BitBtn1, form.get()), QRect(288, 40, 75, 25));
    }

    // The boxes cannot be lost behind or below their window: no minimise button, the window's
    // transient, and a box minimised anyway comes back at once.
    void boxesCannotBeLost() {
        QPointer<QWidget> seen;
        bool minimiseButton = true;
        bool transient = false;
        bool cameBack = false;
        QTimer::singleShot(0, [&] {
            seen = QApplication::activeModalWidget();
            if (!seen)
                return;
            minimiseButton = seen->windowFlags() & Qt::WindowMinimizeButtonHint;
            transient = seen->windowHandle() &&
                        seen->windowHandle()->transientParent() == form->windowHandle();
            seen->setWindowState(Qt::WindowMinimized);
            QTimer::singleShot(50, [&] {
                if (!seen)
                    return;
                cameBack = !(seen->windowState() & Qt::WindowMinimized) && seen->isVisible();
                if (auto* box = qobject_cast<QMessageBox*>(seen.data()))
                    box->button(QMessageBox::Ok)->click();
            });
        });
        BoxRequest request;
        request.caption = QStringLiteral("prodaja");
        request.text = QStringLiteral("A message");
        request.icon = BoxIcon::Critical;
        QCOMPARE(ShowMessageBox(request), BoxButton::Ok);
        QVERIFY(seen.isNull() || !seen->isVisible());
        QVERIFY(!minimiseButton);
        QVERIFY(transient);
        QVERIFY(cameBack);
    }

    // The button's click is also Enter, without Shift, Ctrl or Alt, while it has the focus.
    void enterClicksTheButton_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("clicks");
        QTest::newRow("Enter") << int(Qt::Key_Return) << 0 << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << 0 << true;
        QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
        QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false;
        QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << int(Qt::AltModifier) << false;
    }

    void enterClicksTheButton() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, clicks);
        int clicked = 0;
        connect(form->BitBtn1, &QPushButton::clicked, form.get(), [&] { ++clicked; });
        form->BitBtn1->setFocus();
        QTest::keyClick(form->BitBtn1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(clicked, clicks ? 1 : 0);
    }

private:
    std::unique_ptr<TForm1> form;
};

QTEST_MAIN(MainWindowTest)
#include "test_mainwindow.moc"
