// SPDX-License-Identifier: GPL-3.0-or-later
// The grid's cell editor.
#pragma once

#include <QLineEdit>
#include <functional>

class TDBGrid;

// For the grid and its editor, which keep every key: a Tab key goes to `keyPress` instead of
// moving the focus, and no key fires a shortcut. Returns whether `event` was handled so.
bool KeepsGridKeys(QEvent* event, const std::function<void(QKeyEvent*)>& keyPress);

// Whether a key's text is characters to type (no control characters), as the grid and its
// editor take them.
bool IsPrintable(const QString& text);

// The characters (Unicode code points) in `text`: a field's size counts these, where a QString
// counts UTF-16 units and a character beyond the first plane takes two.
int CharacterCount(const QString& text);

// The grid's cell editor: a line editor over the current cell that hands the grid's own keys
// back to the grid and lets through only the characters the field accepts.
class TInplaceEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit TInplaceEdit(TDBGrid* grid);
    // Whether the text was changed by the user and not yet written to the field.
    bool Modified() const { return modified_; }
    void SetModified(bool modified) { modified_ = modified; }
    // Drop-down editor: a button at the right end that opens the customer list.
    bool HasButton() const { return hasButton_; }
    void SetHasButton(bool hasButton);
    QRect ButtonRect() const;
    bool ButtonPressed() const { return buttonPressed_; }
    void SetButtonPressed(bool pressed);
    // The most characters that typing, pasting or dropping may leave in the text (0: no limit).
    // What goes beyond it is cut from the end of what was put in, never inside a character. A
    // text set by the grid is not checked against it.
    void SetCharacterLimit(int chars) { characterLimit_ = chars; }
    int CharacterLimit() const { return characterLimit_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool MayTakeText();
    TDBGrid* grid_;
    bool modified_ = false;
    bool hasButton_ = false;
    bool buttonPressed_ = false;
    int characterLimit_ = 0;
};
