// SPDX-License-Identifier: GPL-3.0-or-later
// Scroll bars painted by the application's style, a few rows (or columns) of pixels at a time.
#pragma once

#include <QProxyStyle>
#include <initializer_list>

class QScrollBar;

// Qt's raster engine hands every fill of more than 96 spans (rows of pixels, or a pixel each
// along a line) to its thread pool, split over all its threads, and waits for them: a scroll bar
// is a dozen such fills, and the wake-ups cost several times the fills. This style has the style
// it was made from paint a bar into an image a strip of a few pixels at a time, clipped to the
// strip so that no fill reaches beyond it, and draws the image in place a strip at a time: the
// same pixels, but for a level or two of rounding at a corner pixel where translucent lines
// cross with nothing opaque beneath. Where more could differ (a painter that is scaled, not on
// the raster engine, translucent, or at a fractional pixel ratio) it paints the bar directly;
// at a fractional ratio it leaves the frame's line the device pixel it shares with the bar's
// outer edge (below a horizontal bar, beside a vertical one).
class TStripedScrollBarStyle : public QProxyStyle {
public:
    // The longest strip at a pixel ratio of 1, along the bar; at a ratio r, kStripLength / (r * r)
    // (logical pixels).
    static constexpr int kStripLength = 64;

    // `base` is owned by the new style.
    explicit TStripedScrollBarStyle(QStyle* base);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override;

    // Gives `bars` one style of this kind made from the application's style, owned by `owner`,
    // which must outlive the bars' use of it (their parent, which deletes its children in the
    // order they were made). Does nothing where the application's style cannot be made again
    // by its name.
    static void Apply(std::initializer_list<QScrollBar*> bars, QObject* owner);
};
