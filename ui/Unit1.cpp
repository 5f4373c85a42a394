// SPDX-License-Identifier: GPL-3.0-or-later
#include "Unit1.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtGlobal>
#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "Guard.h"
#include "ScrollBarStyle.h"

std::function<void()> TForm1::LayoutHook;
TForm1* Form1 = nullptr;

namespace {

// The layout is stored in pixels for 96 dpi with an 8-point font; on a screen of another logical
// density every position, size and the font are scaled alike, so the layout keeps its look.
constexpr double kDesignDpi = 96.0;

struct StoredRect {
    int left, top, width, height;
};

constexpr QPoint kPosition{192, 114};
constexpr QSize kOuterSize{870, 600};
constexpr StoredRect kDBGrid1{72, 152, 769, 137};
constexpr StoredRect kDBGrid2{72, 304, 537, 120};
constexpr StoredRect kDBGrid3{72, 432, 545, 120};
constexpr StoredRect kBitBtn1{288, 40, 75, 25};

QFont WindowFont(double scale) {
    // Where "MS Sans Serif" is missing the matcher falls back to the nearest sans-serif face.
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // The stored height is 11 pixels (8 points at the design density); it is scaled as the
    // layout's pixels are, not from the points, which would round it a pixel short at 192 dpi.
    font.setPixelSize(qRound(11 * scale));
    return font;
}

QSize ExtentOf(std::initializer_list<const QWidget*> controls) {
    int right = 0, bottom = 0;
    for (const QWidget* control : controls) {
        right = std::max(right, control->x() + control->width());
        bottom = std::max(bottom, control->y() + control->height());
    }
    return {right, bottom};
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    if (LayoutHook)
        LayoutHook();

    const double scale = logicalDpiY() / kDesignDpi;
    auto scaled = [scale](int pixels) { return qRound(pixels * scale); };
    auto place = [&](QWidget* control, const StoredRect& r) {
        control->setGeometry(scaled(r.left), scaled(r.top), scaled(r.width), scaled(r.height));
    };

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setFont(WindowFont(scale));

    // Auto-scroll: the controls sit on a widget as large as their extent inside a scroll area
    // that fills the window, so a small window shows scroll bars and nothing moves or stretches.
    scroller_ = new QScrollArea(this);
    scroller_->setObjectName(QStringLiteral("Form1ScrollArea"));
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setFocusPolicy(Qt::NoFocus);
    scroller_->setWidgetResizable(false);
    scroller_->setBackgroundRole(QPalette::Window);
    scroller_->viewport()->setBackgroundRole(QPalette::Window);
    // Painted as the grids' bars are: a bar the window's width long would hand its lines to
    // Qt's painting threads.
    TStripedScrollBarStyle::Apply(
        {scroller_->horizontalScrollBar(), scroller_->verticalScrollBar()}, scroller_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);  // the window may shrink to any size
    layout->addWidget(scroller_);
    client_ = new QWidget;
    client_->setObjectName(QStringLiteral("Form1Client"));

    DBGrid1 = new TDBGrid(client_);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    place(DBGrid1, kDBGrid1);

    // The engine's first start may take a moment: show the busy pointer meanwhile.
    TTable::BusyHook = [](bool busy) {
        if (busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    };

    // The tables, created closed; the button's click opens them.
    tables_ = std::make_unique<TSalesTables>();
    prodaja = &tables_->prodaja;
    prodajaIDProdaje = tables_->prodajaIDProdaje;
    prodajaDatum = tables_->prodajaDatum;
    prodajaKupac = tables_->prodajaKupac;
    prodajaRoba = tables_->prodajaRoba;
    kupci = &tables_->kupci;
    roba = &tables_->roba;
    kupciIDKupca = tables_->kupciIDKupca;
    kupciImeKupca = tables_->kupciImeKupca;
    robaIDRobe = tables_->robaIDRobe;
    robaImeRobe = tables_->robaImeRobe;
    prodajaProdajaKupac = tables_->prodajaProdajaKupac;
    DataSource1 = &tables_->DataSource1;
    DataSource2 = &tables_->DataSource2;
    DataSource3 = &tables_->DataSource3;

    DBGrid2 = new TDBGrid(client_);
    DBGrid2->setObjectName(QStringLiteral("DBGrid2"));
    place(DBGrid2, kDBGrid2);

    DBGrid3 = new TDBGrid(client_);
    DBGrid3->setObjectName(QStringLiteral("DBGrid3"));
    place(DBGrid3, kDBGrid3);

    for (const char* name : {"IDProdaje", "Datum", "Kupac"}) DBGrid1->AddColumn(name);
    DBGrid1->AddColumn("ProdajaKupac", 170);
    DBGrid1->AddColumn("Roba");
    DBGrid1->SetDataSource(DataSource1);
    DBGrid2->AddColumn("IDKupca");
    DBGrid2->AddColumn("ImeKupca");
    DBGrid2->SetDataSource(DataSource2);
    DBGrid3->AddColumn("IDRobe");
    DBGrid3->AddColumn("ImeRobe");
    DBGrid3->SetDataSource(DataSource3);

    BitBtn1 = new TBitBtn(QStringLiteral("BitBtn1"), client_);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    place(BitBtn1, kBitBtn1);
    connect(BitBtn1, &QPushButton::clicked, this,
            [this] { Guarded([this] { BitBtn1Click(BitBtn1); }); });

    client_->setFixedSize(ExtentOf({DBGrid1, DBGrid2, DBGrid3, BitBtn1}));
    scroller_->setWidget(client_);

    setTabOrder(DBGrid1, DBGrid2);
    setTabOrder(DBGrid2, DBGrid3);
    setTabOrder(DBGrid3, BitBtn1);

    move(scaled(kPosition.x()), scaled(kPosition.y()));
    // Until a frame is known the whole stored size is client area (no window manager, no frame).
    storedOuterSize_ = QSize(scaled(kOuterSize.width()), scaled(kOuterSize.height()));
    resize(storedOuterSize_);
}

TForm1::~TForm1() {
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::BitBtn1Click(QObject* Sender) {
    Q_UNUSED(Sender);
    // Opening the sales table opens the customers table too, for its lookup field.
    prodaja->Open();
    kupci->Open();
    roba->Open();
}

bool TForm1::event(QEvent* event) {
    return GuardedOr(false, [&] {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::WindowActivate:
                FitFrameToStoredSize();
                break;
            default:
                break;
        }
        if (event->type() == QEvent::Show && !shownOnce_) {
            shownOnce_ = true;
            KeepOnScreen();
        }
        return QWidget::event(event);
    });
}

// The stored size is the outer size, but a window manager draws its frame only after the window
// is mapped; once the frame's size is known the client area shrinks by it, once.
void TForm1::FitFrameToStoredSize() {
    if (frameFitted_ || !isVisible() || windowState() != Qt::WindowNoState)
        return;
    if (size() != storedOuterSize_)
        return;
    const QSize frame = frameGeometry().size() - size();
    if (frame.width() <= 0 && frame.height() <= 0)
        return;
    frameFitted_ = true;
    resize(storedOuterSize_ - frame);
    KeepOnScreen();  // the frame, too, must fit
}

// The stored place and size hold unless they reach past the screen's available area (a scaled
// desktop): the window then moves in, and shrinks only where it still does not fit; its own
// scroll bars reach the rest. Done when the window first shows, and again once its frame is known.
void TForm1::KeepOnScreen() {
    if (windowState() != Qt::WindowNoState)
        return;
    QScreen* on = screen();
    if (!on)
        return;
    const QRect area = on->availableGeometry();
    QRect outer = frameGeometry();
    const QSize frame = outer.size() - size();
    QSize client = size();
    if (outer.width() > area.width())
        client.setWidth(std::max(1, area.width() - frame.width()));
    if (outer.height() > area.height())
        client.setHeight(std::max(1, area.height() - frame.height()));
    if (client != size()) {
        resize(client);
        outer.setSize(client + frame);
        if (!frameFitted_)
            storedOuterSize_ = client + frame;  // a frame not known yet comes off this
    }
    QPoint at = outer.topLeft();
    if (outer.right() > area.right())
        at.setX(area.right() - outer.width() + 1);
    if (outer.bottom() > area.bottom())
        at.setY(area.bottom() - outer.height() + 1);
    at.setX(std::max(at.x(), area.left()));
    at.setY(std::max(at.y(), area.top()));
    if (at != outer.topLeft())
        move(at);
}
