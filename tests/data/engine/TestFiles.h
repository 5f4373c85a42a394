// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the engine's tests: table files made in a temporary folder with the SQLite C API,
// and plain reads of what a file holds, independent of the engine.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SqlFile.h"
#include "TempDir.h"

namespace testfiles {

using TempDir = testsupport::TempDir;

// An SQLite connection of the test's own, outside the engine. Creates the file when missing.
using Sql = testsupport::SqlFile;

// Runs `sql` on `file` (creating it) over a connection closed afterwards.
void ExecOn(const std::string& file, const std::string& sql);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
// The names in a folder, sorted, "." and ".." left out.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace testfiles
