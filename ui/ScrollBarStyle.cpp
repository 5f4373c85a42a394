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

TStripedScrollBarStyle::TStripedScrollBarStyle(QStyle* base) : QProxyStyle(base) {}

// Where the strips of `option`'s bar begin along its length, and where the last one ends. No
// strip ends within an arrow or the slider, or a few pixels from one: the raster engine draws a
// shape that crosses the edge of its image otherwise than one it draws whole, a level or two of
// its antialiased edge. So a slider longer than `longest` gets a strip as long.
std::vector<int> TStripedScrollBarStyle::Cuts(const QStyleOptionComplex* option,
                                              const QWidget* widget, int longest) const {
    constexpr int kClear = 3;
    const bool horizontal = option->state & State_Horizontal;
    auto from = [&](const QRect& r) { return horizontal ? r.left() : r.top(); };
    auto to = [&](const QRect& r) { return horizontal ? r.right() + 1 : r.bottom() + 1; };
    std::vector<std::pair<int, int>> whole;  // spans no cut may fall inside
    for (SubControl part : {SC_ScrollBarSubLine, SC_ScrollBarAddLine, SC_ScrollBarSlider}) {
        const QRect r = subControlRect(CC_ScrollBar, option, part, widget);
        if (r.isValid())
            whole.emplace_back(from(r) - kClear, to(r) + kClear);
    }
    auto clear = [&](int at) {
        return std::none_of(whole.begin(), whole.end(),
                            [at](auto span) { return at > span.first && at < span.second; });
    };
    const int first = from(option->rect), last = to(option->rect);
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

void TStripedScrollBarStyle::drawComplexControl(ComplexControl control,
                                                const QStyleOptionComplex* option,
                                                QPainter* painter, const QWidget* widget) const {
    // The device the engine paints on: a widget being grabbed hands its painter to an image.
    QPaintEngine* engine = painter->paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const qreal ratio = device ? device->devicePixelRatio() : 1.0;
    const bool direct = control != CC_ScrollBar || !device || ratio != std::floor(ratio) ||
                        engine->type() != QPaintEngine::Raster ||
                        painter->transform().type() > QTransform::TxTranslate ||
                        painter->opacity() != 1.0 ||
                        painter->compositionMode() != QPainter::CompositionMode_SourceOver;
    if (direct) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const bool horizontal = option->state & State_Horizontal;
    const QRect bar = option->rect;
    // At a larger ratio the style's lines are wider and fill more spans a row: shorter strips.
    const int longest = std::max(8, static_cast<int>(kStripLength / (ratio * ratio)));
    const std::vector<int> cuts = Cuts(option, widget, longest);
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int length = cuts[i + 1] - cuts[i];
        const QRect strip = horizontal ? QRect(cuts[i], bar.top(), length, bar.height())
                                       : QRect(bar.left(), cuts[i], bar.width(), length);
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
