// SPDX-License-Identifier: GPL-3.0-or-later
// The window's push button: clicked by the mouse, by Space, and by Enter while it has the focus.
#pragma once

#include <QPushButton>

class TBitBtn : public QPushButton {
    Q_OBJECT

public:
    TBitBtn(const QString& text, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};
