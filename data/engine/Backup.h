// SPDX-License-Identifier: GPL-3.0-or-later
// Copies of table files taken while other programs work on them, and the hold that keeps every
// other program off a table file while it is replaced.
#pragma once

#include <string>
#include <vector>

#include "Error.h"

namespace engine {

// Copies each file of `sources` to the path at the same index of `targets` (new files) through
// SQLite's online backup. All as of one moment: every source is read-locked before the first is
// copied and released after the last, so the copies hold every write that had returned before
// the call and no part of a later one. Writers to the sources wait meanwhile (up to the engine's
// busy timeout). Each copy is on disk, in rollback-journal mode, when the call returns.
// Throws EDBEngineError naming the file that could not be read or written.
void BackupFiles(const std::vector<std::string>& sources, const std::vector<std::string>& targets);

// A hold on a table file against every other program: while it lives, no program can begin a
// transaction on the file (SQLite's lock bytes are taken) nor lock one of its rows (the engine's
// row-lock bytes are taken). Taken on the file, not its name: it stays with the file a rename
// replaces. The holding process must not open the file otherwise meanwhile.
class FileHold {
public:
    // Throws EDBEngineError when another program has a row of `path` locked (kErrRecordLocked),
    // is reading or writing it, or left an unfinished write in its journal (kErrWrite), or when
    // the file cannot be opened.
    explicit FileHold(const std::string& path);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

private:
    int fd_ = -1;
};

}  // namespace engine
