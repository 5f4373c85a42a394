#include "MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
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

BoxButton ShowRealBox(const BoxRequest& request) {
    QPointer<QWidget> activeWindow = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();

    // No parent: the box is application-modal and Qt centres a parentless dialog on the screen.
    QMessageBox box(ToQt(request.icon), request.caption, request.text, QMessageBox::NoButton);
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
