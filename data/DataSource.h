// SPDX-License-Identifier: GPL-3.0-or-later
// Data sources and data links: how views reach a table and hear of its changes.
//
// A table announces every change of state, current row and values to the data sources bound to
// it; each data source passes it on to its links (a grid, a pick list). A link also asks for a
// number of rows, and the table keeps that many rows read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TTable;
class TField;
class TDataLink;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum class TDataEvent {
    deFieldChange,    // a field of the current row changed (info: the field)
    deRecordChange,   // the current row's values changed
    deDataSetChange,  // the rows held were read again
    deDataSetScroll,  // the current row moved (info: rows the held rows shifted by)
    deUpdateState,    // the state changed
    deUpdateRecord,   // views: write pending editor text into the fields now
    deRecordCount,    // the record count the table last read changed (TTable::KnownRecordCount)
};

// What an announcement carries beside its kind.
struct TDataEventInfo {
    TField* field = nullptr;  // deFieldChange: the field that changed
    int shift = 0;            // deDataSetScroll: how many rows the held rows moved up by
};

class TDataSource {
public:
    explicit TDataSource(std::string name) : name_(std::move(name)) {}
    ~TDataSource();
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    const std::string& Name() const { return name_; }
    TTable* DataSet() const { return dataSet_; }
    void SetDataSet(TTable* table);
    TDataSetState State() const;

    // Typing into a bound view puts the table into edit state by itself.
    bool AutoEdit = true;
    bool Enabled = true;

    // Puts the table into edit state when AutoEdit is on and it is browsing. May throw.
    void Edit();

    // For its table: passes an announcement on to the views, and tells the most rows any of
    // them wants held.
    void NotifyLinks(TDataEvent event, const TDataEventInfo& info);
    int WantedRows() const;
    // Its table is being destroyed: the source is left bound to none.
    void TableDestroyed() { dataSet_ = nullptr; }

private:
    friend class TDataLink;  // a view joins and leaves the source's list of links
    std::string name_;
    TTable* dataSet_ = nullptr;
    std::vector<TDataLink*> links_;
};

// A view's link to a data source. The view derives from it and hears of changes through the
// virtual hooks, which the table calls on its own thread during its operations; a hook must not
// throw except UpdateData, whose error the operation raises.
class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* source);
    TTable* DataSet() const;
    bool Active() const;  // bound to an open table
    bool ReadOnly = false;
    bool Editing() const;  // the table is in edit or insert state

    // Rows this view shows; the table keeps at least that many read.
    int BufferCount() const { return bufferCount_; }
    void SetBufferCount(int count);
    // Rows available to this view (at most BufferCount) and the current row's place among them.
    int RecordCount() const;
    int ActiveRecord() const;
    // The table's buffer index of this view's row `row`, for TField::DisplayTextAt.
    int BufferIndex(int row) const { return firstRecord_ + row; }

    // Puts the table into edit state through the data source (automatic edit). Returns whether
    // the table is now editing. May throw.
    bool Edit();
    // Asks every view of the table to write its pending editor text. May throw.
    void UpdateRecord();

protected:
    virtual void ActiveChanged() {}
    virtual void DataSetChanged() {}
    virtual void DataSetScrolled(int /*distance*/) {}
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void EditingChanged() {}
    // The table's record count, as it last read it, changed.
    virtual void RecordCountChanged() {}
    // Write the editor's unwritten text into its field.
    virtual void UpdateData() {}

private:
    friend class TDataSource;
    friend class TTable;
    void DataEvent(TDataEvent event, const TDataEventInfo& info);
    void UpdateRange();
    TDataSource* dataSource_ = nullptr;
    int bufferCount_ = 1;
    int firstRecord_ = 0;
    bool wasActive_ = false;
    bool wasEditing_ = false;
    bool updating_ = false;
};
