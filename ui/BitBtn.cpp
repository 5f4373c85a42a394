// SPDX-License-Identifier: GPL-3.0-or-later
#include "BitBtn.h"

#include <QKeyEvent>
#include <QMouseEvent>

TBitBtn::TBitBtn(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
}

void TBitBtn::keyPressEvent(QKeyEvent* e) {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers held = e->modifiers() & ~Qt::KeypadModifier;
    if (enter && held == Qt::NoModifier && !e->isAutoRepeat()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(e);
}

void TBitBtn::mousePressEvent(QMouseEvent* e) {
    // A click first takes the focus. When the grid that had it refuses to let it go (its text
    // does not convert), the error box has had the release, and a press handled now would leave
    // the button down for good: the click is ignored, as it is on a grid.
    if (e->spontaneous() && window()->focusWidget() != this) {
        e->accept();
        return;
    }
    QPushButton::mousePressEvent(e);
}
