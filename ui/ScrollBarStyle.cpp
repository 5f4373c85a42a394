// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The arrows and the slider along a bar, each with a few pixels' clearance for the lines the
// style draws about them: a strip of the bar draws only those that reach into it.
struct Part {
    QStyle::SubControl control;
    int begin, end;
};

std::vector<Part> PartsOf(const QStyle* style, const QStyleOptionComplex* option,
                          const QWidget* widget) {
    constexpr int kClear = 3;
    const bool horizontal = option->state & QStyle::State_Horizontal;
    std::vector<Part> parts;
    for (QStyle::SubControl control :
         {QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSlider}) {
        const QRect r = style->subControlRect(QStyle::CC_ScrollBar, option, control, widget);
        if (r.isValid())
            parts.push_back({control, (horizontal ? r.left() : r.top()) - kClear,
                             (horizontal ? r.right() : r.bottom()) + 1 + kClear});
    }
    return parts;
}

// Where a bar painted directly may paint. At a fractional pixel ratio the bar's outer edge,
// against its scroll area's frame (below a horizontal bar, beside a vertical one), may end inside
// a device pixel that the frame's line takes too; the bar, painted after the frame, would hide
// the line there. On that side the bar then keeps to the pixels wholly its own; elsewhere the
// style paints as it likes. None when there is nothing to keep clear.
std::optional<QRectF> OwnPixels(const QStyleOptionSlider& option, const QPainter& painter) {
    const QTransform toDevice = painter.deviceTransform();
    bool invertible = false;
    const QTransform toLogical = toDevice.inverted(&invertible);
    if (option.rect.isEmpty() || toDevice.type() > QTransform::TxScale || !invertible)
        return std::nullopt;
    constexpr double kNear = 1e-6;  // a device edge computed as 633.9999999 is 634
    constexpr int kFar = 1 << 16;
    QRectF device = toDevice.mapRect(QRectF(option.rect).adjusted(-kFar, -kFar, kFar, kFar));
    const QRectF edges = toDevice.mapRect(QRectF(option.rect));
    double edge = 0, whole = 0;
    if (option.orientation == Qt::Horizontal) {
        edge = edges.bottom();
        whole = std::floor(edge + kNear);
        device.setBottom(whole);
    } else if (option.direction == Qt::RightToLeft) {
        edge = edges.left();
        whole = std::ceil(edge - kNear);
        device.setLeft(whole);
    } else {
        edge = edges.right();
        whole = std::floor(edge + kNear);
        device.setRight(whole);
    }
    if (std::abs(edge - whole) < kNear)
        return std::nullopt;
    return toLogical.mapRect(device);
}

}  // namespace

TStripedScrollBarStyle::TStripedScrollBarStyle(QStyle* base) : QProxyStyle(base) {}

void TStripedScrollBarStyle::drawComplexControl(ComplexControl control,
                                                const QStyleOptionComplex* option,
                                                QPainter* painter, const QWidget* widget) const {
    // The device the engine paints on: a widget being grabbed hands its painter to an image.
    QPaintEngine* engine = painter->paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const qreal ratio = device ? device->devicePixelRatio() : 1.0;
    const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
    const bool direct = control != CC_ScrollBar || !slider || !device || option->rect.isEmpty() ||
                        ratio != std::floor(ratio) || engine->type() != QPaintEngine::Raster ||
                        painter->transform().type() > QTransform::TxTranslate ||
                        painter->opacity() != 1.0 ||
                        painter->compositionMode() != QPainter::CompositionMode_SourceOver;
    if (direct) {
        const std::optional<QRectF> own =
            control == CC_ScrollBar && slider ? OwnPixels(*slider, *painter) : std::nullopt;
        if (!own) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        painter->save();
        painter->setClipRect(*own, Qt::IntersectClip);
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        painter->restore();
        return;
    }
    const bool horizontal = option->state & State_Horizontal;
    const QRect bar = option->rect;
    const std::vector<Part> parts = PartsOf(this, option, widget);
    // At a larger ratio the style's lines are wider and fill more spans a row: shorter strips.
    const int longest = std::max(8, static_cast<int>(kStripLength / (ratio * ratio)));
    const int length = horizontal ? bar.width() : bar.height();
    QImage image(bar.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    if (image.isNull()) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // Cleared, and drawn in place, without a fill or a blit of more rows than a strip has.
    std::memset(image.bits(), 0, static_cast<size_t>(image.sizeInBytes()));
    {
        QPainter p(&image);
        p.setRenderHints(painter->renderHints());
        p.setFont(painter->font());
        p.setPen(painter->pen());
        p.setBrush(painter->brush());
        p.setLayoutDirection(painter->layoutDirection());
        p.translate(-bar.topLeft());
        QPaintEngine* imageEngine = p.paintEngine();
        for (int from = 0; from < length; from += longest) {
            const int n = std::min(longest, length - from);
            const QRect piece =
                horizontal ? QRect(from, 0, n, bar.height()) : QRect(0, from, bar.width(), n);
            const int begin = (horizontal ? bar.left() : bar.top()) + from;
            QStyleOptionSlider own = *slider;
            for (const Part& part : parts)
                if (part.end <= begin || part.begin >= begin + n)
                    own.subControls &= ~part.control;
            // Clipped twice: the painter's clip drops what lies outside the strip before the
            // engine fills (a line the length of the bar fills a strip's spans), the engine's
            // own holds whatever clip the style sets on the painter.
            imageEngine->setSystemClip(
                QRegion(QRect(piece.topLeft() * ratio, piece.size() * ratio)));
            p.setClipRect(piece.translated(bar.topLeft()));
            QProxyStyle::drawComplexControl(control, &own, &p, widget);
        }
        imageEngine->setSystemClip(QRegion());
    }
    if (horizontal) {
        painter->drawImage(bar.topLeft(), image);
        return;
    }
    for (int from = 0; from < length; from += longest) {
        const int n = std::min(longest, length - from);
        painter->drawImage(
            QRect(bar.left(), bar.top() + from, bar.width(), n), image,
            QRect(0, static_cast<int>(from * ratio), image.width(), static_cast<int>(n * ratio)));
    }
}

void TStripedScrollBarStyle::Apply(std::initializer_list<QScrollBar*> bars, QObject* owner) {
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    if (!base)
        return;
    auto* style = new TStripedScrollBarStyle(base);
    style->setParent(owner);
    for (QScrollBar* bar : bars) bar->setStyle(style);
}
