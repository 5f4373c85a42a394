// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBoxes.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace {

MessageBoxHandler& InstalledHandler() {
    static MessageBoxHandler handler;
    return handler;
}

QStyle::StandardPixmap StandardIcon(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Information:
            return QStyle::SP_MessageBoxInformation;
        case BoxIcon::Warning:
            return QStyle::SP_MessageBoxWarning;
        case BoxIcon::Critical:
            return QStyle::SP_MessageBoxCritical;
        default:
            return QStyle::SP_MessageBoxQuestion;
    }
}

// The box's icon drawn with lines and text, as sharp at every scale: a blue disc with a question
// mark or an "i", an amber triangle with "!", a red disc with a cross.
QPixmap DrawnIcon(BoxIcon icon, int size, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size, size);
    const qreal margin = size / 16.0;
    const QRectF shape = box.adjusted(margin, margin, -margin, -margin);
    QColor fill("#2f6cb5"), mark(Qt::white);
    if (icon == BoxIcon::Warning) {
        fill = QColor("#f2b01e");
        mark = QColor("#2e2e2e");
        QPainterPath triangle;
        triangle.moveTo(shape.center().x(), shape.top());
        triangle.lineTo(shape.right(), shape.bottom());
        triangle.lineTo(shape.left(), shape.bottom());
        triangle.closeSubpath();
        p.setPen(QPen(fill.darker(130), size / 24.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(fill);
        p.drawPath(triangle);
    } else {
        if (icon == BoxIcon::Critical)
            fill = QColor("#d2332b");
        p.setPen(QPen(fill.darker(130), size / 24.0));
        p.setBrush(fill);
        p.drawEllipse(shape);
    }
    const QPointF c = shape.center();
    const qreal unit = shape.width() / 12;  // the marks are drawn on a grid of twelve
    p.setPen(QPen(mark, unit * 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(mark);
    switch (icon) {
        case BoxIcon::Critical:
            p.drawLine(c + QPointF(-2.6, -2.6) * unit, c + QPointF(2.6, 2.6) * unit);
            p.drawLine(c + QPointF(2.6, -2.6) * unit, c + QPointF(-2.6, 2.6) * unit);
            break;
        case BoxIcon::Warning:
            p.drawLine(c + QPointF(0, -1.6) * unit, c + QPointF(0, 2.2) * unit);
            p.setPen(Qt::NoPen);
            p.drawEllipse(c + QPointF(0, 4.3) * unit, unit * 1.0, unit * 1.0);
            break;
        case BoxIcon::Information:
            p.drawLine(c + QPointF(0, -0.6) * unit, c + QPointF(0, 3.6) * unit);
            p.setPen(Qt::NoPen);
            p.drawEllipse(c + QPointF(0, -3.4) * unit, unit * 1.1, unit * 1.1);
            break;
        default: {
            QFont font = QApplication::font();
            font.setBold(true);
            font.setPixelSize(qRound(shape.height() * 0.72));
            p.setFont(font);
            p.setPen(mark);
            p.drawText(shape, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    }
    return pixmap;
}

// The style's icon where it has one as large as the box shows it on its screen (an icon theme
// of scalable pictures), else the drawn one: the built-in icons are small bitmaps, blurred when
// scaled up on a screen of twice the density.
QPixmap IconFor(BoxIcon icon, const QWidget* box) {
    const int size = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
    const qreal ratio = box->devicePixelRatioF();
    const QSize devicePixels = QSize(size, size) * ratio;
    const QIcon themed = box->style()->standardIcon(StandardIcon(icon), nullptr, box);
    if (!themed.isNull() && themed.actualSize(devicePixels).width() >= devicePixels.width())
        return themed.pixmap(QSize(size, size), ratio);
    return DrawnIcon(icon, size, ratio);
}

QMessageBox::StandardButton ToQt(BoxButton button) {
    return button == BoxButton::Cancel ? QMessageBox::Cancel : QMessageBox::Ok;
}

// A box the user cannot lose: no minimise button, and a box minimised anyway (by the window
// manager's keys or menu) comes straight back, since every other window waits for it. It shows
// in the middle of `screen` (when one is set), whatever window it stands for, and its icon is
// drawn for the density of the screen it is on.
class TMessageBox : public QMessageBox {
public:
    TMessageBox(BoxIcon icon, const QString& caption, const QString& text)
        : QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::NoButton), icon_(icon) {}
    QPointer<QScreen> screenToCentreOn;

    // For the screen the box is on; again when it moves to another.
    void ShowIcon() {
        if (icon_ != BoxIcon::None)
            setIconPixmap(IconFor(icon_, this));
    }

protected:
    // Qt centres a dialog on the window it is transient for; this box belongs in the middle of
    // the screen. Its size is final only once it is shown, and it is not mapped yet.
    void showEvent(QShowEvent* e) override {
        QMessageBox::showEvent(e);
        if (!screenToCentreOn)
            return;
        const QRect area = screenToCentreOn->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }

    bool event(QEvent* e) override {
        const bool handled = QMessageBox::event(e);
        if (e->type() == QEvent::ScreenChangeInternal)
            ShowIcon();
        return handled;
    }

    void changeEvent(QEvent* e) override {
        QMessageBox::changeEvent(e);
        if (e->type() == QEvent::StyleChange)
            ShowIcon();
        if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
            QMetaObject::invokeMethod(
                this,
                [this] {
                    setWindowState(windowState() & ~Qt::WindowMinimized);
                    show();
                    raise();
                    activateWindow();
                },
                Qt::QueuedConnection);
    }

private:
    BoxIcon icon_;
};

// The window the box stands for: the active one, else the first visible top-level window.
QWidget* OwnerWindow() {
    if (QWidget* active = QApplication::activeWindow())
        return active->window();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->isMinimized())
            return w;
    return nullptr;
}

BoxButton ShowRealBox(const BoxRequest& request) {
    QPointer<QWidget> activeWindow = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();

    // No parent: the box is application-modal. It is still the owner's transient, so that the
    // window manager keeps it above that window and never lets it be hidden on its own, and it
    // shows on the owner's screen.
    TMessageBox box(request.icon, request.caption, request.text);
    box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    QWidget* owner = OwnerWindow();
    if (owner) {
        box.winId();
        if (owner->windowHandle())
            box.windowHandle()->setTransientParent(owner->windowHandle());
    }
    box.screenToCentreOn = owner ? owner->screen() : QGuiApplication::primaryScreen();
    box.ShowIcon();
    box.setTextFormat(Qt::PlainText);
    std::vector<BoxButton> buttons = request.buttons;
    if (buttons.empty())
        buttons.push_back(BoxButton::Ok);
    for (BoxButton button : buttons) box.addButton(ToQt(button));
    box.setDefaultButton(ToQt(request.defaultButton));
    const bool hasCancel =
        std::find(buttons.begin(), buttons.end(), BoxButton::Cancel) != buttons.end();
    if (!hasCancel)
        box.setEscapeButton(box.button(ToQt(buttons.front())));
    box.exec();

    BoxButton answer = hasCancel ? BoxButton::Cancel : buttons.front();
    for (BoxButton button : buttons) {
        if (box.clickedButton() == box.button(ToQt(button)))
            answer = button;
    }

    if (activeWindow)
        activeWindow->activateWindow();
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
    return answer;
}

}  // namespace

BoxButton ShowMessageBox(const BoxRequest& request) {
    // Copied so a handler that replaces itself while answering stays alive until it returns.
    if (MessageBoxHandler handler = InstalledHandler())
        return handler(request);
    return ShowRealBox(request);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    return std::exchange(InstalledHandler(), std::move(handler));
}
