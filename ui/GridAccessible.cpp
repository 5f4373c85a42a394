// SPDX-License-Identifier: GPL-3.0-or-later
#include "GridAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLineEdit>
#include <QMap>
#include <QPointer>
#include <algorithm>

#include "DBGrid.h"
#include "PickList.h"

namespace {

// One cell of a grid, by its place: row -1 is the title row. Its text is read when asked, so a
// cell stays right however the rows shown change.
class GridCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    GridCell(TDBGrid* grid, int row, int column) : grid_(grid), row_(row), column_(column) {}

    // A cell is valid as long as its grid lives. The row is not looked at here, so a cell whose
    // row is no longer shown still reports itself valid.
    bool isValid() const override { return !grid_.isNull(); }
    // No QObject stands behind a cell, so Qt cannot find it by object. GridTable::Cell registers
    // it by hand instead, and the table's destructor deletes it by id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        // Asks Qt for the grid's interface, which Factory creates on the first request. For a
        // destroyed grid the pointer is null and so is the result.
        return QAccessible::queryAccessibleInterface(grid_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text t) const override {
        // Name and Value give the same text, so a reader that asks for either hears the cell's
        // content. Other kinds of text are empty.
        if (!grid_ || (t != QAccessible::Name && t != QAccessible::Value))
            return {};
        if (row_ < 0)
            return grid_->TitleText(column_);
        // The cell being edited reads as the editor's text.
        if (IsCurrent() && grid_->EditorMode())
            return grid_->InplaceEditor()->text();
        return grid_->CellText(column_, row_);
    }

    QRect rect() const override {
        if (!grid_)
            return {};
        QRect r = grid_->CellRect(column_, row_);
        // CellRect answers in viewport coordinates, so the viewport does the mapping to the
        // screen, not the grid around it.
        return QRect(grid_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::Role role() const override {
        return row_ < 0 ? QAccessible::ColumnHeader : QAccessible::Cell;
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!grid_)
            return s;
        s.selectable = row_ >= 0;
        // Selected means the current cell, with or without keyboard focus; focused below also
        // needs the grid to have the focus. Title cells are neither, since IsCurrent refuses row
        // -1.
        s.selected = IsCurrent();
        s.focusable = row_ >= 0;
        s.focused = IsCurrent() && grid_->hasFocus();
        // Title and data cells alike are announced as read-only. The cell offers no editing
        // interface, and setText ignores what it is given.
        s.readOnly = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        // Qt reaches the table side of a cell through this cast: tableCellInterface(), which
        // GridTable::indexOfChild relies on, calls it.
        return t == QAccessible::TableCellInterface
                   ? static_cast<QAccessibleTableCellInterface*>(this)
                   : nullptr;
    }

    bool isSelected() const override { return IsCurrent(); }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    bool IsCurrent() const {
        // Order matters: the grid pointer is tested before it is used, and the link's Active()
        // before the row is compared, so the blank row of a closed table is never the current one.
        return grid_ && row_ >= 0 && grid_->DataLink()->Active() && row_ == grid_->CurrentRow() &&
               column_ == grid_->SelectedIndex();
    }
    // Clears itself when the grid is destroyed, so a cell still held elsewhere turns invalid
    // instead of reaching a dead widget.
    QPointer<TDBGrid> grid_;
    int row_, column_;
};

// The grid as a table of the rows it shows below its title row.
class GridTable : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit GridTable(QWidget* w) : QAccessibleWidget(w, QAccessible::Table) {}
    ~GridTable() override {
        // Registering a cell handed its ownership to Qt's accessibility cache. Deleting by id both
        // removes it there and frees it; a plain delete would leave the id behind.
        for (QAccessible::Id id : std::as_const(cells_)) QAccessible::deleteAccessibleInterface(id);
    }

    TDBGrid* Grid() const { return static_cast<TDBGrid*>(widget()); }

