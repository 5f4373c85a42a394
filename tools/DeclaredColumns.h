// SPDX-License-Identifier: GPL-3.0-or-later
// The columns the program declares for its three tables, as the tool needs them, taken from the
// program's own declaration (data/SalesTables), and the rule by which a table file's columns
// satisfy them: the table layer's own binding rule and messages.
#pragma once

#include <string>
#include <vector>

#include "Engine.h"

class TField;
class TTable;

namespace tables {

struct DeclaredField {
    const char* name;
    engine::FieldType type;  // Integer, Date or String
    int size = 0;            // characters a String holds; 0 for the others
    const TField* field;     // the table layer's field: its conversions from text
};

struct DeclaredTable {
    const char* component;  // "prodaja": the prefix of its messages
    const char* file;       // "Prodaja.db"
    std::string table;      // the table's name inside a file the tool makes: "Prodaja"
    std::vector<DeclaredField> fields;
    const TTable* declaration;  // the table layer's table these are the data fields of
};

// prodaja, kupci, roba, in the order the program opens them.
const std::vector<DeclaredTable>& ProgramTables();

// The table whose file is named `fileName` (a path's last part, compared without regard to
// case, as the program finds its files), or nullptr.
const DeclaredTable* TableForFile(const std::string& fileName);

// Every way `columns` falls short of `table`, one message each, in declaration order, worded as
// the program words them ("prodaja: Field 'Datum' not found"). Empty when all is well.
std::vector<std::string> CheckDeclaredColumns(const DeclaredTable& table,
                                              const std::vector<engine::ColumnDesc>& columns);

}  // namespace tables
