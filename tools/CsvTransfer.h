// SPDX-License-Identifier: GPL-3.0-or-later
// Bringing rows of the program's three tables in from CSV and taking them out to CSV, with the
// program's own conversions: a value is accepted on import exactly when the grid would accept
// the same text typed (or pasted) into its cell.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Config.h"

namespace tools {

struct ImportOptions {
    // How dates that are not in ISO form (YYYY-MM-DD) are written; see IsDateFormat.
    std::string dateFormat = "dd.MM.yyyy";
    // The server whose table named after the file is meant; none for the table file.
    std::optional<engine::Config> server;
};

// Adds the rows of the CSV file `csvPath` ("-": standard input) to the table file `tableFile`,
// which must be named like one of the program's three files (Prodaja.db, kupci.db, Roba.db, in
// any letter case) and hold the columns the program needs.
//
// The CSV's first record names the columns it gives, matched to the program's columns of that
// table without regard to case; columns it leaves out get their defaults (a new row id for the
// key). All rows are written in one transaction: either all are added or none.
//
// Returns the number of rows added. Writes one line on `notes` for each value cut to its
// column's size. Throws Failure naming the CSV's line and column of the first fault, ending
// "Nothing was imported."; EDBEngineError when the engine cannot open the table file.
std::int64_t ImportCsv(const std::string& tableFile, const std::string& csvPath,
                       const ImportOptions& options, std::ostream& notes);

struct ExportOptions {
    char separator = ',';  // or ';', which spreadsheets in many European locales expect
    std::optional<engine::Config> server;  // as ImportOptions::server
};

// Writes the program's columns of every row of `tableFile`, in the table's order, as CSV: a
// header row naming them, dates in ISO form, values quoted where needed, lines ended by CR LF.
// To `csvPath` ("" or "-": standard output); a file is written whole or not at all, with a
// UTF-8 byte-order mark so that spreadsheets read its letters right. Rows are read in batches,
// so users editing the table meanwhile are never kept waiting.
//
// Returns the number of rows written. Throws Failure, or EDBEngineError when the engine cannot
// open the table file.
std::int64_t ExportCsv(const std::string& tableFile, const std::string& csvPath,
                       const ExportOptions& options);

// Whether `pattern` is a date format the import reads: d or dd, M or MM, and yy or yyyy, each
// once, with a separator that is not a letter or digit between them ("dd.MM.yyyy", "M/d/yy").
bool IsDateFormat(const std::string& pattern);

}  // namespace tools
