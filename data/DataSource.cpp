// SPDX-License-Identifier: GPL-3.0-or-later
#include "DataSource.h"

#include <algorithm>

#include "ScopeGuard.h"
#include "Table.h"

// Connects one table to any number of views, each a TDataLink showing a window of bufferCount_
// rows that starts at firstRecord_ in the table's row buffer. Events pass through NotifyLinks to
// each link's DataEvent, which corrects the window before calling the view's hooks. Sizes go the
// other way: WantedRows reports the largest window, and BufferCountChanged tells the table that
// the need may have changed. Neither side owns the other, so each destructor breaks the
// connection.
TDataSource::~TDataSource() {
    // links_ itself stays filled, so the event sent by SetDataSet still reaches the views; they
    // find no table and report themselves inactive.
    for (TDataLink* link : links_) link->dataSource_ = nullptr;
    try {
        SetDataSet(nullptr);
    } catch (...) {
        // Only the table's trimming of its rows can fail here; it keeps them a while longer.
    }
}

// The views are notified last, when the new table is attached and its row count adjusted, so their
// hooks can already read from it.
void TDataSource::SetDataSet(TTable* table) {
    if (dataSet_ == table)
        return;
    TTable* former = dataSet_;
    if (former)
        former->Detach(this);
    dataSet_ = table;
    if (dataSet_)
        dataSet_->Attach(this);
    // Each table now holds as many rows as its remaining views want.
    if (former && former->Active() && !links_.empty())
        former->BufferCountChanged();
    if (dataSet_ && dataSet_->Active() && !links_.empty())
        dataSet_->BufferCountChanged();
    NotifyLinks(TDataEvent::deDataSetChange, {});
}

TDataSetState TDataSource::State() const {
    return dataSet_ ? dataSet_->State() : TDataSetState::dsInactive;
}

// Only a browsing table is switched; one already editing or inserting is left as it is.
void TDataSource::Edit() {
    if (AutoEdit && dataSet_ && dataSet_->State() == TDataSetState::dsBrowse)
        dataSet_->Edit();
}

void TDataSource::NotifyLinks(TDataEvent event, const TDataEventInfo& info) {
    auto links = links_;  // a hook may unlink a view
    // A link removed by an earlier hook may already be destroyed, so its pointer is looked up in
    // links_ before it is used.
    for (TDataLink* link : links)
        if (std::find(links_.begin(), links_.end(), link) != links_.end())
            link->DataEvent(event, info);
}

// The views share one buffer, so the largest need counts and not the sum: windows of 10 and 25
// rows want 25. Without views the answer is 1.
int TDataSource::WantedRows() const {
    int wanted = 1;
    for (TDataLink* link : links_) wanted = std::max(wanted, link->BufferCount());
    return wanted;
}

TDataLink::~TDataLink() {
    if (!dataSource_)
        return;
    TTable* table = DataSet();
    // Unlinked before the table is told, so WantedRows no longer counts this view.
    std::erase(dataSource_->links_, this);
    // The table may hold fewer rows now; a failed read here only leaves rows held a while longer.
    if (table && table->Active()) {
        try {
            table->BufferCountChanged();
        } catch (...) {
        }
    }
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (dataSource_ == source)
        return;
    // Taken before dataSource_ changes, because DataSet() reads through it.
    TTable* former = DataSet();
    if (dataSource_)
        std::erase(dataSource_->links_, this);
    dataSource_ = source;
    if (dataSource_)
        dataSource_->links_.push_back(this);
    firstRecord_ = 0;
    // The table left behind may hold fewer rows now, the new one more.
    if (former && former != DataSet() && former->Active())
        former->BufferCountChanged();
    if (TTable* t = DataSet(); t && t->Active())
        t->BufferCountChanged();
    // Sent to this link alone, as nothing changed for the source's other views.
    DataEvent(TDataEvent::deDataSetChange, {});
}

