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
#include <utility>
#include <vector>

namespace {

// The arrows and the slider along a bar, each with a few pixels' clearance: no strip ends within
// one, for the raster engine draws a shape that crosses the edge of its image otherwise than one
// it draws whole (a level or two of its antialiased edge, or of a scaled arrow image).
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

// Where the strips of a bar from `first` to `last` begin, and where the last one ends: at most
// `longest` apart but where a part would be cut, so a slider longer than that gets a strip as
// long.
std::vector<int> Cuts(const std::vector<Part>& parts, int first, int last, int longest) {
    auto clear = [&](int at) {
        return std::none_of(parts.begin(), parts.end(),
                            [at](const Part& p) { return at > p.begin && at < p.end; });
    };
    std::vector<int> cuts{first};
    while (last - cuts.back() > longest) {
        int at = cuts.back() + longest;
        while (at > cuts.back() && !clear(at)) --at;
        if (at == cuts.back())
            for (at = cuts.back() + longest; at < last && !clear(at);) ++at;
        if (at >= last)
            break;
        cuts.push_back(at);
    }
    cuts.push_back(last);
    return cuts;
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
    const bool direct = control != CC_ScrollBar || !slider || !device ||
                        ratio != std::floor(ratio) || engine->type() != QPaintEngine::Raster ||
                        painter->transform().type() > QTransform::TxTranslate ||
                        painter->opacity() != 1.0 ||
                        painter->compositionMode() != QPainter::CompositionMode_SourceOver;
    if (direct) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const bool horizontal = option->state & State_Horizontal;
    const QRect bar = option->rect;
    const std::vector<Part> parts = PartsOf(this, option, widget);
    // At a larger ratio the style's lines are wider and fill more spans a row: shorter strips.
    const int longest = std::max(8, static_cast<int>(kStripLength / (ratio * ratio)));
    const std::vector<int> cuts = horizontal ? Cuts(parts, bar.left(), bar.right() + 1, longest)
                                             : Cuts(parts, bar.top(), bar.bottom() + 1, longest);
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int length = cuts[i + 1] - cuts[i];
        const QRect strip = horizontal ? QRect(cuts[i], bar.top(), length, bar.height())
                                       : QRect(bar.left(), cuts[i], bar.width(), length);
        // A strip draws the groove and only the parts that lie in it.
        QStyleOptionSlider own = *slider;
        for (const Part& part : parts)
            if (part.end <= cuts[i] || part.begin >= cuts[i + 1])
                own.subControls &= ~part.control;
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
            if (length <= longest) {
                QProxyStyle::drawComplexControl(control, &own, &p, widget);
            } else {
                // A slider longer than a strip is drawn whole once for each piece of its strip,
                // clipped to the piece: the painter's clip drops what lies outside it before the
                // engine fills (a line then fills a piece's spans, not the slider's); the
                // engine's own clip holds whatever clip the style sets on the painter.
                QPaintEngine* imageEngine = p.paintEngine();
                for (int from = 0; from < length; from += longest) {
                    const int n = std::min(longest, length - from);
                    const QRect piece = horizontal ? QRect(from, 0, n, strip.height())
                                                   : QRect(0, from, strip.width(), n);
                    imageEngine->setSystemClip(
                        QRegion(QRect(piece.topLeft() * ratio, piece.size() * ratio)));
                    p.setClipRect(piece.translated(strip.topLeft()));
                    QProxyStyle::drawComplexControl(control, &own, &p, widget);
                }
                imageEngine->setSystemClip(QRegion());
            }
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
