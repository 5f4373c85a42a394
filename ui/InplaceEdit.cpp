// SPDX-License-Identifier: GPL-3.0-or-later
#include "InplaceEdit.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QValidator>
#include <algorithm>

#include "DBGrid.h"
#include "Field.h"
#include "Guard.h"
#include "PickList.h"

bool IsPrintable(const QString& text) {
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    return true;
}

int CharacterCount(const QString& text) {
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count)
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
    return count;
}

namespace {

// The editor's limit in characters. The line edit's own limit counts UTF-16 units: it would cut
// a pasted character in two, and count one typed beyond the first plane as two. Text that
// arrives ends at the caret, so what is over the limit goes from just before the caret.
class TCharacterLimit : public QValidator {
public:
    explicit TCharacterLimit(TInplaceEdit* editor) : QValidator(editor), editor_(editor) {}

    State validate(QString& text, int& pos) const override {
        const int limit = editor_->CharacterLimit();
        int excess = limit > 0 ? CharacterCount(text) - limit : 0;
        if (excess <= 0)
            return Acceptable;
        int from = std::clamp(pos, 0, static_cast<int>(text.size()));
        const int to = from;
        for (; excess > 0 && from > 0; --excess)
            from -= from >= 2 && text[from - 1].isLowSurrogate() && text[from - 2].isHighSurrogate()
                        ? 2
                        : 1;
        text.remove(from, to - from);
        pos = from;
        while (excess-- > 0 && !text.isEmpty())
            text.chop(text.size() >= 2 && text.back().isLowSurrogate() &&
                              text[text.size() - 2].isHighSurrogate()
                          ? 2
                          : 1);
        pos = std::min(pos, static_cast<int>(text.size()));
        return Acceptable;
    }

private:
    TInplaceEdit* editor_;
};

}  // namespace

TInplaceEdit::TInplaceEdit(TDBGrid* grid) : QLineEdit(grid->viewport()), grid_(grid) {
    setFrame(false);
    setValidator(new TCharacterLimit(this));
    hide();
    // The text menu would change the text behind the row's back; a right click is the cell's.
    setContextMenuPolicy(Qt::PreventContextMenu);
    connect(this, &QLineEdit::textEdited, this, [this] { modified_ = true; });
}

// Text that arrives by the mouse (the primary selection, a drop) goes the way a paste goes: the
// row enters edit state first, and in a cell that cannot be changed it is dropped silently.
bool TInplaceEdit::MayTakeText() {
    return grid_->CanEditCell() && grid_->CanEditModify();
}

void TInplaceEdit::SetHasButton(bool hasButton) {
    hasButton_ = hasButton;
    setTextMargins(0, 0, hasButton ? style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0, 0);
    update();
}

void TInplaceEdit::SetButtonPressed(bool pressed) {
    buttonPressed_ = pressed;
    update(ButtonRect());  // only the button changes
}

QRect TInplaceEdit::ButtonRect() const {
    if (!hasButton_)
        return {};
    int w = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return QRect(width() - w, 0, w, height());
}

bool KeepsGridKeys(QEvent* e, const std::function<void(QKeyEvent*)>& keyPress) {
    // Tab belongs to the grid, never to focus changing.
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            keyPress(k);
            return true;
        }
    }
    if (e->type() == QEvent::ShortcutOverride) {
        e->accept();  // every key is the editor's or the grid's, never a shortcut's
        return true;
    }
    return false;
}

bool TInplaceEdit::event(QEvent* e) {
    return GuardedOr(true, [&] {
        if (KeepsGridKeys(e, [this](QKeyEvent* k) { keyPressEvent(k); }))
            return true;
        return QLineEdit::event(e);
    });
}

void TInplaceEdit::keyPressEvent(QKeyEvent* e) {
    Guarded([&] {
        if (grid_->pickList_ && grid_->pickList_->IsOpen() && grid_->pickList_->HandleKey(e))
            return;
        if (grid_->HandleKey(e, true))
            return;
        // Editing keys: they change the text only where the cell may be changed.
        bool changesText = IsPrintable(e->text()) || e->key() == Qt::Key_Backspace ||
                           e->key() == Qt::Key_Delete || e->matches(QKeySequence::Paste) ||
                           e->matches(QKeySequence::Cut) || e->matches(QKeySequence::Undo) ||
                           e->matches(QKeySequence::Redo) ||
                           e->matches(QKeySequence::DeleteEndOfLine) ||
                           e->matches(QKeySequence::DeleteStartOfWord) ||
                           e->matches(QKeySequence::DeleteEndOfWord) ||
                           e->matches(QKeySequence::DeleteCompleteLine);
        if (!changesText) {
            QLineEdit::keyPressEvent(e);
            return;
        }
        if (!grid_->CanEditCell()) {
            if (!grid_->link_->Active() && IsPrintable(e->text()))
                QApplication::beep();
            return;  // dropped silently in a cell that cannot be changed
        }
        if (IsPrintable(e->text())) {
            TField* field = grid_->ColumnField(grid_->col_);
            for (QChar c : e->text()) {
                if (field && !field->IsValidChar(c.unicode())) {
                    QApplication::beep();
                    return;
                }
            }
        }
        if (!grid_->CanEditModify())
            return;
        QLineEdit::keyPressEvent(e);
    });
}

