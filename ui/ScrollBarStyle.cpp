#include "ScrollBarStyle.h"

#include <QApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

TStripedScrollBarStyle::TStripedScrollBarStyle(QStyle* base) : QProxyStyle(base) {}

void TStripedScrollBarStyle::drawComplexControl(ComplexControl control,
                                                const QStyleOptionComplex* option,
                                                QPainter* painter, const QWidget* widget) const {
    // The device the engine paints on: a widget being grabbed hands its painter to an image.
    QPaintEngine* engine = painter->paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const qreal ratio = device ? device->devicePixelRatio() : 1.0;
    const bool direct = control != CC_ScrollBar || (option->state & State_Horizontal) || !device ||
                        ratio != std::floor(ratio) || engine->type() != QPaintEngine::Raster ||
                        painter->transform().type() > QTransform::TxTranslate ||
                        painter->opacity() != 1.0 ||
                        painter->compositionMode() != QPainter::CompositionMode_SourceOver;
    if (direct) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const QRect bar = option->rect;
    // At a larger ratio the style's lines are wider and fill more spans a row: fewer rows.
    const int rows = std::max(1, static_cast<int>(kStripRows / (ratio * ratio)));
    for (int top = bar.top(); top <= bar.bottom(); top += rows) {
        const QRect strip(bar.left(), top, bar.width(), std::min(rows, bar.bottom() + 1 - top));
        QImage image(strip.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHints(painter->renderHints());
            p.setFont(painter->font());
            p.setPen(painter->pen());
            p.setBrush(painter->brush());
            p.setLayoutDirection(painter->layoutDirection());
            p.translate(-strip.topLeft());
            QProxyStyle::drawComplexControl(control, option, &p, widget);
        }
        painter->drawImage(strip.topLeft(), image);
    }
}

void TStripedScrollBarStyle::Apply(QScrollBar* bar, QObject* owner) {
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    if (!base)
        return;
    auto* style = new TStripedScrollBarStyle(base);
    style->setParent(owner);
    bar->setStyle(style);
}
