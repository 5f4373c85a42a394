// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace {

MessageBoxHandler& InstalledHandler() {
    static MessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon ToQt(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Information:
            return QMessageBox::Information;
        case BoxIcon::Warning:
            return QMessageBox::Warning;
        case BoxIcon::Critical:
            return QMessageBox::Critical;
        case BoxIcon::Question:
            return QMessageBox::Question;
        case BoxIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButton ToQt(BoxButton button) {
    return button == BoxButton::Cancel ? QMessageBox::Cancel : QMessageBox::Ok;
}

// A box the user cannot lose: no minimise button, and a box minimised anyway (by the window
// manager's keys or menu) comes straight back, since every other window waits for it. It shows
// in the middle of `screen` (when one is set), whatever window it stands for.
class TMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;
    QPointer<QScreen> screenToCentreOn;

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

    void changeEvent(QEvent* e) override {
        QMessageBox::changeEvent(e);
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
    TMessageBox box(ToQt(request.icon), request.caption, request.text, QMessageBox::NoButton);
    box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    QWidget* owner = OwnerWindow();
    if (owner) {
        box.winId();
        if (owner->windowHandle())
            box.windowHandle()->setTransientParent(owner->windowHandle());
    }
    box.screenToCentreOn = owner ? owner->screen() : QGuiApplication::primaryScreen();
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
