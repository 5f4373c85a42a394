// SPDX-License-Identifier: GPL-3.0-or-later
// The drop-down list of a lookup column: the rows of the lookup table by their result field,
// shown below the cell editor; picking one sets the grid row's key field. The list works on the
// lookup table itself, so every move of its highlight moves that table's current row.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "DataSource.h"
#include "engine/Engine.h"

class QKeyEvent;
class QMouseEvent;
class QScrollBar;
class TDBGrid;
class TField;
class TPickList;

// The list's window: paints the lookup table's rows its link holds.
class TPopupDataList : public QWidget {
    Q_OBJECT

public:
    explicit TPopupDataList(TPickList* owner);
    TPickList* Owner() const { return owner_; }
    QScrollBar* ScrollBar() const { return scrollBar_; }
    int RowHeight() const;
    // The row (0-based among those shown) at `y`, clamped to the rows shown; -1 when none.
    int RowAt(int y) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    friend class TPickList;
    TPickList* owner_;
    QScrollBar* scrollBar_;
};

class TPickList : public QObject {
    Q_OBJECT

public:
    explicit TPickList(TDBGrid* grid);
    ~TPickList() override;

    static constexpr int kRows = 7;
    static constexpr int kMaxSearch = 32;
    static constexpr qint64 kSearchPauseMs = 2000;
    // The clock incremental search measures pauses on, in milliseconds; one for every list.
    static std::function<qint64()> Clock;

    // Whether the editor on the grid's current cell is a drop-down editor (with a button).
    bool WantsButton() const;
    bool IsOpen() const { return open_; }
    // Opens the list on the grid row's key. Throws when settling the lookup table's pending row
    // fails; the list then stays closed.
    void Open();
    // Closes the list; with `accept`, writes the chosen key into the grid's row.
    void Close(bool accept);
    // Keys while open; returns whether the list took the key.
    bool HandleKey(QKeyEvent* event);

    // The mouse on the editor's button, and a press on it dragged on.
    void ButtonPressed(QMouseEvent* event);
    bool Tracking() const { return buttonTracking_ || listTracking_; }
    void TrackMove(QPoint global);
    void TrackRelease(QPoint global);

    // For tests and assistive technology.
    TPopupDataList* ListWidget() const { return list_; }
    int HighlightedRow() const;  // among the rows shown, -1 when none
    int ShownRows() const;
    QString RowText(int row) const;
    const std::string& SearchText() const { return search_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TPopupDataList;
    class Link;

    TField* LookupField() const;
    TTable* LookupTable() const;
    TField* ListKeyField() const;
    TField* ListResultField() const;
    void Highlight();  // the lookup table's current row becomes the highlight and the key
    void Move(int rows);
    void Search(const QString& text);
    void Place();
    void UpdateScrollBar();
    void PressAt(QPoint local);
    void DragTo(QPoint local);
    void ReleaseAt(QPoint local);
    void AutoScroll();
    void OnScrollAction(int action);

    TDBGrid* grid_;
    TDataSource source_{"PickListSource"};
    std::unique_ptr<Link> link_;
    TPopupDataList* list_;  // a top-level window of its own, deleted with the list
    bool open_ = false;
    engine::Value keyValue_;
    std::optional<engine::Value> highlightKey_;
    std::string search_;
    static qint64 lastSearchKey_;

    bool buttonTracking_ = false;  // the editor's button is held
    bool enteredList_ = false;     // ... and the pointer has entered the list since
    bool listTracking_ = false;    // the button was pressed in the list
    QTimer scrollTimer_;
    int scrollDirection_ = 0;
};
