// SPDX-License-Identifier: GPL-3.0-or-later
#include "Table.h"

#include <strings.h>

#include <algorithm>
#include <limits>

#include "Errors.h"
#include "ScopeGuard.h"
#include "Utf8.h"

std::function<void(bool)> TTable::BusyHook;

void TTable::SetPasswordPrompt(
    std::function<std::optional<std::string>(const std::string& prompt)> prompt) {
    engine::SetPasswordPrompt(std::move(prompt));
}

TTable::TTable(std::string name) : name_(std::move(name)) {}

TTable::~TTable() {
    for (TDataSource* ds : dataSources_) ds->TableDestroyed();
    cursor_.reset();  // drops a pending row and releases its lock
}

void TTable::AdoptField(std::unique_ptr<TField> field) {
    fieldList_.push_back(field.get());
    fields_.push_back(std::move(field));
}

TField* TTable::FindField(const std::string& fieldName) const {
    for (TField* f : fieldList_)
        if (::strcasecmp(f->FieldName().c_str(), fieldName.c_str()) == 0)
            return f;
    return nullptr;
}

TField* TTable::FieldByName(const std::string& fieldName) const {
    TField* f = FindField(fieldName);
    if (!f)
        Error("Field '" + fieldName + "' not found");
    return f;
}

void TTable::Error(const std::string& message) const {
    DatabaseError(message, name_);
}

void TTable::CheckActive() const {
    if (!Active())
        Error("Cannot perform this operation on a closed dataset");
}

bool TTable::CanModify() const {
    return Active() && cursor_ && !cursor_->ReadOnly();
}

