// SPDX-License-Identifier: GPL-3.0-or-later
// The scroll bars painted in strips: the same pixels as the application's style paints,
// in every state and at pixel ratios 1 and 2, and no thread started to paint them. Offscreen
// platform.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ScrollBarStyle.h"

namespace {

int ThreadsOfThisProcess() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

QImage Render(QWidget* w, qreal ratio) {
    QImage image(w->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    w->render(&image);
    return image;
}

// The slider's centre, where a press takes hold of it.
QPoint SliderCentre(QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    option.subControls = QStyle::SC_All;
    return bar->style()
        ->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar)
        .center();
}

}  // namespace

class ScrollBarsTest : public QObject {
    Q_OBJECT

private slots:
    // First in the process: the thread pool's threads, once started, stay for half a minute. A
    // short slider and a long one, longer than any strip (a grid whose columns are a little
    // wider than it), at pixel ratios 1 and 2.
    void paintingStartsNoThread() {
        QWidget window;
        window.resize(600, 220);
        auto* shortOne = new QScrollBar(Qt::Vertical, &window);
        shortOne->setGeometry(0, 0, 17, 180);
        shortOne->setRange(1, 1'000'000);
        auto* longOne = new QScrollBar(Qt::Horizontal, &window);
        longOne->setGeometry(20, 190, 537, 17);
        longOne->setRange(0, 20);
        longOne->setPageStep(500);
        TStripedScrollBarStyle::Apply({shortOne, longOne}, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int threads = ThreadsOfThisProcess();
        for (QScrollBar* bar : {shortOne, longOne})
            for (int step = 0; step <= 4; ++step) {
                bar->setValue(bar->minimum() + (bar->maximum() - bar->minimum()) * step / 4);
                bar->repaint();
                Render(bar, 1);
                Render(bar, 2);
            }
        QCOMPARE(ThreadsOfThisProcess(), threads);
    }

    // A bar of no length or no breadth, handed to the style directly (a widget that small is
    // not painted): drawn as the plain style draws it, without an image to paint in.
    void emptyBarDrawnAsThePlainStyle() {
        QScrollBar bar(Qt::Vertical);
        TStripedScrollBarStyle::Apply({&bar}, &bar);
        for (QRect rect : {QRect(2, 2, 17, 0), QRect(2, 2, 0, 120), QRect(2, 2, 0, 0)}) {
            QStyleOptionSlider option;
            option.initFrom(&bar);
            option.rect = rect;
            option.orientation = rect.width() > 0 ? Qt::Horizontal : Qt::Vertical;
            if (option.orientation == Qt::Horizontal)
                option.state |= QStyle::State_Horizontal;
            option.maximum = 100;
            option.pageStep = 10;
            option.subControls = QStyle::SC_All;
            QImage images[2];
            for (int i = 0; i < 2; ++i) {
                images[i] = QImage(40, 140, QImage::Format_ARGB32_Premultiplied);
                images[i].fill(Qt::transparent);
                QPainter p(&images[i]);
                (i == 0 ? QApplication::style() : bar.style())
                    ->drawComplexControl(QStyle::CC_ScrollBar, &option, &p, &bar);
            }
            QCOMPARE(images[1], images[0]);
        }
    }

    // Every place of the slider, so that its edges meet every place a strip may end.
    void samePixelsAsTheStyle_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<int>("pageStep");
        for (qreal ratio : {1.0, 2.0}) {
            const QByteArray at = ratio == 1 ? " at 1x" : " at 2x";
            for (auto [name, orientation] :
                 {std::pair{"vertical", Qt::Vertical}, std::pair{"horizontal", Qt::Horizontal}}) {
                QTest::newRow(name + at) << int(orientation) << false << ratio << 10;
                QTest::newRow(name + (", slider held" + at))
                    << int(orientation) << true << ratio << 10;
                // Longer than any strip: cut by the strips' ends.
                QTest::newRow(name + (", long slider" + at))
                    << int(orientation) << false << ratio << 4000;
                QTest::newRow(name + (", long slider held" + at))
                    << int(orientation) << true << ratio << 4000;
            }
        }
    }

    void samePixelsAsTheStyle() {
        QFETCH(int, orientation);
        QFETCH(bool, pressed);
        QFETCH(qreal, ratio);
        QFETCH(int, pageStep);
        QWidget window;
        window.resize(700, 500);
        std::unique_ptr<QScrollBar> bars[2];
        // Away from the pointer, which rests at the window's corner: a bar under it is hovered.
        for (int i = 0; i < 2; ++i) {
            QScrollBar* bar = new QScrollBar(Qt::Orientation(orientation), &window);
            if (orientation == Qt::Vertical)
                bar->setGeometry(100 + 20 * i, 10, 17, 300);
            else
                bar->setGeometry(100, 100 + 20 * i, 537, 17);
            bar->setRange(1, 1000);
            bar->setPageStep(pageStep);
            bars[i].reset(bar);
        }
        TStripedScrollBarStyle::Apply({bars[1].get()}, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (int value = 1; value <= 1000; value += pressed ? 333 : 7) {
            for (auto& bar : bars) {
                bar->setValue(value);
                if (pressed) {
                    QTest::mousePress(bar.get(), Qt::LeftButton, {}, SliderCentre(bar.get()));
                    QVERIFY(bar->isSliderDown());
                }
            }
            const QImage plain = Render(bars[0].get(), ratio);
            const QImage striped = Render(bars[1].get(), ratio);
            QCOMPARE(striped.size(), plain.size());
            // Translucent lines laid over one another where no opaque fill lies beneath are
            // rounded once more when a strip is drawn in place: a level or two of a channel.
            int differing = 0, rounded = 0;
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < plain.width(); ++x) {
                    const QRgb a = plain.pixel(x, y), b = striped.pixel(x, y);
                    if (a == b)
                        continue;
                    const int most =
                        std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                    ++(most <= 2 ? rounded : differing);
                }
            QVERIFY2(differing == 0 && rounded <= 2,
                     qPrintable(QStringLiteral("%1 pixels differ, %2 by rounding, at value %3")
                                    .arg(differing)
                                    .arg(rounded)
                                    .arg(value)));
            if (pressed)
                for (auto& bar : bars)
                    QTest::mouseRelease(bar.get(), Qt::LeftButton, {}, SliderCentre(bar.get()));
        }
        bars[0].reset();
        bars[1].reset();
    }
};

QTEST_MAIN(ScrollBarsTest)
#include "test_scrollbars.moc"
