// SPDX-License-Identifier: GPL-3.0-or-later
#include "PickList.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

#include "DBGrid.h"
#include "Field.h"
#include "Guard.h"
#include "ScrollBarStyle.h"
#include "Table.h"
#include "Utf8.h"

// A monotonic clock: setting the wall clock (or its daily correction) must not end or prolong a
// pause.
std::function<qint64()> TPickList::Clock = [] {
    // The clock counts from its first call, which returns about zero; later calls return the
    // milliseconds since then.
    static QElapsedTimer since;
    if (!since.isValid())
        since.start();
    return since.elapsed();
};
// Outlives a single opening of the list; a stale value does no harm, since Open() starts with an
// empty search.
qint64 TPickList::lastSearchKey_ = 0;

namespace {
QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

// The list's link to the lookup table: it holds the list's seven rows.
class TPickList::Link : public TDataLink {
public:
    // The link buffers as many rows as the window has room for, so painting and hit testing work
    // on buffer rows counted from 0.
    explicit Link(TPickList* owner) : owner_(owner) { SetBufferCount(kRows); }

protected:
    void ActiveChanged() override { Changed(); }
    void DataSetChanged() override { Changed(); }
    void DataSetScrolled(int) override { Changed(); }
    void RecordChanged(TField*) override { Changed(); }

private:
    // Both calls need `list_`, so the link may get its data source only after the window exists.
    // update() merely queues a repaint, so a burst of table events costs one paint.
    void Changed() {
        owner_->UpdateScrollBar();
        owner_->list_->update();
    }
    TPickList* owner_;
};

// ---------------------------------------------------------------------------------------------
// The list's window

TPopupDataList::TPopupDataList(TPickList* owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      owner_(owner) {
    setObjectName(QStringLiteral("PickList"));
    // Together with the window flags and the focus policies, this leaves the keyboard with the
    // cell editor; the list gets its keys through HandleKey() instead.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(false);
    scrollBar_ = new QScrollBar(Qt::Vertical, this);
    scrollBar_->setFocusPolicy(Qt::NoFocus);
    // Without tracking, dragging the slider changes its position but not its value; the table
    // jumps once, when the slider is released.
    scrollBar_->setTracking(false);
    TStripedScrollBarStyle::Apply({scrollBar_}, this);
    connect(scrollBar_, &QScrollBar::actionTriggered, this,
            [this](int action) { Guarded([&] { owner_->OnScrollAction(action); }); });
    connect(scrollBar_, &QScrollBar::sliderReleased, this, [this] {
        Guarded([&] {
            // The bar's range starts at 1, so the slider position serves directly as a record
            // number.
            if (TTable* t = owner_->LookupTable())
                t->SetRecNo(scrollBar_->sliderPosition());
        });
    });
}

// Painting, hit testing and Place() share this height. It depends on the font, so the font must be
// set before the window is sized.
int TPopupDataList::RowHeight() const {
    return QFontMetrics(font()).height() + 2;
}

// The 1 taken off is the frame's top line. With rows 18 pixels high, y = 40 gives 39 / 18 = row 2;
// with three rows shown, y = 100 gives 5, which is clamped to row 2. The result is -1 only when no
// rows are shown.
int TPopupDataList::RowAt(int y) const {
    int rows = owner_->ShownRows();
    if (rows == 0)
        return -1;
    return std::clamp((y - 1) / RowHeight(), 0, rows - 1);
}

void TPopupDataList::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette& pal = palette();
    p.fillRect(rect(), pal.color(QPalette::Base));
    p.setPen(pal.color(QPalette::WindowText));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    // The frame takes one pixel on either side, and the scroll bar takes its width only while it
    // is visible.
    int textWidth = width() - 2 - (scrollBar_->isVisible() ? scrollBar_->width() : 0);
    int highlighted = owner_->HighlightedRow();
    for (int row = 0; row < owner_->ShownRows(); ++row) {
        QRect r(1, 1 + row * RowHeight(), textWidth, RowHeight());
        bool hl = row == highlighted;
        if (hl)
            p.fillRect(r, pal.color(QPalette::Highlight));
        p.setPen(hl ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
        // A name longer than the list is cut at its edge.
        p.drawText(r.adjusted(2, 0, -1, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   owner_->RowText(row));
    }
}

void TPopupDataList::mousePressEvent(QMouseEvent* e) {
    Guarded([&] {
        if (e->button() == Qt::LeftButton)
            owner_->PressAt(e->position().toPoint());
    });
}

// Qt sends a double click in place of the second press, so without this a quick second click would
// not start tracking.
void TPopupDataList::mouseDoubleClickEvent(QMouseEvent* e) {
    mousePressEvent(e);
}

void TPopupDataList::mouseMoveEvent(QMouseEvent* e) {
    Guarded([&] {
        if (owner_->listTracking_)
            owner_->DragTo(e->position().toPoint());
    });
}

void TPopupDataList::mouseReleaseEvent(QMouseEvent* e) {
    Guarded([&] {
        if (e->button() == Qt::LeftButton && owner_->listTracking_)
            owner_->ReleaseAt(e->position().toPoint());
    });
}

void TPopupDataList::wheelEvent(QWheelEvent* e) {
    // Accepted even when nothing moves, so that the wheel does not go on to another widget.
    e->accept();
    Guarded([&] {
        // A wheel notch is 120 units, positive when turned away from the user: 240 gives 2 steps
        // and moves the table 2 rows back. The highlight keeps its key and may scroll out of view.
        int steps = e->angleDelta().y() / 120;
        if (TTable* t = owner_->LookupTable(); t && steps != 0)
            t->MoveBy(-steps);
    });
}

// ---------------------------------------------------------------------------------------------
// The list

TPickList::TPickList(TDBGrid* grid) : grid_(grid), link_(std::make_unique<Link>(this)) {
    // Created before the link gets its data source, because the link's notifications use the
    // window.
    list_ = new TPopupDataList(this);
    link_->SetDataSource(&source_);
    scrollTimer_.setSingleShot(false);
    connect(&scrollTimer_, &QTimer::timeout, this, [this] { Guarded([&] { AutoScroll(); }); });
}

TPickList::~TPickList() {
    if (open_)
        qApp->removeEventFilter(this);
    // The link is detached first, so that no table event reaches the window once it is deleted.
    // The window has no Qt parent, hence the explicit delete.
    link_->SetDataSource(nullptr);
    delete list_;
}

// Worked out from the grid's selected column at the time of the call, so the answer changes with
// the column. Null when that column's field is not a lookup field with a table behind it.
TField* TPickList::LookupField() const {
    TField* f = grid_->ColumnField(grid_->SelectedIndex());
    return f && f->FieldKind() == TFieldKind::fkLookup && f->LookupDataSet ? f : nullptr;
}

// Falls back to the attached table when the selected column is no longer a lookup; that is null
// while the list is closed.
TTable* TPickList::LookupTable() const {
    TField* f = LookupField();
    return f ? f->LookupDataSet : source_.DataSet();
}

// The key as a field of the lookup table. Its counterpart in the grid's own table is found through
// KeyFields, and accepting copies the value from this one to that one.
TField* TPickList::ListKeyField() const {
    TField* f = LookupField();
    return f ? f->LookupDataSet->FindField(f->LookupKeyFields) : nullptr;
}

TField* TPickList::ListResultField() const {
    TField* f = LookupField();
    return f ? f->LookupDataSet->FindField(f->LookupResultField) : nullptr;
}

// Choosing a name writes the key field, not the lookup field itself, so the key must be modifiable
// too. Open() relies on this check when it uses both fields without testing them for null.
bool TPickList::WantsButton() const {
    TField* f = LookupField();
    if (!f || f->ReadOnly() || !grid_->DataLink()->Active() || grid_->DataLink()->ReadOnly)
        return false;
    TField* key = f->DataSet()->FindField(f->KeyFields);
    return key && key->CanModify();
}

// Zero while the list is closed, which also makes RowAt() return -1 and RowText() return an empty
// string.
int TPickList::ShownRows() const {
    return open_ ? link_->RecordCount() : 0;
}

QString TPickList::RowText(int row) const {
    TField* result = ListResultField();
    return result && row >= 0 && row < ShownRows()
               ? Q(result->DisplayTextAt(link_->BufferIndex(row)))
               : QString();
}

// The highlight is remembered as a key, not as a row number, so it stays with its record while the
// table scrolls. The result is -1 when there is no highlight or its record is outside the buffered
// rows.
int TPickList::HighlightedRow() const {
    TField* key = ListKeyField();
    if (!key || !highlightKey_)
        return -1;
    for (int row = 0; row < ShownRows(); ++row)
        if (key->ValueAt(link_->BufferIndex(row)) == *highlightKey_)
            return row;
    return -1;
}

void TPickList::Open() {
    if (open_ || !WantsButton())
        return;
    TField* f = LookupField();
    TTable* table = f->LookupDataSet;
    TField* key = f->DataSet()->FindField(f->KeyFields);
    engine::Value value = key->Value();
    // Settles a pending customers row; a failure leaves the list closed.
    table->CheckBrowseMode();
    // Until the highlight moves, accepting writes back the key the field already had.
    keyValue_ = value;
    {
        // The find reads the list's rows with its own: attached after it, the list reads none.
        TTable::ReadTogether together(*table, kRows);
        // A null key is not searched for: the list then starts at the first record.
        bool found = !value.IsNull() && table->Locate(f->LookupKeyFields, value);
        if (!found)
            table->First();
        source_.SetDataSet(table);
    }
    // With a null key nothing is highlighted, and the first arrow or page key highlights the
    // current row instead of moving.
    highlightKey_.reset();
    if (!value.IsNull() && !table->IsEmpty())
        highlightKey_ = ListKeyField()->Value();
    search_.clear();
    // Set before the calls below, because UpdateScrollBar() hides the bar while the list counts as
    // closed.
    open_ = true;
    list_->setFont(grid_->InplaceEditor()->font());
    // The list never becomes the active window, but it is part of the editor, which is in the
    // active one: drawn in the inactive colours, which some styles grey, it would look disabled.
    QPalette palette = grid_->InplaceEditor()->palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role)
        palette.setBrush(QPalette::Inactive, static_cast<QPalette::ColorRole>(role),
                         palette.brush(QPalette::Active, static_cast<QPalette::ColorRole>(role)));
    list_->setPalette(palette);
    // The window needs its size before the scroll bar is laid out inside it, and its font before
    // Place() computes that size.
    Place();
    UpdateScrollBar();
    list_->show();
    list_->raise();
    // Watches the whole application for clicks outside the list and the editor while the list is
    // open.
    qApp->installEventFilter(this);
}

void TPickList::Close(bool accept) {
    if (!open_)
        return;
    // Cleared first, so that a nested call to Close() returns at once.
    open_ = false;
    scrollTimer_.stop();
    buttonTracking_ = listTracking_ = enteredList_ = false;
    grid_->InplaceEditor()->SetButtonPressed(false);
    qApp->removeEventFilter(this);
    list_->hide();
    // Detached before the key is written; from here on the link no longer follows the lookup
    // table.
    source_.SetDataSet(nullptr);
    if (!accept)
        return;
    TField* f = LookupField();
    if (!f)
        return;
    TField* key = f->DataSet()->FindField(f->KeyFields);
    // Automatic edit, then the chosen key: the row counts as changed even for the same value.
    if (key && key->CanModify() && grid_->DataLink()->Edit())
        key->SetValue(keyValue_);
}

// The lookup table's current row becomes the highlight and the key that accepting writes.
void TPickList::Highlight() {
    TTable* table = LookupTable();
    // With no current record, the previous highlight and key stay as they were.
    if (!table || table->IsEmpty())
        return;
    highlightKey_ = ListKeyField()->Value();
    keyValue_ = *highlightKey_;
    list_->update();
}

// Moves from the table's current row, which the wheel or the scroll bar may have taken away from
// the highlighted one. Moving also ends a search in progress.
void TPickList::Move(int rows) {
    TTable* table = LookupTable();
    search_.clear();
    if (!highlightKey_) {
        Highlight();  // the first key only highlights the current (first) customer
        return;
    }
    table->MoveBy(rows);
    Highlight();
}

// Keys typed in quick succession build one prefix: "s" then "m" looks for "sm". After a pause
// longer than kSearchPauseMs, "m" starts a new search.
void TPickList::Search(const QString& text) {
    qint64 now = Clock();
    if (now - lastSearchKey_ > kSearchPauseMs)
        search_.clear();
    // Noted before the tests below, so a character that is dropped still keeps the search from
    // expiring.
    lastSearchKey_ = now;
    if (utf8::Length(search_) >= static_cast<size_t>(kMaxSearch))
        return;
    std::string candidate = search_ + text.toUtf8().toStdString();
    TTable* table = LookupTable();
    // A character that matches no name is dropped and the highlight stays.
    if (table->LocatePrefix(ListResultField()->FieldName(), candidate)) {
        // The prefix grows only after a match, so a mistyped character does not spoil the ones
        // that follow.
        search_ = candidate;
        Highlight();
    }
}

// Returns whether the list took the key: false only while it is closed, when the key is left to
// the caller.
bool TPickList::HandleKey(QKeyEvent* e) {
    if (!open_)
        return false;
    const bool alt = e->modifiers() & Qt::AltModifier;
    TTable* table = LookupTable();
    switch (e->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (alt) {
                Close(true);
                return true;
            }
            Move(e->key() == Qt::Key_Up ? -1 : 1);
            return true;
        case Qt::Key_Left:
            Move(-1);
            return true;
        case Qt::Key_Right:
            Move(1);
            return true;
        case Qt::Key_PageUp:
            // Page keys move six rows, one fewer than the seven the list holds.
            Move(-(kRows - 1));
            return true;
        case Qt::Key_PageDown:
            Move(kRows - 1);
            return true;
        case Qt::Key_Home:
        case Qt::Key_End:
            search_.clear();
            if (e->key() == Qt::Key_Home)
                table->First();
            else
                table->Last();
            // Home and End highlight at once, even when nothing was highlighted before, unlike the
            // keys that go through Move().
            Highlight();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The key is written before the editor is hidden, as Close() still uses the editor.
            Close(true);
            grid_->HideEditor();
            return true;
        case Qt::Key_Escape:
            Close(false);  // the editor stays open and the row is not cancelled
            return true;
        case Qt::Key_Backspace:
            // Forgets the whole prefix, not just its last character; the highlight stays.
            search_.clear();
            return true;
        default:
            break;
    }
    QString text = e->text();
    // Printable characters search; letters outside Latin-1 count too, as names are written in them.
    if (!text.isEmpty() && !(e->modifiers() & Qt::ControlModifier) && text.at(0).unicode() >= 32 &&
        text.at(0).unicode() != 127)
        Search(text);
    return true;  // every other key is the list's while it is open, Tab included
}

void TPickList::Place() {
    TInplaceEdit* editor = grid_->InplaceEditor();
    // Seven rows plus the frame's two lines: 7 * 18 + 2 = 128 pixels for rows 18 high.
    int height = kRows * list_->RowHeight() + 2;
    QPoint below = editor->mapToGlobal(QPoint(0, editor->height()));
    QScreen* screen = editor->screen();
    // Without a screen, a huge rectangle stands in, so that the list goes below the editor.
    QRect available = screen ? screen->geometry() : QRect(0, 0, 1 << 20, 1 << 20);
    QPoint at = below;
    // QRect::bottom() is the last row of pixels inside, hence the + 1. If the screen ends at 1079
    // and the editor at 1000, then 1000 + 128 exceeds 1080 and the list goes above, its lower edge
    // touching the editor's top.
    if (below.y() + height > available.bottom() + 1)
        at = editor->mapToGlobal(QPoint(0, -height));
    list_->setGeometry(QRect(at, QSize(editor->width(), height)));
}

void TPickList::UpdateScrollBar() {
    QScrollBar* bar = list_->ScrollBar();
    TTable* table = source_.DataSet();
    // With fewer known records than rows the bar is hidden, and the names get its width.
    bool full = open_ && table && table->Active() && table->KnownRecordCount() >= kRows;
    bar->setVisible(full);
    if (!full)
        return;
    int extent = list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Keeps the frame visible: in a list 200 wide with a bar of 14, the bar covers x = 185 to 198
    // and leaves 199 to the frame's line.
    bar->setGeometry(list_->width() - 1 - extent, 1, extent, list_->height() - 2);
    std::int64_t count = table->KnownRecordCount();
    // The bar counts in int, so a larger record count is capped at INT32_MAX.
    bar->setRange(1, static_cast<int>(std::min<std::int64_t>(count, INT32_MAX)));
    // While the user holds the slider, a table event must not pull it from under the mouse.
    if (!bar->isSliderDown())
        bar->setValue(static_cast<int>(std::min<std::int64_t>(table->RecNo(), bar->maximum())));
}

// The list's own scroll bar moves the customers table without changing the highlight.
void TPickList::OnScrollAction(int action) {
    TTable* table = LookupTable();
    if (!table || !table->Active())
        return;
    switch (action) {
        case QAbstractSlider::SliderSingleStepAdd:
            table->MoveBy(1);
            break;
        case QAbstractSlider::SliderSingleStepSub:
            table->MoveBy(-1);
            break;
        case QAbstractSlider::SliderPageStepAdd:
            table->MoveBy(kRows - 1);
            break;
        case QAbstractSlider::SliderPageStepSub:
            table->MoveBy(-(kRows - 1));
            break;
        case QAbstractSlider::SliderToMinimum:
            table->First();
            break;
        case QAbstractSlider::SliderToMaximum:
            table->Last();
            break;
        // Dragging the slider ends up here and moves nothing; the jump happens in the
        // sliderReleased handler.
        default:
            return;
    }
    // Qt emits actionTriggered before the bar takes over its new position as its value, so setting
    // the position here makes the bar show where the table really is, not the step the bar had
    // worked out.
    list_->ScrollBar()->setSliderPosition(static_cast<int>(table->RecNo()));
}

// ---------------------------------------------------------------------------------------------
// Mouse

void TPickList::ButtonPressed(QMouseEvent*) {
    if (open_) {
        Close(false);
        return;
    }
    Open();
    // Open() may refuse, and then there is no drag to track and the button must not look pressed.
    if (!open_)
        return;
    buttonTracking_ = true;
    enteredList_ = false;
    grid_->InplaceEditor()->SetButtonPressed(true);
}

// Takes global coordinates, which are mapped to the list because the drag began on the editor's
// button.
void TPickList::TrackMove(QPoint global) {
    if (!open_)
        return;
    QPoint local = list_->mapFromGlobal(global);
    if (buttonTracking_ && !enteredList_) {
        if (!list_->rect().contains(local))
            return;
        // A press on the button dragged into the list goes on as a press in the list.
        enteredList_ = true;
        grid_->InplaceEditor()->SetButtonPressed(false);
        PressAt(local);
        return;
    }
    if (listTracking_)
        DragTo(local);
}

void TPickList::TrackRelease(QPoint global) {
    grid_->InplaceEditor()->SetButtonPressed(false);
    if (buttonTracking_ && !enteredList_) {
        buttonTracking_ = false;  // released without entering the list: it stays open
        return;
    }
    // The press had gone on into the list, so the release is settled there, as for a press made in
    // the list itself.
    buttonTracking_ = false;
    if (listTracking_)
        ReleaseAt(list_->mapFromGlobal(global));
}

// A press acts as a drag to the same point, so the row under the mouse is highlighted before the
// button is released.
void TPickList::PressAt(QPoint local) {
    listTracking_ = true;
    DragTo(local);
}

void TPickList::DragTo(QPoint local) {
    TTable* table = LookupTable();
    if (!table || table->IsEmpty())
        return;
    int rowHeight = list_->RowHeight();
    // Measured to the end of the rows shown, not to the window's edge, so in a short list the
    // space under the last row already counts as below.
    int listHeight = ShownRows() * rowHeight + 1;
    if (local.y() < 0 || local.y() > listHeight) {
        // Held above or below the list: scroll a row per tick, faster the farther away.
        int beyond = local.y() < 0 ? -local.y() : local.y() - listHeight;
        scrollDirection_ = local.y() < 0 ? -1 : 1;
        // In milliseconds: 5 pixels beyond gives 200 - 75 = 125, and from 14 pixels on it is 0,
        // which fires whenever the event loop is idle.
        int interval = std::max(0, 200 - 15 * beyond);
        // Restarted only for a new interval; otherwise a steady stream of mouse moves would keep
        // putting the next tick off.
        if (!scrollTimer_.isActive() || scrollTimer_.interval() != interval)
            scrollTimer_.start(interval);
        return;
    }
    scrollTimer_.stop();
    int row = list_->RowAt(local.y());
    if (row < 0)
        return;
    // The distance from the table's current row within the buffer: from row 2 to row 5 the table
    // moves 3.
    table->MoveBy(row - link_->ActiveRecord());
    Highlight();
}

void TPickList::ReleaseAt(QPoint local) {
    listTracking_ = false;
    scrollTimer_.stop();
    if (list_->rect().contains(local)) {
        Close(true);  // the editor stays open, showing the new name
        return;
    }
    // Released outside: the nearest row is highlighted, then the list closes without change.
    TTable* table = LookupTable();
    // A release above the list gives the first row, one below it the last row shown.
    int row = list_->RowAt(std::clamp(local.y(), 0, list_->height() - 2));
    if (table && row >= 0 && !table->IsEmpty()) {
        table->MoveBy(row - link_->ActiveRecord());
        Highlight();
    }
    // Highlight() has just changed the key to write, but closing without accepting leaves the
    // grid's field alone.
    Close(false);
}

// Runs on each timer tick while the mouse is held beyond the rows; DragTo() stops the timer once
// the mouse is back over them.
void TPickList::AutoScroll() {
    TTable* table = LookupTable();
    if (!open_ || !table || !Tracking()) {
        scrollTimer_.stop();
        return;
    }
    table->MoveBy(scrollDirection_);
    Highlight();
}

bool TPickList::eventFilter(QObject* watched, QEvent* event) {
    // An application-wide filter also sees events for objects that are not widgets, such as
    // windows of type QWindow, so the type is checked before the cast.
    if (open_ && event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        bool inList = w == list_ || list_->isAncestorOf(w);
        // Clicks in the editor are left to it: were the list closed here first, ButtonPressed()
        // would find it closed and open it again.
        bool inEditor = w == grid_->InplaceEditor();
        // A click anywhere else closes the list without change.
        if (!inList && !inEditor)
            Guarded([&] { Close(false); });
    }
    // The event is passed on, so the click that closes the list also does its usual work where it
    // landed.
    return false;
}