bool TTable::IsEmpty() {
    return state_ != TDataSetState::dsInsert && rows_.empty();
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void TTable::Open() {
    if (Active() || opening_)
        return;
    if (!engine::Started()) {
        if (BusyHook)
            BusyHook(true);
        ScopeExit idle([] {
            if (BusyHook)
                BusyHook(false);
        });
        engine::Start();
    }
    opening_ = true;
    try {
        cursor_ = engine::Cursor::Open(engine::Database::Default(), TableName);
        BindFields();
    } catch (...) {
        opening_ = false;
        cursor_.reset();
        for (TField* f : fieldList_) f->index_ = -1;
        throw;
    }
    opening_ = false;
    // From here the table counts as open, even when reading its first rows fails.
    state_ = TDataSetState::dsBrowse;
    modified_ = false;
    rows_.clear();
    active_ = 0;
    {
        ScopeFail announce([this] {
            DataEvent(TDataEvent::deUpdateState);
            DataEvent(TDataEvent::deDataSetChange);
        });
        engine::Cursor::ReadScope scope(*cursor_);
        ReadEdge(false);
    }
    bof_ = true;
    DataEvent(TDataEvent::deUpdateState);
    DataEvent(TDataEvent::deDataSetChange);
}

void TTable::BindFields() {
    const auto& columns = cursor_->DescribeFields();
    std::vector<int> bound;
    dataFields_.clear();
    lookupFields_.clear();
    for (TField* f : fieldList_) {
        if (f->FieldKind() == TFieldKind::fkLookup) {
            BindLookup(f);
            f->index_ = static_cast<int>(lookupFields_.size());
            lookupFields_.push_back(f);
            continue;
        }
        std::string problem;
        const engine::ColumnDesc* col = ColumnFor(f, columns, &problem);
        if (!col)
            Error(problem);
        f->index_ = static_cast<int>(dataFields_.size());
        dataFields_.push_back(f);
        bound.push_back(static_cast<int>(col - columns.data()));
    }
    cursor_->BindColumns(bound);
}

const engine::ColumnDesc* TTable::ColumnFor(const TField* f,
                                            const std::vector<engine::ColumnDesc>& columns,
                                            std::string* problem) const {
    auto col = std::find_if(columns.begin(), columns.end(), [&](const engine::ColumnDesc& c) {
        return ::strcasecmp(c.name.c_str(), f->FieldName().c_str()) == 0;
    });
    if (col == columns.end()) {
        *problem = "Field '" + f->FieldName() + "' not found";
        return nullptr;
    }
    if (!f->AcceptsColumnType(col->type)) {
        *problem = "Type mismatch for field '" + f->FieldName() + "', expecting: " + f->TypeName() +
                   " actual: " + engine::FieldTypeName(col->type);
        return nullptr;
    }
    return &*col;
}

std::vector<std::string> TTable::ColumnProblems(
    const std::vector<engine::ColumnDesc>& columns) const {
    std::vector<std::string> problems;
    for (const TField* f : fieldList_) {
        std::string problem;
        if (f->FieldKind() == TFieldKind::fkData && !ColumnFor(f, columns, &problem))
            problems.push_back(name_ + ": " + problem);
    }
    return problems;
}

void TTable::BindLookup(TField* f) {
    if (f->KeyFields.empty() || !f->LookupDataSet || f->LookupKeyFields.empty() ||
        f->LookupResultField.empty())
        DatabaseError("Lookup information for field '" + f->FieldName() + "' is incomplete");
    TField* key = FindField(f->KeyFields);
    if (!key || key->FieldKind() != TFieldKind::fkData)
        Error("Field '" + f->KeyFields + "' not found");
    f->LookupDataSet->Open();
    f->LookupDataSet->FieldByName(f->LookupKeyFields);
    f->LookupDataSet->FieldByName(f->LookupResultField);
}

void TTable::Close() {
    if (!Active())
        return;
    ReleaseLock();
    cursor_.reset();
    rows_.clear();
    active_ = 0;
    modified_ = false;
    recordCount_ = 0;
    for (TField* f : fieldList_) f->index_ = -1;
    SetState(TDataSetState::dsInactive);
}

// ---------------------------------------------------------------------------------------------
// Reading rows

int TTable::WantedRows() const {
    int wanted = std::max(1, comingViewRows_);
    for (TDataSource* ds : dataSources_) wanted = std::max(wanted, ds->WantedRows());
    return wanted;
}

std::vector<TTable::Row> TTable::ToRows(std::vector<engine::Record> records, bool computeLookups) {
    std::vector<Row> rows(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        rows[i].rowid = records[i].rowid;
        rows[i].order = std::move(records[i].order);
        rows[i].recno = records[i].recno;
        rows[i].values = std::move(records[i].values);
        CutLongTexts(rows[i].values);
        rows[i].lookups.assign(lookupFields_.size(), std::string());
    }
    if (computeLookups)
        ComputeLookups(rows);
    return rows;
}

// A stored text longer than its string field (written by another program, up to any size) is
// held only as far as a view can show it: the field's size and one character more, which tells
// that there is more. The file keeps the whole value unless the user edits the field, and a
// written text is cut to the field's size anyway.
void TTable::CutLongTexts(std::vector<engine::Value>& values) const {
    for (size_t i = 0; i < dataFields_.size() && i < values.size(); ++i) {
        engine::Value& v = values[i];
        if (v.kind != engine::Value::Kind::Text ||
            !dynamic_cast<const TStringField*>(dataFields_[i]))
            continue;
        const size_t keep = static_cast<size_t>(dataFields_[i]->Size()) + 1;
        if (v.bytes.size() > keep)
            v.bytes = utf8::Left(v.bytes, keep);
    }
}

// Computes every lookup field of `rows`. On failure, the values not computed are left empty.
void TTable::ComputeLookups(std::vector<Row>& rows) {
    for (size_t k = 0; k < lookupFields_.size(); ++k) {
        TField* f = lookupFields_[k];
        TTable* source = f->LookupDataSet;
        for (auto& row : rows) row.lookups[k].clear();
        if (!source->Active() || rows.empty())
            continue;
        TField* key = FindField(f->KeyFields);
        TField* sourceKey = source->FieldByName(f->LookupKeyFields);
        TField* result = source->FieldByName(f->LookupResultField);
        source->CheckBrowseMode();
        // One read transaction for the whole batch of look-ups.
        engine::Cursor::ReadScope scope(*source->cursor_);
        std::vector<engine::Value> keys;
        for (auto& row : rows) keys.push_back(row.values[key->index_]);
        auto hits = source->cursor_->FindEachByKey(sourceKey->index_, keys);
        for (size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            const std::optional<engine::Record>& hit = hits[i];
            if (!hit)
                continue;
            const engine::Value& v = hit->values[result->index_];
            std::string text = v.kind == engine::Value::Kind::Text ? v.bytes : result->Format(v);
            row.lookups[k] = utf8::Left(text, static_cast<size_t>(f->Size()));
        }
    }
}

void TTable::ComputeLookups(Row& row) {
    if (lookupFields_.empty())
        return;
    std::vector<Row> one{row};
    ScopeFail clear([&] { row.lookups.assign(lookupFields_.size(), std::string()); });
    ComputeLookups(one);
    row.lookups = std::move(one[0].lookups);
}

template <class F>
std::vector<TTable::Row> TTable::ReadRows(F&& read) {
    ScopeFail empty([this] {
        rows_.clear();
        active_ = 0;
    });
    return ToRows(read(), false);
}

void TTable::ReadAround(std::int64_t recno, int index) {
    int want = WantedRows();
    std::int64_t count = cursor_->RecordCount();
    bof_ = eof_ = false;
    NoteRecordCount(count);
    if (count == 0) {
        rows_.clear();
        active_ = 0;
        bof_ = eof_ = true;
        return;
    }
    recno = std::clamp<std::int64_t>(recno, 1, count);
    index = std::clamp(index, 0, want - 1);
    std::int64_t top =
        std::clamp<std::int64_t>(recno - index, 1, std::max<std::int64_t>(1, count - want + 1));
    std::vector<Row> rows = ReadRows([&] { return cursor_->ReadAt(top, want); });
    const int active =
        rows.empty() ? 0 : static_cast<int>(std::min<std::int64_t>(recno - top, rows.size() - 1));
    TakeRows(std::move(rows), active);
}

bool TTable::ReadAroundKey(const engine::Key& key, int index) {
    const int want = WantedRows();
    bof_ = eof_ = false;
    NoteRecordCount(cursor_->RecordCount());
    int at = 0;
    std::vector<Row> rows = ReadRows(
        [&] { return cursor_->ReadAround(key, std::clamp(index, 0, want - 1), want, &at); });
    TakeRows(std::move(rows), at);
    return !rows_.empty();
}

void TTable::ReadEdge(bool last) {
    bof_ = eof_ = false;
    NoteRecordCount(cursor_->RecordCount());
    std::vector<Row> rows = ReadRows([&] { return cursor_->ReadEdge(last, WantedRows()); });
    const int active = last ? std::max(0, static_cast<int>(rows.size()) - 1) : 0;
    TakeRows(std::move(rows), active);
}

void TTable::TakeRows(std::vector<Row> rows, int active) {
    rows_ = std::move(rows);
    // A server tells another till's commit with the rows' answer: the count as it is with them.
    NoteRecordCount(cursor_->RecordCount());
    if (rows_.empty()) {
        active_ = 0;
        bof_ = eof_ = true;
        return;
    }
    active_ = std::clamp(active, 0, BufferRows() - 1);
    // The rows read stay when their lookups fail (a pending row of the lookup table refused):
    // an empty window would make a table with rows look empty, and edit start a new row.
    ScopeFail announce([this] { DataEvent(TDataEvent::deDataSetChange); });
    ComputeLookups(rows_);
}

void TTable::Resync(const engine::Key& key, int index) {
    engine::Cursor::ReadScope scope(*cursor_);
    ReadAroundKey(key, index);
    DataEvent(TDataEvent::deDataSetChange);
}

void TTable::Attach(TDataSource* source) {
    dataSources_.push_back(source);
}

void TTable::Detach(TDataSource* source) {
    std::erase(dataSources_, source);
}

void TTable::BufferCountChanged() {
    if (!Active())
        return;
    FillWindow();
    DataEvent(TDataEvent::deDataSetChange);
}

// Reads or drops rows so that as many are held as the views want, around the current one.
void TTable::FillWindow() {
    int want = WantedRows();
    while (BufferRows() > want) {
        if (active_ < BufferRows() - 1) {
            rows_.pop_back();
        } else {
            rows_.erase(rows_.begin());
            --active_;
        }
    }
    if (state_ == TDataSetState::dsInsert || rows_.empty() || BufferRows() == want)
        return;
    // The rows after, those before, their names and the count in one read transaction.
    engine::Cursor::ReadScope scope(*cursor_);
    NoteRecordCount();
    auto more = ToRows(cursor_->ReadNext(rows_.back().RowKey(), want - BufferRows()));
    for (auto& r : more) rows_.push_back(std::move(r));
    if (BufferRows() < want) {
        auto before = ToRows(cursor_->ReadPrior(rows_.front().RowKey(), want - BufferRows()));
        active_ += static_cast<int>(before.size());
        std::reverse(before.begin(), before.end());
        rows_.insert(rows_.begin(), std::make_move_iterator(before.begin()),
                     std::make_move_iterator(before.end()));
    }
}

// ---------------------------------------------------------------------------------------------
// Moving
//
// Once the pending row is settled, a move's reads (the rows, their names and the record count
// kept for the views) share one read transaction: one lock of the file, and one state of it, for
// the rows and the count shown together. A move within the rows held reads nothing.

void TTable::First() {
    CheckActive();
    Reads reads;
    Settle(reads);
    HoldRows(reads);
    ReadEdge(false);
    bof_ = true;
    DataEvent(TDataEvent::deDataSetChange);
}

void TTable::Last() {
    CheckActive();
    Reads reads;
    Settle(reads);
    HoldRows(reads);
    ReadEdge(true);
    eof_ = true;
    DataEvent(TDataEvent::deDataSetChange);
}

int TTable::MoveBy(int n) {
    CheckActive();
    Reads reads;  // a post's reads and the move's share them
    Settle(reads);
    if (n == 0)
        return 0;
    bof_ = eof_ = false;
    if (rows_.empty()) {
        bof_ = eof_ = true;
        return 0;
    }
    int want = WantedRows();
    long target = static_cast<long>(active_) + n;
    if (target >= 0 && target < BufferRows()) {
        active_ = static_cast<int>(target);
        DataEvent(TDataEvent::deDataSetScroll);
        return n;
    }
    HoldRows(reads);
    int start = active_;
    if (n > 0) {
        long beyond = target - (BufferRows() - 1);
        if (beyond < want) {
            // A short step: read only the rows that come into view.
            auto more = ToRows(cursor_->ReadNext(rows_.back().RowKey(), static_cast<int>(beyond)));
            NoteRecordCount();
            int got = static_cast<int>(more.size());
            for (auto& r : more) rows_.push_back(std::move(r));
            int newActive = static_cast<int>(std::min<long>(target, BufferRows() - 1));
            int drop = std::max(0, BufferRows() - want);
            drop = std::min(drop, newActive);
            rows_.erase(rows_.begin(), rows_.begin() + drop);
            active_ = newActive - drop;
            int moved = newActive - start;
            eof_ = got < beyond;
            DataEvent(TDataEvent::deDataSetScroll, {nullptr, drop});
            return moved;
        }
        return LongStep(n, reads);
    }
    long above = -target;
    if (above < want) {
        auto before = ToRows(cursor_->ReadPrior(rows_.front().RowKey(), static_cast<int>(above)));
        NoteRecordCount();
        int got = static_cast<int>(before.size());
        std::reverse(before.begin(), before.end());
        rows_.insert(rows_.begin(), std::make_move_iterator(before.begin()),
                     std::make_move_iterator(before.end()));
        int newActive = static_cast<int>(std::max<long>(0, target + got));
        while (BufferRows() > want && BufferRows() - 1 > newActive) rows_.pop_back();
        active_ = newActive;
        bof_ = got < above;
        DataEvent(TDataEvent::deDataSetScroll, {nullptr, -got});
        return newActive - (start + got);
    }
    return LongStep(n, reads);
}

// A step past a window's height goes by key too: to the row n rows away, counted in the file as
// it is now, or to the first or last row when there are fewer. The step is at least a window
// long (shorter ones read only the rows that come into view), so the window that ends (starts)
// at the row reached is read in one statement.
int TTable::LongStep(int n, Reads& reads) {
    HoldRows(reads);
    const engine::Key from = rows_[active_].RowKey();
    const int want = WantedRows();
    const std::int64_t distance = n > 0 ? n : -static_cast<std::int64_t>(n);
    const std::int64_t skip = std::max<std::int64_t>(0, distance - want);
    NoteRecordCount(cursor_->RecordCount());
    std::vector<Row> window = ReadRows([&] {
        return n > 0 ? cursor_->ReadNext(from, want, skip) : cursor_->ReadPrior(from, want, skip);
    });
    if (static_cast<int>(window.size()) < want) {
        // Fewer rows than that: the edge, and the rows moved as the rows' numbers tell.
        const std::int64_t was = rows_[active_].recno;
        ReadEdge(n > 0);
        if (n > 0)
            eof_ = true;
        else
            bof_ = true;
        DataEvent(TDataEvent::deDataSetChange);
        return static_cast<int>(std::clamp<std::int64_t>(RecNo() - was, -distance, distance));
    }
    bof_ = eof_ = false;
    if (n < 0)
        std::reverse(window.begin(), window.end());
    TakeRows(std::move(window), n > 0 ? want - 1 : 0);
    DataEvent(TDataEvent::deDataSetChange);
    return n;
}

std::int64_t TTable::RecordCount() {
    CheckActive();
    NoteRecordCount(cursor_->RecordCount());
    DataEvent(TDataEvent::deRecordCount);
    return recordCount_;
}

void TTable::NoteRecordCount(std::int64_t count) {
    recordCount_ = count;
}

std::int64_t TTable::RecNo() const {
    if (state_ == TDataSetState::dsInsert)
        return insertRecNo_;
    if (!Active() || rows_.empty())
        return 0;
    return rows_[active_].recno;
}

void TTable::MoveToRow(int bufferIndex) {
    CheckActive();
    if (bufferIndex == active_ || bufferIndex < 0 || bufferIndex >= BufferRows()) {
        CheckBrowseMode();
        return;
    }
    // Only a posted row has a key; the one row that has none is the new row, which is current.
    const engine::Key key = rows_[bufferIndex].RowKey();
    Reads reads;
    Settle(reads);
    if (rows_.empty())
        return;
    MakeCurrent(key, bufferIndex);
}

void TTable::SetRecNo(std::int64_t recno) {
    CheckActive();
    Reads reads;
    Settle(reads);
    HoldRows(reads);
    ReadAround(recno, WantedRows() / 2);
    DataEvent(TDataEvent::deDataSetChange);
}

// ---------------------------------------------------------------------------------------------
// Editing

void TTable::Edit() {
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    if (!CanModify())
        Error("Cannot modify a read-only dataset");
    if (rows_.empty()) {
        Insert();
        return;
    }
    Row& row = rows_[active_];
    // Read the row again under the lock, so an edit starts from what is in the file now.
    engine::Record fresh = cursor_->LockForEdit(row.RowKey());
    locked_ = row.rowid;
    row.values = std::move(fresh.values);
    CutLongTexts(row.values);
    {
        ScopeFail unlock([this] {
            ReleaseLock();
            DataEvent(TDataEvent::deRecordChange);
        });
        ComputeLookups(row);
    }
    changed_.assign(dataFields_.size(), false);
    SetState(TDataSetState::dsEdit);
    DataEvent(TDataEvent::deRecordChange);
}

// Where a new row starts: settled, writable, and the row to go back to when it is cancelled.
void TTable::BeginInsert() {
    CheckActive();
    CheckBrowseMode();
    if (!CanModify())
        Error("Cannot modify a read-only dataset");
    insertReturn_ = rows_.empty() ? std::nullopt : std::optional(rows_[active_].RowKey());
    insertReturnIndex_ = active_;
    insertRecNo_ = RecNo();
}

TTable::Row TTable::NewRow() const {
    Row row;
    row.values.assign(dataFields_.size(), engine::Value::Null());
    row.lookups.assign(lookupFields_.size(), std::string());
    return row;
}

void TTable::EnterInsertState(bool appended) {
    insertAppended_ = appended;
    changed_.assign(dataFields_.size(), false);
    modified_ = false;
    SetState(TDataSetState::dsInsert);
    DataEvent(TDataEvent::deDataSetChange);
}

void TTable::Insert() {
    BeginInsert();
    rows_.insert(rows_.begin() + active_, NewRow());
    if (BufferRows() > WantedRows()) {
        if (active_ < BufferRows() - 1) {
            rows_.pop_back();
        } else {
            rows_.erase(rows_.begin());
            --active_;
        }
    }
    EnterInsertState(false);
}

void TTable::Append() {
    BeginInsert();
    int want = WantedRows();
    engine::Cursor::ReadScope scope(*cursor_);
    std::int64_t count = cursor_->RecordCount();
    NoteRecordCount(count);
    // The new row goes below the last rows; reuse them when they are already held.
    if (rows_.empty() || rows_.back().recno != count)
        rows_ =
            want > 1 && count > 0 ? ToRows(cursor_->ReadEdge(true, want - 1)) : std::vector<Row>{};
    while (BufferRows() >= want && !rows_.empty()) rows_.erase(rows_.begin());
    rows_.push_back(NewRow());
    active_ = BufferRows() - 1;
    insertReturnIndex_ = std::max(0, active_ - 1);
    eof_ = true;
    EnterInsertState(true);
}

void TTable::Post() {
    CheckActive();
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    Reads reads;
    reads.names = LookupReadScopes();
    DataEvent(TDataEvent::deUpdateRecord);
    WriteRow(reads);
}

// Writes the pending row, once the views have written their editor text into it.
void TTable::WriteRow(Reads& reads) {
    Row& row = rows_[active_];
    engine::Key key;
    if (state_ == TDataSetState::dsEdit) {
        std::vector<std::pair<int, engine::Value>> changes;
        for (size_t i = 0; i < dataFields_.size(); ++i)
            if (changed_[i])
                changes.emplace_back(static_cast<int>(i), row.values[i]);
        key = cursor_->Modify(row.RowKey(), changes);
        ReleaseLock();
    } else {
        std::vector<std::optional<engine::Value>> values(dataFields_.size());
        for (size_t i = 0; i < dataFields_.size(); ++i)
            if (changed_[i])
                values[i] = row.values[i];
        // The id just given is the new row's; its key is read with the rows after it.
        key = engine::Key{cursor_->Insert(values), {}};
    }
    int index = active_;
    {
        // The row is written: a read after it that fails (a connection cut) must not leave it
        // pending, where posting it again would write it without its lock.
        ScopeFail written([&] {
            rows_[active_].rowid = key.rowid;
            rows_[active_].order = key.order;
            SetState(TDataSetState::dsBrowse);
        });
        // The views hear of the state and of the rows read again within one read transaction.
        HoldRows(reads);
    }
    SetState(TDataSetState::dsBrowse);
    // The rows are read again whether or not the row moved: what other users wrote since, and
    // the names of the other rows' customers, show after a post.
    Resync(key, index);
}

void TTable::Cancel() {
    CheckActive();
    Reads reads;
    CancelRow(reads);
}

void TTable::CancelRow(Reads& reads) {
    if (state_ == TDataSetState::dsEdit) {
        HoldRows(reads);  // cancelling writes nothing
        ReleaseLock();
        SetState(TDataSetState::dsBrowse);
        Resync(rows_[active_].RowKey(), active_);
    } else if (state_ == TDataSetState::dsInsert) {
        HoldRows(reads);
        rows_.erase(rows_.begin() + active_);
        SetState(TDataSetState::dsBrowse);
        if (insertReturn_) {
            Resync(*insertReturn_, insertReturnIndex_);
        } else {
            ReadEdge(false);
            DataEvent(TDataEvent::deDataSetChange);
        }
    }
}

void TTable::Delete() {
    CheckActive();
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (rows_.empty())
        Error("Cannot perform this operation on an empty dataset");
    if (!CanModify())
        Error("Cannot modify a read-only dataset");
    const engine::Key key = rows_[active_].RowKey();
    // Take the row's lock first: a row another user is editing is not deleted under them. The
    // row deleted is the row shown: one another user changed since is shown again instead.
    if (!locked_) {
        engine::Record fresh = cursor_->LockForEdit(key);
        locked_ = key.rowid;
        CutLongTexts(fresh.values);
        if (fresh.values != rows_[active_].values) {
            ReleaseLock();
            Resync(key, active_);
            throw EDBEngineError(
                engine::kErrRecordChanged,
                {"Another user changed the row, so it was not deleted.",
                 "Look at it as it is now, and delete it again if it should still go."});
        }
    }
    {
        ScopeFail unlock([this] {
            if (state_ != TDataSetState::dsEdit)
                ReleaseLock();
        });
        cursor_->Delete(key);
    }
    locked_.reset();
    int index = active_;
    engine::Cursor::ReadScope scope(*cursor_);
    SetState(TDataSetState::dsBrowse);
    ReadAroundKey(key, index);
    DataEvent(TDataEvent::deDataSetChange);
}

void TTable::CheckBrowseMode() {
    Reads reads;
    Settle(reads);
}

void TTable::Settle(Reads& reads) {
    CheckActive();
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    if (reads.names.empty())
        reads.names = LookupReadScopes();
    DataEvent(TDataEvent::deUpdateRecord);
    if (modified_) {
        WriteRow(reads);
    } else {
        CancelRow(reads);
    }
}

// The writes of a settled row go to this table's file, not to the lookup tables: their read
// transactions may stay open across them. A lookup table with a pending row of its own settles it
// (a write) at its first look-up, so it gets none.
std::vector<std::unique_ptr<engine::Cursor::ReadScope>> TTable::LookupReadScopes() {
    std::vector<std::unique_ptr<engine::Cursor::ReadScope>> scopes;
    for (TField* f : lookupFields_) {
        TTable* source = f->LookupDataSet;
        if (source != this && source->cursor_ && source->state_ == TDataSetState::dsBrowse)
            scopes.push_back(std::make_unique<engine::Cursor::ReadScope>(*source->cursor_));
    }
    return scopes;
}

void TTable::ReleaseLock() {
    if (locked_ && cursor_)
        cursor_->Unlock(*locked_);
    locked_.reset();
}

engine::Value TTable::Lookup(const std::string& keyField, const engine::Value& keyValue,
                             const std::string& resultField) {
    CheckActive();
    TField* key = FieldByName(keyField);
    TField* result = FieldByName(resultField);
    CheckBrowseMode();
    if (key->FieldKind() != TFieldKind::fkData || result->FieldKind() != TFieldKind::fkData)
        Error("Field '" + keyField + "' not found");
    auto hit = cursor_->FindByKey(key->index_, keyValue);
    return hit ? hit->values[result->index_] : engine::Value::Null();
}

TTable::ReadTogether::ReadTogether(TTable& table, int viewRows)
    : table_(table), formerRows_(table.comingViewRows_) {
    if (!table.Active())
        return;
    scope_.emplace(*table.cursor_);
    table.comingViewRows_ = std::max(formerRows_, viewRows);
}

TTable::ReadTogether::~ReadTogether() {
    table_.comingViewRows_ = formerRows_;
}

bool TTable::Locate(const std::string& keyField, const engine::Value& keyValue) {
    CheckActive();
    TField* key = FieldByName(keyField);
    Reads reads;
    Settle(reads);
    if (key->FieldKind() != TFieldKind::fkData)
        Error("Field '" + keyField + "' not found");
    HoldRows(reads);  // the find and the rows around what it found
    auto hit = cursor_->FindByKey(key->index_, keyValue);
    if (!hit)
        return false;
    MakeCurrent(hit->RowKey(), WantedRows() / 2);
    return true;
}

bool TTable::LocatePrefix(const std::string& fieldName, const std::string& prefix) {
    CheckActive();
    TField* field = FieldByName(fieldName);
    Reads reads;
    Settle(reads);
    if (field->FieldKind() != TFieldKind::fkData)
        Error("Field '" + fieldName + "' not found");
    HoldRows(reads);
    auto hit = cursor_->FindFirstWithPrefix(field->index_, prefix);
    if (!hit)
        return false;
    MakeCurrent(hit->RowKey(), WantedRows() / 2);
    return true;
}

void TTable::MakeCurrent(const engine::Key& key, int index) {
    bof_ = eof_ = false;
    for (int i = 0; i < BufferRows(); ++i) {
        if (rows_[i].RowKey() == key) {
            active_ = i;
            DataEvent(TDataEvent::deDataSetScroll);
            return;
        }
    }
    // Read around the key itself, never around a number an earlier read gave it: another user's
    // insert or delete since would put another row at that number.
    engine::Cursor::ReadScope scope(*cursor_);
    ReadAroundKey(key, index);
    DataEvent(TDataEvent::deDataSetChange);
}

// ---------------------------------------------------------------------------------------------
// Fields and announcements

const TTable::Row* TTable::RowAt(int bufferIndex) const {
    if (!Active())
        return nullptr;
    int i = bufferIndex < 0 ? active_ : bufferIndex;
    if (i < 0 || i >= BufferRows())
        return nullptr;
    return &rows_[static_cast<size_t>(i)];
}

void TTable::SetFieldValue(TField* field, const engine::Value& value) {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        Error("Dataset not in edit or insert mode");
    if (field->FieldKind() != TFieldKind::fkData || field->index_ < 0)
        Error("Field '" + field->FieldName() + "' cannot be modified");
    Row& row = rows_[active_];
    row.values[static_cast<size_t>(field->index_)] = value;
    changed_[static_cast<size_t>(field->index_)] = true;
    modified_ = true;
    // Lookup fields follow their key at once; the views hear of the change either way.
    ScopeExit announce([&] { DataEvent(TDataEvent::deFieldChange, {field, 0}); });
    ComputeLookups(row);
}

void TTable::SetState(TDataSetState state) {
    if (state_ == state)
        return;
    state_ = state;
    if (state == TDataSetState::dsBrowse || state == TDataSetState::dsInactive)
        modified_ = false;
    DataEvent(TDataEvent::deUpdateState);
}

void TTable::DataEvent(TDataEvent event, const TDataEventInfo& info) {
    // A changed count goes out before whatever the read that learnt it leads to, when the rows
    // held are whole again.
    if (event != TDataEvent::deUpdateRecord && announcedCount_ != recordCount_) {
        announcedCount_ = recordCount_;
        Notify(TDataEvent::deRecordCount, {});
    }
    if (event != TDataEvent::deRecordCount)
        Notify(event, info);
}

void TTable::Notify(TDataEvent event, const TDataEventInfo& info) {
    auto sources = dataSources_;
    for (TDataSource* ds : sources)
        if (ds->Enabled)
            ds->NotifyLinks(event, info);
}
