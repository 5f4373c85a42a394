// The drop-down list of a lookup column: the rows of the lookup table by their result field,
// shown below the cell editor, picking the key for the grid's row.
#pragma once

#include <QPoint>

class QKeyEvent;
class QMouseEvent;
class TDBGrid;

class TPickList {
public:
    explicit TPickList(TDBGrid* grid) : grid_(grid) {}
    virtual ~TPickList() = default;

    // Whether the editor on the current cell is a drop-down editor (with a button).
    virtual bool WantsButton() const { return false; }
    virtual bool IsOpen() const { return false; }
    virtual void Open() {}
    // Closes the list, accepting the highlighted customer when `accept`.
    virtual void Close(bool /*accept*/) {}
    // Keys while open; returns whether the list took the key.
    virtual bool HandleKey(QKeyEvent*) { return false; }
    // The mouse on the editor's button, and a press on it dragged on.
    virtual void ButtonPressed(QMouseEvent*) {}
    virtual bool Tracking() const { return false; }
    virtual void TrackMove(QPoint /*global*/) {}
    virtual void TrackRelease(QPoint /*global*/) {}

protected:
    TDBGrid* grid_;
};
