// SPDX-License-Identifier: GPL-3.0-or-later
#include "DeclaredColumns.h"

#include <strings.h>

#include "SalesTables.h"

namespace tables {

namespace {

// A declared field's type as the engine names it.
engine::FieldType TypeOf(const TField* field) {
    if (dynamic_cast<const TIntegerField*>(field))
        return engine::FieldType::Integer;
    if (dynamic_cast<const TDateField*>(field))
        return engine::FieldType::Date;
    // Every other field class counts as text, so a declaration using a further kind needs its own
    // case above.
    return engine::FieldType::String;
}

// The result points into the table's own strings and field objects, so the table must outlive it
// and keep its names unchanged.
DeclaredTable Describe(const TTable& table) {
    DeclaredTable declared;
    declared.component = table.Name().c_str();
    declared.file = table.TableName.c_str();
    declared.table = table.TableName.substr(0, table.TableName.rfind('.'));
    declared.declaration = &table;
    for (const TField* f : table.Fields()) {
        // Calculated and lookup fields have no column in the table file, so they are left out.
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        const engine::FieldType type = TypeOf(f);
        declared.fields.push_back(
            {f->FieldName().c_str(), type, type == engine::FieldType::String ? f->Size() : 0, f});
    }
    return declared;
}

}  // namespace

// The window's own declaration of the tables is the one the tool follows.
const std::vector<DeclaredTable>& ProgramTables() {
    // Declared before kTables because the descriptions there point into it; both are built on the
    // first call and kept until exit.
    static const TSalesTables declaration;
    static const std::vector<DeclaredTable> kTables = {
        Describe(declaration.prodaja), Describe(declaration.kupci), Describe(declaration.roba)};
    return kTables;
}

const DeclaredTable* TableForFile(const std::string& fileName) {
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept; "data/KUPCI.DB" becomes
    // "KUPCI.DB", which matches "kupci.db".
    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    for (const auto& table : ProgramTables())
        if (::strcasecmp(name.c_str(), table.file) == 0)
            return &table;
    return nullptr;
}

std::vector<std::string> CheckDeclaredColumns(const DeclaredTable& table,
                                              const std::vector<engine::ColumnDesc>& columns) {
    return table.declaration->ColumnProblems(columns);
}

}  // namespace tables
