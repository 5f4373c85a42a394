// SPDX-License-Identifier: GPL-3.0-or-later
// The data grid: shows a table's rows under a title row, keeps its current cell on the table's
// current row, and edits the table through a cell editor. It holds no copy of the table: it
// paints the rows its data link holds and asks for as many as it shows.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QHash>
#include <QPointer>
#include <QStaticText>
#include <memory>
#include <string>
#include <vector>

#include "DataSource.h"
#include "InplaceEdit.h"

class QFontMetrics;
class QPainter;
class TField;
class TDBGrid;
class TPickList;

class TDBGrid : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit TDBGrid(QWidget* parent);
    ~TDBGrid() override;

    // A stored column: the field it shows, and its width in pixels (-1: the default width).
    void AddColumn(const std::string& fieldName, int width = -1);
    int ColumnCount() const { return static_cast<int>(columns_.size()); }
    // The column shown at place `index` (0-based, after the user moved columns).
    std::string ColumnFieldName(int index) const;
    int ColumnWidth(int index) const;
    // The field of column `index`, or null when the data source has no such field.
    TField* ColumnField(int index) const;

    TDataSource* DataSource() const;
    TDataLink* DataLink() const { return link_.get(); }
    void SetDataSource(TDataSource* source);

    // The current column (0-based) and the current row among the rows shown.
    int SelectedIndex() const { return col_; }
    int CurrentRow() const;
    // Rows the grid has room for below its title row.
    int VisibleRowCount() const;
    bool EditorMode() const;
    TInplaceEdit* InplaceEditor() const { return editor_; }
    TPickList* PickList() const { return pickList_.get(); }
    // Geometry, in viewport coordinates: the title cell of column `index` (row -1) or a data cell.
    QRect CellRect(int index, int row) const;
    int RowHeight() const { return rowHeight_; }
    int IndicatorWidth() const { return Scaled(kIndicatorWidth); }
    // Each grid's rows are painted as text of fields; the accessibility interface reads them too.
    QString CellText(int index, int row) const;
    QString TitleText(int index) const;

    // The colours of the lines between cells and of those between titles (and in the indicator
    // column): each stands out from what it is drawn on, on light, dark and high-contrast
    // palettes alike.
    QColor LineColor() const;
    QColor TitleLineColor() const;
    // Whether the grid shows its table as one that cannot be changed (open, but read-only), its
    // cells and its cell editor then on ReadOnlyBaseColor() instead of the palette's Base.
    bool ShowsReadOnly() const;
    QColor ReadOnlyBaseColor() const;

    static constexpr int kIndicatorWidth = 11;  // at 96 dpi, as every fixed size of the grid

    // `designPixels` at 96 dpi, in pixels of this grid's logical density: on a screen whose
    // text is larger the grid's fixed sizes grow with its font.
    int Scaled(int designPixels) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void changeEvent(QEvent* event) override;

private:
    friend class TInplaceEdit;
    friend class TPickList;
    class Link;

    struct Column {
        std::string fieldName;
        int storedWidth = -1;
        int width = 0;
        // The title's advance in the font and density it was measured at: the grid lays itself
        // out again at every resize and every change of table.
        int titleAdvance = -1;
        QString titleMeasuredIn;
    };

    // Keys, shared by the grid and its cell editor. Returns whether the key was the grid's.
    bool HandleKey(QKeyEvent* event, bool fromEditor);
    bool TabKey(QKeyEvent* event);
    bool RowKey(QKeyEvent* event);
    bool ColumnKey(QKeyEvent* event, bool fromEditor);
    bool EditKey(QKeyEvent* event, bool fromEditor);
    void HandleKeyClosed(QKeyEvent* event);
    void HandleMouse(QMouseEvent* event, bool doubleClick);
    // A click on the open editor that belongs to the cell beneath it.
    void ClickFromEditor(QMouseEvent* event, bool doubleClick);

    // Moving.
    void NextRow();
    void PriorRow();
    void MoveRows(int n);
    void SetColumn(int col);
    void Tab(bool forward);

    // Editing.
    bool CanEditCell() const;
    bool CanEditModify();  // automatic edit; true when the cell may now be changed
    bool CanInsert() const;
    bool UntouchedNewRow() const;
    void ShowEditor(bool selectAll);
    void HideEditor();
    // Editor text and place from the current cell; `sameRow`: the current row read again, whose
    // new text keeps the caret and selection the user left.
    void UpdateEditor(bool sameRow = false);
    void WriteEditor();  // writes unwritten editor text into its field
    void TypeCharacter(const QString& text);
    void DeleteRecord();
    void LeaveGrid();
    bool HasFocusWithin() const;

    // Showing.
    void LayoutChanged();
    void UpdateScrollBars();
    void UpdateVerticalBarEnabled();
    void EnsureColumnVisible();
    int ColumnLeft(int index) const;  // in content coordinates, after the indicator
    int TotalColumnsWidth() const;
    int TitleHeight() const { return rowHeight_ + 1; }
    int ColumnAt(int x) const;  // -1 for the indicator, -2 past the last column
    int RowAt(int y) const;     // -1 for the title row, -2 below the rows
    int DefaultColumnWidth(Column& column, const QFontMetrics& fm, const QString& fontKey) const;
    // Each draws the texts of the cells that meet `dirty` only, the rest being clipped away.
    void PaintTitles(QPainter& p, const QPen& line, int rows, const QRect& dirty);
    void PaintRows(QPainter& p, const QPen& line, int rows, const QRect& dirty);
    void PaintIndicator(QPainter& p, const QPen& line, int rows);
    // One line of text in `r`, left or right and vertically centred, cut at the cell's edge.
    void DrawCellText(QPainter& p, const QRect& r, Qt::Alignment align, const QString& text);
    void OnDataChange(bool sameRow = false);
    void OnVerticalAction(int action);
    void OnVerticalReleased();
    void OnHorizontalAction(int action);
    void OnFocusChanged(QWidget* old, QWidget* now);

    std::unique_ptr<TDataLink> link_;  // a Link
    std::vector<Column> columns_;
    TInplaceEdit* editor_;
    std::unique_ptr<TPickList> pickList_;
    // Laid-out texts of the cells lately painted: laying text out costs more than drawing it, and
    // a move repaints mostly the same texts. Emptied when the font changes or it grows large.
    QHash<QString, QStaticText> textCache_;
    qreal textCacheRatio_ = 0;  // the device pixel ratio the texts were laid out for
    int col_ = 0;
    int rowHeight_ = 17;
    int hOffset_ = 0;
    bool closedEditorShown_ = false;

    // Mouse on titles: moving a column, or resizing one.
    enum class Drag { None, Resize, Move };
    Drag drag_ = Drag::None;
    int dragColumn_ = -1;
    int dragStartX_ = 0;
    int dragStartWidth_ = 0;
    bool dragMoved_ = false;
};
