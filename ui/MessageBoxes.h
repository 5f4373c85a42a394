// SPDX-License-Identifier: GPL-3.0-or-later
// The one way the program shows a modal message box, so tests can see and answer every box.
//
// The program shows real QMessageBoxes; a test installs a handler instead that records each
// request and returns an answer. GUI thread only.
#pragma once

#include <QString>
#include <functional>
#include <vector>

enum class BoxIcon { None, Information, Warning, Critical, Question };

enum class BoxButton { Ok, Cancel };

// What one box shows. Every box is application-modal and centred on the screen that the
// window it stands for (the active one) is on.
struct BoxRequest {
    QString caption;
    QString text;  // plain text; line breaks are kept
    BoxIcon icon = BoxIcon::None;
    std::vector<BoxButton> buttons{BoxButton::Ok};  // left to right
    BoxButton defaultButton = BoxButton::Ok;
};

// Shows `request` and returns the button the user chose. Escape or closing the box answers
// Cancel when the box has one, otherwise the box's only button. While the box is up the
// program's other windows take no input; afterwards the previously active window and its focus
// are restored.
BoxButton ShowMessageBox(const BoxRequest& request);

using MessageBoxHandler = std::function<BoxButton(const BoxRequest&)>;

// Routes every later ShowMessageBox to `handler` instead of a real box; an empty handler
// restores the real box. Returns the handler that was installed before (empty for the real box).
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
