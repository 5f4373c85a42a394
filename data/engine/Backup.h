// SPDX-License-Identifier: GPL-3.0-or-later
// Copies of table files taken while other programs work on them, the hold that keeps every
// other program off a table file while it is replaced, and the journal of a restore.
#pragma once

#include <optional>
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
// transaction on the file (SQLite's lock bytes are taken), lock one of its rows (the engine's
// row-lock bytes are taken) nor open it through the engine (its open byte is taken). Taken on
// the file, not its name: it stays with the file a rename replaces. The holding process must
// not open the file otherwise meanwhile.
class FileHold {
public:
    // Throws EDBEngineError when another program has a row of `path` locked (kErrRecordLocked),
    // has the file open, even idle (kErrRestoring; unless `evenIfOpen`, when the open byte is
    // left to it), is reading or writing it, or left an unfinished write in its journal
    // (kErrWrite), or when the file cannot be opened.
    explicit FileHold(const std::string& path, bool evenIfOpen = false);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    // Another program had the file open when it was held (only with `evenIfOpen`).
    bool OpenElsewhere() const { return openElsewhere_; }

private:
    int fd_ = -1;
    bool openElsewhere_ = false;
};

// The journal a restore keeps in the tables' folder from before its first change until after its
// last, so that a restore stopped halfway (killed, the power cut, an I/O error) is finished or
// undone by the next one, and nothing opens the tables meanwhile. The restoring process holds an
// open-file-description write lock on the whole journal while it lives.
constexpr const char* kRestoreJournal = ".prodaja-restore";

struct RestoreJournal {
    // Preparing: copies and second names are being made; nothing is replaced yet, so a restore
    // stopped here is undone. Replacing: all are made and the tables are being renamed over, so
    // it is finished. Undoing: a rename failed and the tables are being put back.
    enum class State { Preparing, Replacing, Undoing };
    struct File {
        std::string table;  // the table file replaced, an absolute path
        std::string copy;   // the backup's copy beside it, renamed onto it
        std::string kept;   // the replaced file's second name; empty when there was no file
    };
    State state = State::Preparing;
    std::string source;  // the backup's folder, absolute
    std::string folder;  // the tables' folder, absolute
    std::vector<File> files;
    // False for a journal cut short while it was first written: its restore had made nothing.
    bool complete = true;

    // The journal as first written, in the state Preparing; each later state is one line added
    // at its end (StateLine), which a stop can only leave whole or missing.
    std::string Text() const;
    static std::string StateLine(State state);
    // None when `text` is not a journal as Text() and StateLine() write it, nor the beginning
    // of one.
    static std::optional<RestoreJournal> Parse(const std::string& text);
    // The command that finishes the restore: prodaja-tables restore SRC DIR, quoted for a shell.
    std::string Command() const;
};

// Throws EDBEngineError (kErrRestoring) when `folder` holds a restore's journal: saying to wait
// when the restore is running, and which command finishes it when it was stopped halfway (or
// that the journal is not one, naming it). A journal cut short is let be: its restore had made
// nothing. Never waits, whatever lies under the journal's name.
void RefuseUnfinishedRestore(const std::string& folder);

}  // namespace engine
