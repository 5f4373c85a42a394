// SPDX-License-Identifier: GPL-3.0-or-later
// Tables: a dataset over one table file, with its declared fields, its state and a window of
// rows read from the engine.
//
// A table never holds the whole file: it holds as many rows as its views ask for, read when it
// opens, scrolls, or reads again after a post, cancel or delete; lookup fields are computed as
// rows are read. Every operation may throw (EDatabaseError, EDBEngineError); a failed operation
// leaves the state it had reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DataSource.h"
#include "Field.h"
#include "engine/Engine.h"

class TTable {
public:
    explicit TTable(std::string name);
    ~TTable();  // closes the table without posting a pending row
    TTable(const TTable&) = delete;
    TTable& operator=(const TTable&) = delete;

    const std::string& Name() const { return name_; }
    // The file name, relative to the current directory.
    std::string TableName;

    // Declares a field; the table owns it. Returns the field, valid as long as the table.
    template <class F, class... Args>
    F* AddField(Args&&... args) {
        auto field = std::make_unique<F>(this, std::forward<Args>(args)...);
        F* raw = field.get();
        AdoptField(std::move(field));
        return raw;
    }
    const std::vector<TField*>& Fields() const { return fieldList_; }
    // The declared field named `fieldName` without regard to case, or null.
    TField* FindField(const std::string& fieldName) const;
    // The same, or EDatabaseError "Field '%s' not found" with the table's name before it.
    TField* FieldByName(const std::string& fieldName) const;

    // State.
    bool Active() const { return state_ != TDataSetState::dsInactive; }
    TDataSetState State() const { return state_; }
    bool Modified() const { return modified_; }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool CanModify() const;
    bool IsEmpty();

    // Every way a file with `columns` falls short of the declared data fields, one message each
    // in declaration order, worded as opening it would word the first ("prodaja: Field 'Datum'
    // not found"). Empty when the file would bind.
    std::vector<std::string> ColumnProblems(const std::vector<engine::ColumnDesc>& columns) const;

    // Opens the file, binds the fields and reads the first rows; nothing when already open.
    void Open();
    // Drops a pending row without posting it and closes the file.
    void Close();

    // Moves. Each settles a pending row first.
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    // Moves by n rows, fewer at either end (then Eof or Bof is set). Returns the rows moved.
    int MoveBy(int n);
    // The number of rows, asked of the file now.
    std::int64_t RecordCount();
    // The number of rows as the table last read it: every read of rows reads the count too, in
    // the same read transaction. The table announces deRecordCount when it changes, so a view
    // shows it without asking the file. 0 while closed.
    std::int64_t KnownRecordCount() const { return recordCount_; }
    // The current row's record number (1-based); while inserting, the number of the row that was
    // current before. 0 when the table is empty.
    std::int64_t RecNo() const;
    // Makes record `recno` current (clamped to the table) and shows it in the middle of the rows
    // held.
    void SetRecNo(std::int64_t recno);
    // Makes the row held at `bufferIndex` current once the pending row is settled, wherever
    // settling moved it (an untouched new row vanishes, a posted row moves to its key's place).
    void MoveToRow(int bufferIndex);

    // Editing.
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    // Settles a pending row: views write their editor text, then a modified row is posted and an
    // untouched one cancelled.
    void CheckBrowseMode();
    // Whether the row being inserted was added at the end by Append.
    bool InsertIsAppend() const { return state_ == TDataSetState::dsInsert && insertAppended_; }

    // The `resultField` value of the first row whose `keyField` equals `keyValue`, or null.
    // Settles a pending row first; does not move the current row.
    engine::Value Lookup(const std::string& keyField, const engine::Value& keyValue,
                         const std::string& resultField);
    // Makes the first row whose `keyField` equals `keyValue` current; returns false (and moves
    // nothing) when there is none. Settles a pending row first.
    bool Locate(const std::string& keyField, const engine::Value& keyValue);
    // The same for the first row whose `fieldName` text begins with `prefix`, case ignored.
    bool LocatePrefix(const std::string& fieldName, const std::string& prefix);

    // Holds one read of the table's file across the calls made while it lives, so that a find
    // and the rows a newly attached view reads see one state of the file and cost one
    // transaction. `viewRows`: the rows of a view about to be attached, read with the find
    // instead of after it. Nothing may be written meanwhile (settle a pending row first); an
    // inactive table holds nothing.
    class ReadTogether {
    public:
        explicit ReadTogether(TTable& table, int viewRows = 0);
        ~ReadTogether();
        ReadTogether(const ReadTogether&) = delete;
        ReadTogether& operator=(const ReadTogether&) = delete;

    private:
        TTable& table_;
        int formerRows_;
        std::optional<engine::Cursor::ReadScope> scope_;
    };

    // Rows held, and the current row's index among them. For views and fields.
    int BufferRows() const { return static_cast<int>(rows_.size()); }
    int ActiveIndex() const { return active_; }

    // Called while the engine starts, with true before and false after (the busy pointer).
    static std::function<void(bool)> BusyHook;
    // Asks the user for a table server's password (none: cancelled); installed by the program
    // at its start, for tables kept on a server.
    static void SetPasswordPrompt(
        std::function<std::optional<std::string>(const std::string& prompt)> prompt);