void TInplaceEdit::inputMethodEvent(QInputMethodEvent* e) {
    Guarded([&] {
        if (!grid_->CanEditCell() || !grid_->CanEditModify())
            return;
        QLineEdit::inputMethodEvent(e);
    });
}

void TInplaceEdit::mousePressEvent(QMouseEvent* e) {
    Guarded([&] {
        if (hasButton_ && e->button() == Qt::LeftButton &&
            ButtonRect().contains(e->position().toPoint())) {
            if (grid_->pickList_)
                grid_->pickList_->ButtonPressed(e);
            return;
        }
        if (grid_->pickList_ && grid_->pickList_->IsOpen())
            grid_->pickList_->Close(false);
        if (e->button() == Qt::RightButton) {
            grid_->ClickFromEditor(e, false);
            return;
        }
        QLineEdit::mousePressEvent(e);
    });
}

void TInplaceEdit::mouseMoveEvent(QMouseEvent* e) {
    Guarded([&] {
        if (grid_->pickList_ && grid_->pickList_->Tracking()) {
            grid_->pickList_->TrackMove(mapToGlobal(e->position().toPoint()));
            return;
        }
        QLineEdit::mouseMoveEvent(e);
    });
}

void TInplaceEdit::mouseReleaseEvent(QMouseEvent* e) {
    Guarded([&] {
        if (grid_->pickList_ && grid_->pickList_->Tracking()) {
            grid_->pickList_->TrackRelease(mapToGlobal(e->position().toPoint()));
            return;
        }
        // The middle button pastes the primary selection.
        if (e->button() == Qt::MiddleButton && !MayTakeText())
            return;
        QLineEdit::mouseReleaseEvent(e);
        if (e->button() == Qt::MiddleButton)
            modified_ = true;
    });
}

void TInplaceEdit::mouseDoubleClickEvent(QMouseEvent* e) {
    Guarded([&] {
        // A double click in the customer cell does nothing beyond its press; elsewhere it selects
        // a word, as in any line editor.
        TField* field = grid_->ColumnField(grid_->col_);
        if (hasButton_ || (field && field->FieldKind() == TFieldKind::fkLookup) ||
            e->button() != Qt::LeftButton) {
            mousePressEvent(e);
            return;
        }
        QLineEdit::mouseDoubleClickEvent(e);
    });
}

// The wheel over the editor moves the grid's rows, as over the rest of the grid.
void TInplaceEdit::wheelEvent(QWheelEvent* e) {
    grid_->wheelEvent(e);
}

void TInplaceEdit::dragEnterEvent(QDragEnterEvent* e) {
    Guarded([&] {
        if (!grid_->CanEditCell()) {
            e->ignore();
            return;
        }
        QLineEdit::dragEnterEvent(e);
    });
}

void TInplaceEdit::dropEvent(QDropEvent* e) {
    Guarded([&] {
        if (!MayTakeText()) {
            e->ignore();
            return;
        }
        QLineEdit::dropEvent(e);
        modified_ = true;
    });
}

void TInplaceEdit::paintEvent(QPaintEvent* e) {
    // The line edit measures its whole text at every paint; where only the button is repainted
    // it would fill the background beneath it and nothing more (the text stops at its margin).
    const bool buttonOnly = hasButton_ && ButtonRect().contains(e->rect());
    if (!buttonOnly)
        QLineEdit::paintEvent(e);
    if (!hasButton_)
        return;
    QPainter p(this);
    if (buttonOnly)
        p.fillRect(ButtonRect(), palette().brush(QPalette::Base));
    QStyleOptionComboBox opt;
    opt.initFrom(this);
    opt.rect = ButtonRect();
    opt.subControls = QStyle::SC_ComboBoxArrow;
    opt.activeSubControls = buttonPressed_ ? QStyle::SC_ComboBoxArrow : QStyle::SC_None;
    opt.state |= buttonPressed_ ? QStyle::State_Sunken : QStyle::State_Raised;
    QStyleOptionButton button;
    button.initFrom(this);
    button.rect = ButtonRect();
    button.state =
        QStyle::State_Enabled | (buttonPressed_ ? QStyle::State_Sunken : QStyle::State_Raised);
    style()->drawControl(QStyle::CE_PushButtonBevel, &button, &p, this);
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = ButtonRect().adjusted(3, 3, -3, -3);
    if (buttonPressed_)
        arrow.rect.translate(1, 1);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &p, this);
}

void TInplaceEdit::focusOutEvent(QFocusEvent* e) {
    Guarded([&] {
        TPickList* list = grid_->pickList_.get();
        if (!list || !list->IsOpen() || e->reason() == Qt::PopupFocusReason)
            return;
        // A platform that activates the list's window when it is shown (the offscreen one does)
        // takes the focus from the editor: the list stays, and the editor's window is activated
        // again, which gives the focus back to the editor.
        if (e->reason() == Qt::ActiveWindowFocusReason &&
            QApplication::activeWindow() == list->ListWidget()) {
            window()->activateWindow();
            return;
        }
        list->Close(false);
    });
    QLineEdit::focusOutEvent(e);
}
