// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables backup and restore: dated copies of a shop's three files taken while the
// program works on them, and putting one back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tools {

// Copies the three files of `dir` into a new folder DEST/prodaja-YYYY-MM-DDTHHMM (with -2, -3,
// ... when that name is taken), all as of one moment, and checks each copy: its columns, and
// `integrityProblems(path)`, which lists what is wrong with a file (nothing when it is whole).
// Then, when `keep` > 0, removes all but the newest `keep` of the backup folders under DEST,
// never the new one. Prints the new folder and each removed one. Throws Failure or
// EDBEngineError; a failed backup leaves nothing under DEST.
void MakeBackup(
    const std::string& dir, const std::string& dest, int keep,
    const std::function<std::vector<std::string>(const std::string&)>& integrityProblems);

// Puts the backup in `src` back into `dir` once `checkBackup(src)` (which prints its findings)
// returns true. Refuses, changing nothing, while another program holds any of the files in
// `dir`, or has one open even idle (unless `evenIfOpen`: then it says which must be started
// again). Each replaced file is kept beside its table as NAME.before-restore-YYYY-MM-DDTHHMMSS;
// each restored file is written under a temporary name, synced, and renamed into place. All
// three or none: a restore stopped halfway, found in `dir`, is first finished (when it was of
// `src`, that is all) or undone. Throws Failure or EDBEngineError.
void RestoreBackup(const std::string& src, const std::string& dir, bool evenIfOpen,
                   const std::function<bool(const std::string&)>& checkBackup);

}  // namespace tools
