// Scroll bars painted by the application's style, a few rows (or columns) of pixels at a time.
#pragma once

#include <QProxyStyle>

class QScrollBar;

// Qt's raster engine hands every fill of more than 96 spans (rows of pixels, one or two per row
// for a line or an outline) to its thread pool, split over all its threads, and waits for them:
// a scroll bar is a dozen such fills, and the wake-ups cost several times the fills. This style
// paints a bar as the style it was made from does, but into images a few pixels long each, whose
// fills stay on the painting thread (a slider longer than that is drawn a piece at a time,
// clipped), and draws the images in place: the same pixels, but for a level or two of rounding
// at a corner pixel where translucent lines cross with nothing opaque beneath. Where more could differ (a painter that is scaled, not on the raster engine,
// translucent, or at a fractional pixel ratio) it paints the bar directly.
class TStripedScrollBarStyle : public QProxyStyle {
public:
    // The longest strip at a pixel ratio of 1, along the bar; at a ratio r, kStripLength / (r * r)
    // (logical pixels); a long slider gets a longer one, drawn in pieces of that length.
    static constexpr int kStripLength = 64;

    // `base` is owned by the new style.
    explicit TStripedScrollBarStyle(QStyle* base);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override;

    // Gives `bar` a style of this kind made from the application's style, owned by `owner`,
    // which must outlive the bar's use of it (the bar's parent, which deletes its children in
    // the order they were made). Does nothing where the application's style cannot be made
    // again by its name.
    static void Apply(QScrollBar* bar, QObject* owner);
};