    // For data sources and their views: a source bound to this table hears of every change; a
    // change in the rows the views want (BufferCountChanged) reads or drops rows to match;
    // UpdateRecord has the views write their pending editor text into the fields now.
    void Attach(TDataSource* source);
    void Detach(TDataSource* source);
    void BufferCountChanged();
    void UpdateRecord() { DataEvent(TDataEvent::deUpdateRecord); }

private:
    friend class TField;  // a field reads and writes its value in the rows held

    struct Row {
        engine::RowId rowid = 0;
        std::vector<engine::Value> order;   // with the row id, the row's key: its identity
        std::int64_t recno = 0;             // only places the row (the scroll bars)
        std::vector<engine::Value> values;  // one per data field
        std::vector<std::string> lookups;   // one per lookup field
        engine::Key RowKey() const { return {rowid, order}; }
    };

    void AdoptField(std::unique_ptr<TField> field);
    void BindFields();
    // The column `field` binds to, or null with the reason in *problem.
    const engine::ColumnDesc* ColumnFor(const TField* field,
                                        const std::vector<engine::ColumnDesc>& columns,
                                        std::string* problem) const;
    void BindLookup(TField* field);
    [[noreturn]] void Error(const std::string& message) const;
    void CheckActive() const;

    // Row access for fields.
    const Row* RowAt(int bufferIndex) const;
    void SetFieldValue(TField* field, const engine::Value& value);

    // Reading rows.
    int WantedRows() const;
    std::vector<Row> ToRows(std::vector<engine::Record> records, bool computeLookups = true);
    void CutLongTexts(std::vector<engine::Value>& values) const;
    void ComputeLookups(std::vector<Row>& rows);
    void ComputeLookups(Row& row);
    // Reads rows so that record `recno` (clamped) is current at index `index` (clamped). Only
    // a scroll bar's thumb goes by number: every other move goes by key.
    void ReadAround(std::int64_t recno, int index);
    // Reads rows so that the row with `key` is current at `index` (clamped); when it is gone, the
    // row after it in key order (before it, when it was the last). Returns false when the table
    // is empty.
    bool ReadAroundKey(const engine::Key& key, int index);
    // Reads the first (last) rows, the first (last) of them current.
    void ReadEdge(bool last);
    // Keeps the count read with the rows; the next announcement tells the views when it changed.
    void NoteRecordCount(std::int64_t count);
    // REQUIRES: inside a read scope of the cursor, where the count costs nothing more.
    void NoteRecordCount() { NoteRecordCount(cursor_->RecordCount()); }
    // One read transaction on each lookup table that is browsing, held across an action, so
    // that the names it computes (a changed key's, then the rows read again) share it.
    std::vector<std::unique_ptr<engine::Cursor::ReadScope>> LookupReadScopes();
    // Reads the rows again around the row with `key` (or where it was), keeping it at `index`.
    void Resync(const engine::Key& key, int index);
    void FillWindow();

    // Makes the row with `key` current: within the rows held when it is among them, else read
    // around it at `index`.
    void MakeCurrent(const engine::Key& key, int index);
    // The rows `read` returns, without their names; a read that fails leaves no rows held.
    template <class F>
    std::vector<Row> ReadRows(F&& read);
    // The rows the window holds after a read: the count beside them, then their names.
    void TakeRows(std::vector<Row> rows, int active);
    // The read transactions an action holds from settling its pending row to the end of its own
    // reads: this table's, opened once the row is written, and the lookup tables'.
    struct Reads {
        std::optional<engine::Cursor::ReadScope> rows;
        std::vector<std::unique_ptr<engine::Cursor::ReadScope>> names;
    };
    void HoldRows(Reads& reads) {
        if (!reads.rows)
            reads.rows.emplace(*cursor_);
    }
    // MoveBy past the rows a step reads into view.
    int LongStep(int n, Reads& reads);
    // CheckBrowseMode, leaving the transactions open for the reads that follow.
    void Settle(Reads& reads);
    void WriteRow(Reads& reads);
    void CancelRow(Reads& reads);
    void BeginInsert();
    Row NewRow() const;
    void EnterInsertState(bool appended);
    void SetState(TDataSetState state);
    void DataEvent(TDataEvent event, const TDataEventInfo& info = {});
    void Notify(TDataEvent event, const TDataEventInfo& info);
    void ReleaseLock();

    std::string name_;
    std::vector<std::unique_ptr<TField>> fields_;  // owned, in declaration order
    std::vector<TField*> fieldList_;
    std::vector<TField*> dataFields_, lookupFields_;
    std::vector<TDataSource*> dataSources_;
    int comingViewRows_ = 0;  // see ReadTogether

    std::unique_ptr<engine::Cursor> cursor_;
    TDataSetState state_ = TDataSetState::dsInactive;
    std::vector<Row> rows_;
    int active_ = 0;
    bool bof_ = true, eof_ = true;
    std::int64_t recordCount_ = 0;     // as last read
    std::int64_t announcedCount_ = 0;  // as the views last heard it
    bool modified_ = false;
    std::vector<bool> changed_;  // per data field, in the row being edited
    std::optional<engine::RowId> locked_;
    bool insertAppended_ = false;
    std::optional<engine::Key> insertReturn_;  // the row current before Insert or Append
    int insertReturnIndex_ = 0;
    std::int64_t insertRecNo_ = 0;
    bool opening_ = false;
};
