// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file work on table files, for the tool that makes, fills and checks them: making a file
// from columns the caller names, adding many rows in one transaction, and checking a file's
// pages. The program's own reads and writes go through Cursor (Engine.h).
//
// Failures are raised as EDBEngineError in the engine's words, the last line "File: PATH" as a
// Cursor's are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Engine.h"

namespace engine {

// A column of a table file to be made.
struct NewColumn {
    std::string name;
    // String, FixedChar, SmallInt, Integer, Word, Largeint, AutoInc, Boolean, Float, Currency,
    // BCD, Date, Time, DateTime, Guid, Memo or Blob: read back by Cursor::DescribeFields as given.
    FieldType type = FieldType::Integer;
    int size = 0;      // characters, for String and FixedChar
    bool key = false;  // the table's key, at most one column; an Integer key is the row id
};

// Gives the table file `path` (relative to `db`'s folder) the change log that files made by
// RowWriter::CreateFile carry: a ring of the last row changes kept by triggers in each writer's
// transaction, from which open programs learn where rows moved without walking the table.
// Nothing happens to a file that has it already (returns false). Throws EDBEngineError for a
// file that cannot be opened or written, or whose table is ordered by more than one column.
// Programs that had the file open before hear of the log only once they open it again.
bool AddChangeLog(Database& db, const std::string& fileName);

// Rows added to one table in one transaction: every row once Finish returns, none when the
// writer is destroyed unfinished or a row is refused.
class RowWriter {
public:
    // Makes the table file `path`, holding the one table `table` with `columns` in file order and
    // no rows, and returns a writer that fills every column in that order. Written without a
    // journal or syncs, as only a file nobody else has yet can be: the file is complete and on
    // disk once Finish returns, and removed when the writer is destroyed unfinished. Refuses when
    // anything is at `path` already, when the folder cannot take the file, and columns that
    // cannot be made (none, a name given twice, two keys, an AutoInc column that is not the key,
    // a type it cannot hold).
    static std::unique_ptr<RowWriter> CreateFile(const std::string& path, const std::string& table,
                                                 const std::vector<NewColumn>& columns);

    // Opens the table of the existing file `path` (the one Cursor::Open would choose) for adding
    // rows to `columns`, named as Cursor::DescribeFields names them; the table's other columns
    // get their defaults. Takes the file's write lock at once, waiting briefly for another
    // writer: no other row slips in between those added. Durable as the engine's own writes once
    // Finish returns.
    static std::unique_ptr<RowWriter> Append(const std::string& path,
                                             const std::vector<std::string>& columns);

    // Rolls back, or removes the file CreateFile made, unless finished.
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Adds a row: one value per column, in the order the columns were given; a null key gets the
    // next free number. A refused row (kErrKeyViolation for a value another row has, with a line
    // "Column: NAME" naming the column; kErrWrite otherwise) rolls back every row added, and every
    // later call fails.
    void Add(const std::vector<Value>& values);
    // Commits the rows added. Nothing more may be added afterwards.
    void Finish();

    const std::string& Path() const;

    struct Impl;

private:
    explicit RowWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every problem SQLite's check of the file's pages and indexes finds, one line each (at most
// 100), read on a connection of its own that only reads; empty when the file is whole. Damage
// that stops the check is the last problem listed. Throws EDBEngineError when the file is
// missing or cannot be opened as a table file at all.
std::vector<std::string> CheckIntegrity(const std::string& path);

}  // namespace engine
