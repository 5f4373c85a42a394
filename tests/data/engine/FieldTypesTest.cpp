// SPDX-License-Identifier: GPL-3.0-or-later
// The field type and size the engine gives each declared SQL type, read from real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Engine.h"
#include "TestFiles.h"

namespace {

struct TypeCase {
    const char* column;  // the column's definition after its name
    const char* type;    // the field type's name as messages show it
    // The length for String and FixedChar, 255 where a String type declares none. It is 0 for the
    // other types, so the digits of DECIMAL(10,2) do not show here.
    int size;
};

// Type names match as whole words: INTEGERS and VARCHAR2(20) give Unknown, although each begins
// with a known name.
const TypeCase kTypeCases[] = {
    {"SMALLINT", "SmallInt", 0},
    {"INT2", "SmallInt", 0},
    {"INT", "Integer", 0},
    {"INTEGER", "Integer", 0},
    {"INT4", "Integer", 0},
    {"MEDIUMINT", "Integer", 0},
    {"BIGINT", "Largeint", 0},
    {"INT8", "Largeint", 0},
    {"WORD", "Word", 0},
    {"INTEGER PRIMARY KEY AUTOINCREMENT", "AutoInc", 0},
    {"INTEGER PRIMARY KEY", "Integer", 0},
    // The keyword must be the column's, not a word in another column's name or default.
    {"INTEGER PRIMARY KEY, \"autoincrement\" TEXT DEFAULT 'AUTOINCREMENT'", "Integer", 0},
    {"DATE", "Date", 0},
    {"TIME", "Time", 0},
    {"DATETIME", "DateTime", 0},
    {"TIMESTAMP", "DateTime", 0},
    {"VARCHAR(250)", "String", 250},
    {"VARCHAR ( 30 )", "String", 30},
    {"NVARCHAR(40)", "String", 40},
    {"VARCHAR", "String", 255},
    {"TEXT", "String", 255},
    {"CLOB", "String", 255},
    {"CHAR(10)", "FixedChar", 10},
    {"CHARACTER(3)", "FixedChar", 3},
    {"NCHAR(5)", "FixedChar", 5},
    {"GUID", "Guid", 0},
    {"UUID", "Guid", 0},
    {"REAL", "Float", 0},
    {"FLOAT", "Float", 0},
    {"DOUBLE", "Float", 0},
    {"MONEY", "Currency", 0},
    {"CURRENCY", "Currency", 0},
    {"NUMERIC", "BCD", 0},
    {"DECIMAL(10,2)", "BCD", 0},
    {"BOOLEAN", "Boolean", 0},
    {"BOOL", "Boolean", 0},
    {"MEMO", "Memo", 0},
    {"BLOB", "Blob", 0},
    {"", "Unknown", 0},
    {"STRING", "Unknown", 0},
    {"VARCHAR2(20)", "Unknown", 0},
    {"INTEGERS", "Unknown", 0},
};

std::string Lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Failures name the case by its column definition, not by its bytes.
void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << '"' << c.column << '"';
}

class FieldTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FieldTypeTest, DeclaredTypeGivesFieldTypeAndSize) {
    const TypeCase& c = GetParam();
    engine::Start();
    // SQL type names ignore letter case, so the lower-case spelling must give the same result.
    // Lower changes the whole definition, quoted names and defaults included.
    for (const std::string& column : {std::string(c.column), Lower(c.column)}) {
        SCOPED_TRACE("column c " + column);
        // Each spelling gets its own folder, since both create a table t in a file t.db.
        testfiles::TempDir dir;
        testfiles::ExecOn(dir.File("t.db"), "CREATE TABLE t (c " + column + ")");
        engine::Database db(dir.Path());
        auto cursor = engine::Cursor::Open(db, "t.db");
        const auto& fields = cursor->DescribeFields();
        // A definition may bring a second column along, as the quoted "autoincrement" one does, so
        // the number of fields is not fixed and only the first is checked.
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields[0].name, "c");
        EXPECT_STREQ(engine::FieldTypeName(fields[0].type), c.type);
        EXPECT_EQ(fields[0].size, c.size);
    }
}

// The case's name is its column definition's first five words and numbers joined by "_".
std::string CaseName(const ::testing::TestParamInfo<TypeCase>& info) {
    // GoogleTest accepts only letters, digits and underscores in these names and needs each to be
    // unique. DECIMAL(10,2) becomes DECIMAL_10_2.
    std::string name;
    int words = 0;
    for (const char* p = info.param.column; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            // A word starts where the name is empty or ends in "_", so a run of several separators
            // counts once.
            if (name.empty() || name.back() == '_')
                ++words;
            // The sixth word is dropped before its first character is added. The definition with
            // the quoted column becomes INTEGER_PRIMARY_KEY_autoincrement_TEXT, and the "_" left
            // at its end is removed below.
            if (words > 5)
                break;
            name += *p;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    // The column declared without a type leaves nothing to join, and an empty name would be
    // refused.
    return name.empty() ? "NoType" : name;
}

INSTANTIATE_TEST_SUITE_P(DeclaredTypes, FieldTypeTest, ::testing::ValuesIn(kTypeCases), CaseName);

TEST(FieldTypes, ColumnsComeInFileOrderWithTheirDeclaredTypes) {
    engine::Start();
    testfiles::TempDir dir;
    testfiles::ExecOn(dir.File("Prodaja.db"),
                      "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac "
                      "INTEGER, Roba INTEGER)");
    engine::Database db(dir.Path());
    auto cursor = engine::Cursor::Open(db, "Prodaja.db");
    std::vector<std::string> seen;
    for (const auto& f : cursor->DescribeFields())
        seen.push_back(f.name + " " + engine::FieldTypeName(f.type) + " " + f.declaredType);
    // Comparing whole lists checks the order and the number of columns along with each name, field
    // type and the declared type as written in the file.
    EXPECT_EQ(seen, (std::vector<std::string>{"IDProdaje Integer INTEGER", "Datum Date DATE",
                                              "Kupac Integer INTEGER", "Roba Integer INTEGER"}));
}

}  // namespace
