#include "DeclaredColumns.h"

#include <strings.h>

namespace tables {

namespace {

enum class TypeClass { None, Integer, DateTime, String };

TypeClass ClassOf(engine::FieldType type) {
    using engine::FieldType;
    switch (type) {
        case FieldType::SmallInt:
        case FieldType::Integer:
        case FieldType::Word:
        case FieldType::AutoInc:
            return TypeClass::Integer;
        case FieldType::Date:
        case FieldType::Time:
        case FieldType::DateTime:
            return TypeClass::DateTime;
        case FieldType::String:
        case FieldType::FixedChar:
        case FieldType::Guid:
            return TypeClass::String;
        default:
            return TypeClass::None;
    }
}

}  // namespace

const std::vector<DeclaredTable>& ProgramTables() {
    using engine::FieldType;
    static const std::vector<DeclaredTable> kTables = {
        {"prodaja",
         "Prodaja.db",
         "Prodaja",
         {{"IDProdaje", FieldType::Integer},
          {"Datum", FieldType::Date},
          {"Kupac", FieldType::Integer},
          {"Roba", FieldType::Integer}}},
        {"kupci",
         "kupci.db",
         "kupci",
         {{"IDKupca", FieldType::Integer}, {"ImeKupca", FieldType::String, 250}}},
        {"roba",
         "Roba.db",
         "Roba",
         {{"IDRobe", FieldType::Integer}, {"ImeRobe", FieldType::String, 250}}},
    };
    return kTables;
}

const DeclaredTable* TableForFile(const std::string& fileName) {
    std::string name = fileName.substr(fileName.find_last_of('/') + 1);
    for (const auto& table : ProgramTables())
        if (::strcasecmp(name.c_str(), table.file) == 0)
            return &table;
    return nullptr;
}

std::vector<std::string> CheckDeclaredColumns(const DeclaredTable& table,
                                              const std::vector<engine::ColumnDesc>& columns) {
    std::vector<std::string> problems;
    const std::string prefix = std::string(table.component) + ": ";
    for (const auto& field : table.fields) {
        const engine::ColumnDesc* column = nullptr;
        for (const auto& c : columns)
            if (::strcasecmp(c.name.c_str(), field.name) == 0) {
                column = &c;
                break;
            }
        if (column == nullptr) {
            problems.push_back(prefix + "Field '" + field.name + "' not found");
        } else if (ClassOf(column->type) != ClassOf(field.type)) {
            problems.push_back(prefix + "Type mismatch for field '" + field.name +
                               "', expecting: " + engine::FieldTypeName(field.type) +
                               " actual: " + engine::FieldTypeName(column->type));
        }
    }
    return problems;
}

}  // namespace tables