TTable* TDataLink::DataSet() const {
    return dataSource_ ? dataSource_->dataSet_ : nullptr;
}

bool TDataLink::Active() const {
    TTable* t = DataSet();
    return t && dataSource_->Enabled && t->Active();
}

bool TDataLink::Editing() const {
    if (!Active())
        return false;
    auto s = DataSet()->State();
    return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert;
}

void TDataLink::SetBufferCount(int count) {
    count = std::max(count, 1);
    if (count == bufferCount_)
        return;
    bufferCount_ = count;
    if (TTable* t = DataSet(); t && t->Active())
        t->BufferCountChanged();
    // Comes after the table has adjusted its buffer, since the window is fitted to the rows held.
    UpdateRange();
}

int TDataLink::RecordCount() const {
    if (!Active())
        return 0;
    // With a window of 10 at row 0, a buffer of 4 rows gives 4 and one of 100 gives 10.
    return std::clamp(DataSet()->BufferRows() - firstRecord_, 0, bufferCount_);
}

int TDataLink::ActiveRecord() const {
    return Active() ? DataSet()->ActiveIndex() - firstRecord_ : 0;
}

bool TDataLink::Edit() {
    if (!Active() || ReadOnly)
        return false;
    dataSource_->Edit();
    // Reports whether the table is being edited now, so it is also true when editing had begun
    // earlier.
    return Editing();
}

void TDataLink::UpdateRecord() {
    if (Active())
        DataSet()->UpdateRecord();
}

// Moves the window only as far as needed to show the active row: with 10 lines from row 0, active
// row 12 moves the start to 3.
void TDataLink::UpdateRange() {
    if (!Active()) {
        firstRecord_ = 0;
        return;
    }
    int rows = DataSet()->BufferRows(), active = DataSet()->ActiveIndex();
    if (active < firstRecord_)
        firstRecord_ = active;
    if (active >= firstRecord_ + bufferCount_)
        firstRecord_ = active - bufferCount_ + 1;
    // Avoids empty lines at the end when rows are fewer: 15 rows and 10 lines turn a start of 8
    // into 5. A buffer shorter than the window starts at 0.
    firstRecord_ = std::max(0, std::min(firstRecord_, rows - bufferCount_));
}

void TDataLink::DataEvent(TDataEvent event, const TDataEventInfo& info) {
    bool active = Active();
    // A change of activity replaces the event itself: the window starts afresh and only
    // ActiveChanged is called.
    if (active != wasActive_) {
        wasActive_ = active;
        wasEditing_ = Editing();
        firstRecord_ = 0;
        UpdateRange();
        ActiveChanged();
        return;
    }
    if (!active)
        return;
    switch (event) {
        case TDataEvent::deUpdateRecord:
            // Keeps UpdateData from being entered again if it causes another deUpdateRecord; the
            // guard is cleared even when it throws.
            if (!updating_) {
                updating_ = true;
                ScopeExit done([this] { updating_ = false; });
                UpdateData();
            }
            return;
        case TDataEvent::deRecordCount:
            RecordCountChanged();
            return;
        case TDataEvent::deFieldChange:
            RecordChanged(info.field);
            break;
        case TDataEvent::deRecordChange:
            RecordChanged(nullptr);
            break;
        case TDataEvent::deDataSetChange:
            UpdateRange();
            DataSetChanged();
            break;
        case TDataEvent::deDataSetScroll:
            // Keeps the window on the same records after the buffer moves: a start of 5 with a
            // shift of 2 becomes 3.
            firstRecord_ -= info.shift;
            UpdateRange();
            DataSetScrolled(info.shift);
            break;
        case TDataEvent::deUpdateState:
            break;
    }
    // Reached after the event's own hook. The new state is stored before EditingChanged, so an
    // event raised inside that hook does not report the same change again.
    if (Editing() != wasEditing_) {
        wasEditing_ = Editing();
        EditingChanged();
    }
}