    // Hands out one cell object for each place, made on first request and kept in cells_, so a
    // client asking twice gets the same object and id. The bounds are checked before the cache, so
    // a cell made when more rows were shown is kept but not returned until its row exists again.
    QAccessibleInterface* Cell(int row, int column) const {
        if (column < 0 || column >= columnCount() || row < -1 || row >= rowCount())
            return nullptr;
        // The +1 brings the title row to 0. Row 2, column 3 gives 3 * 4096 + 3 = 12291. The fixed
        // factor, unlike the column count, keeps old keys right when columns are added; keys are
        // distinct as long as there are at most 4096 columns.
        int key = (row + 1) * 4096 + column;
        auto it = cells_.constFind(key);
        if (it != cells_.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto* cell = new GridCell(Grid(), row, column);
        cells_.insert(key, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return Grid()->objectName();
        return QAccessibleWidget::text(t);
    }

    // The titles count as a row of children: 5 rows of 4 columns make 24.
    int childCount() const override { return (rowCount() + 1) * columnCount(); }
    QAccessibleInterface* child(int index) const override {
        int columns = columnCount();
        if (columns == 0 || index < 0)
            return nullptr;
        // Children run row by row, titles first. With 4 columns, index 9 is row 9 / 4 - 1 = 1,
        // column 9 % 4 = 1. The test for zero columns above keeps this from dividing by zero.
        return Cell(index / columns - 1, index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        // The inverse of child(): with 4 columns, row 1, column 1 gives 2 * 4 + 1 = 9. The
        // const_cast is needed because tableCellInterface() is not a const method.
        // NotifyGridChanged uses the same formula, so the three must change together.
        if (auto* cell = const_cast<QAccessibleInterface*>(child)->tableCellInterface())
            return (cell->rowIndex() + 1) * columnCount() + cell->columnIndex();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The point comes in screen coordinates and CellRect works in the viewport's. A point in
        // no title or data cell gives null.
        QPoint p = Grid()->viewport()->mapFromGlobal(QPoint(x, y));
        for (int row = -1; row < rowCount(); ++row)
            for (int column = 0; column < columnCount(); ++column)
                if (Grid()->CellRect(column, row).contains(p))
                    return Cell(row, column);
        return nullptr;
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override { return Cell(row, column); }
    int columnCount() const override { return Grid()->ColumnCount(); }
    int rowCount() const override {
        // A closed table shows one blank row.
        return Grid()->DataLink()->Active() ? std::max(1, Grid()->DataLink()->RecordCount()) : 1;
    }
    QString columnDescription(int column) const override { return Grid()->TitleText(column); }
    QString rowDescription(int) const override { return {}; }
    // The current cell is the whole selection, so an open table has one selected cell and a closed
    // one none. Rows and columns are never reported as selected.
    int selectedCellCount() const override { return Grid()->DataLink()->Active() ? 1 : 0; }
    QList<QAccessibleInterface*> selectedCells() const override {
        if (!Grid()->DataLink()->Active())
            return {};
        return {Cell(Grid()->CurrentRow(), Grid()->SelectedIndex())};
    }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    // This and the three methods below return false to say the request was refused; the selection
    // cannot be changed from here.
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Nothing to do on a change: cells are kept by place and read the grid at each call, so none
    // goes stale.
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

private:
    mutable QMap<int, QAccessible::Id> cells_;
};

// Defined here because it needs the complete GridTable. The cast relies on Factory giving a grid
// no other kind of interface.
QList<QAccessibleInterface*> GridCell::columnHeaderCells() const {
    auto* table = static_cast<GridTable*>(parent());
    // A title cell has no header above it.
    if (!table || row_ < 0)
        return {};
    return {table->Cell(-1, column_)};
}

// One row of the pick list.
class ListItem : public QAccessibleInterface {
public:
    ListItem(TPopupDataList* list, TPickList* pick, int row)
        : list_(list), pick_(pick), row_(row) {}
    bool isValid() const override { return !list_.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ ? list_->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(list_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QString text(QAccessible::Text t) const override {
        // The list pointer is tested before pick_ is touched, here and in state(), because pick_
        // is a plain pointer that does not clear itself.
        return list_ && t == QAccessible::Name ? pick_->RowText(row_) : QString();
    }
    QRect rect() const override {
        if (!list_)
            return {};
        int h = list_->RowHeight();
        // Rows are stacked from one pixel inside the list's edge. With rows 17 high, row 2 starts
        // at 1 + 2 * 17 = 35, and a list 200 wide has items 198 wide.
        return QRect(list_->mapToGlobal(QPoint(1, 1 + row_ * h)), QSize(list_->width() - 2, h));
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.selected = list_ && pick_->HighlightedRow() == row_;
        return s;
    }

private:
    QPointer<TPopupDataList> list_;
    TPickList* pick_;
    int row_;
};

// The pick list as a list of ListItem children. Like GridTable it makes each child once, keeps it
// by place and deletes it by id at the end; the rows' text and highlight come from the TPickList
// when asked.
class PickListAccessible : public QAccessibleWidget {
public:
    PickListAccessible(QWidget* w, TPickList* pick)
        : QAccessibleWidget(w, QAccessible::List), pick_(pick) {}
    ~PickListAccessible() override {
        for (QAccessible::Id id : std::as_const(items_)) QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return pick_->ShownRows(); }
    QAccessibleInterface* child(int index) const override {
        // The bound is the fixed kRows, not the rows shown at the moment, so an item belongs to a
        // place and outlasts changes in the count.
        if (index < 0 || index >= TPickList::kRows)
            return nullptr;
        auto it = items_.constFind(index);
        if (it != items_.constEnd())
            return QAccessible::accessibleInterface(*it);
        auto* item = new ListItem(static_cast<TPopupDataList*>(widget()), pick_, index);
        items_.insert(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // A ListItem has no table-cell side to ask for its row, so the items made so far are
        // searched by identity.
        for (auto it = items_.constBegin(); it != items_.constEnd(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return -1;
    }

private:
    TPickList* pick_;
    mutable QMap<int, QAccessible::Id> items_;
};

// Qt calls this with an object's class name; null means the class is not handled here. The widget
// test comes first because the casts below are unchecked.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("TDBGrid"))
        return new GridTable(static_cast<QWidget*>(object));
    if (className == QLatin1String("TPopupDataList")) {
        auto* list = static_cast<TPopupDataList*>(object);
        return new PickListAccessible(list, list->Owner());
    }
    return nullptr;
}

}  // namespace

void InstallGridAccessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(Factory);
}

void NotifyGridChanged(QObject* object) {
    // With no assistive technology listening, the events would be built for nobody.
    if (!QAccessible::isActive())
        return;
    auto* grid = qobject_cast<TDBGrid*>(object);
    if (!grid)
        return;
    // One reset stands for any change, so callers need not say which rows or cells differ.
    QAccessibleTableModelChangeEvent reset(grid, QAccessibleTableModelChangeEvent::ModelReset);
    QAccessible::updateAccessibility(&reset);
    // The current cell only while its row is shown: after a new row vanished the grid may not
    // yet hold the row it names.
    const int rows = std::max(1, grid->DataLink()->RecordCount());
    // Without columns, SelectedIndex() would name no child. An empty open table still passes with
    // row 0, as rows is at least 1.
    if (grid->hasFocus() && grid->DataLink()->Active() && grid->CurrentRow() < rows &&
        grid->ColumnCount() > 0) {
        QAccessibleEvent focus(grid, QAccessible::Focus);
        // The child's index as GridTable counts it, titles included: row 2, column 1 of 5 columns
        // is 3 * 5 + 1 = 16.
        focus.setChild((grid->CurrentRow() + 1) * grid->ColumnCount() + grid->SelectedIndex());
        QAccessible::updateAccessibility(&focus);
    }
}
