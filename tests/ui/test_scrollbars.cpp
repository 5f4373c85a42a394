// The vertical scroll bars painted in strips: the same pixels as the application's style paints,
// in every state and at pixel ratios 1 and 2, and no thread started to paint them. Offscreen
// platform.
#include <QDir>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QtTest>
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
    // First in the process: the thread pool's threads, once started, stay for half a minute.
    void paintingStartsNoThread() {
        QWidget window;
        window.resize(40, 200);
        auto* bar = new QScrollBar(Qt::Vertical, &window);
        bar->setGeometry(0, 0, 17, 180);
        bar->setRange(1, 1'000'000);
        TStripedScrollBarStyle::Apply(bar, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int threads = ThreadsOfThisProcess();
        for (int value : {1, 250'000, 500'000, 1'000'000}) {
            bar->setValue(value);
            bar->repaint();
            Render(bar, 1);
            Render(bar, 2);
        }
        QCOMPARE(ThreadsOfThisProcess(), threads);
    }

    void samePixelsAsTheStyle_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<qreal>("ratio");
        for (qreal ratio : {1.0, 2.0}) {
            const QByteArray at = ratio == 1 ? " at 1x" : " at 2x";
            QTest::newRow("top" + at) << 1 << false << ratio;
            QTest::newRow("middle" + at) << 500 << false << ratio;
            QTest::newRow("bottom" + at) << 1000 << false << ratio;
            QTest::newRow("slider held" + at) << 500 << true << ratio;
        }
    }

    void samePixelsAsTheStyle() {
        QFETCH(int, value);
        QFETCH(bool, pressed);
        QFETCH(qreal, ratio);
        QWidget window;
        window.resize(160, 200);
        std::unique_ptr<QScrollBar> bars[2];
        // Away from the pointer, which rests at the window's corner: a bar under it is hovered.
        for (int i = 0; i < 2; ++i) {
            QScrollBar* bar = new QScrollBar(Qt::Vertical, &window);
            bar->setGeometry(100 + 20 * i, 0, 17, 180);
            bar->setRange(1, 1000);
            bar->setValue(value);
            bars[i].reset(bar);
        }
        TStripedScrollBarStyle::Apply(bars[1].get(), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (pressed) {
            for (auto& bar : bars) {
                QTest::mousePress(bar.get(), Qt::LeftButton, {}, SliderCentre(bar.get()));
                QVERIFY(bar->isSliderDown());
            }
        }
        const QImage plain = Render(bars[0].get(), ratio), striped = Render(bars[1].get(), ratio);
        QCOMPARE(striped.size(), plain.size());
        int differing = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x)
                differing += plain.pixel(x, y) != striped.pixel(x, y);
        QCOMPARE(differing, 0);
        for (auto& bar : bars)
            if (pressed)
                QTest::mouseRelease(bar.get(), Qt::LeftButton, {}, SliderCentre(bar.get()));
        bars[0].reset();
        bars[1].reset();
    }
};

QTEST_MAIN(ScrollBarsTest)
#include "test_scrollbars.moc"
