// SPDX-License-Identifier: GPL-3.0-or-later
// Integer keys that are the row id under another name, and integer keys that only look like one:
// SQLite's rule decides (a lone PRIMARY KEY column declared exactly INTEGER, except when the
// column's own constraint says DESC). Rows are appended, with and without a key, to both kinds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "SalesFixture.h"

namespace salestest {
namespace {

struct KeyCase {
    const char* name;
    const char* schema;
    bool rowIdAlias;  // as SQLite decides it
};

const KeyCase kKeyCases[] = {
    {"IntegerPrimaryKey",
     "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
     "INTEGER)",
     true},
    {"LowerCase",
     "CREATE TABLE prodaja (IDProdaje integer primary key, Datum DATE, Kupac INTEGER, Roba "
     "INTEGER)",
     true},
    {"Ascending",
     "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY ASC, Datum DATE, Kupac INTEGER, Roba "
     "INTEGER)",
     true},
    {"TableConstraintDescending",
     "CREATE TABLE prodaja (IDProdaje INTEGER, Datum DATE, Kupac INTEGER, Roba INTEGER, "
     "PRIMARY KEY (IDProdaje DESC))",
     true},
    {"ColumnConstraintDescending",
     "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY DESC, Datum DATE, Kupac INTEGER, Roba "
     "INTEGER)",
     false},
    // SQLite makes an index for the unique column, none for the key.
    {"BesideAUniqueColumn",
     "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE UNIQUE, Kupac INTEGER, Roba "
     "INTEGER)",
     true},
    {"IntNotInteger",
     "CREATE TABLE prodaja (IDProdaje INT PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba INTEGER)",
     false},
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class RowIdKeyTest : public TablesTest, public ::testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        std::remove(PathOf("Prodaja.db").c_str());
        // Keys far from the row ids SQLite gives (1, 2, 3): the two cannot be mistaken.
        ExecOn("Prodaja.db",
               std::string(GetParam().schema) +
                   ";INSERT INTO prodaja VALUES (30, '2024-03-07', 9, 1), (10, '2024-03-05', 7, 1),"
                   " (20, '2024-03-06', 8, 2)");
        ASSERT_EQ(
            Sql("Prodaja.db").Text("SELECT IDProdaje = rowid FROM prodaja WHERE IDProdaje = 30"),
            GetParam().rowIdAlias ? "1" : "0")
            << "the case does not hold what SQLite makes of it";
        t_.OpenAll();
    }
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        t_.prodaja.First();
        while (!t_.prodaja.Eof()) {
            keys.push_back(t_.prodajaIDProdaje->Text());
            t_.prodaja.Next();
        }
        return keys;
    }
    Sales t_;
};

TEST_P(RowIdKeyTest, RowsComeInKeyOrderAndAnAppendedRowBecomesCurrent) {
    EXPECT_EQ(Keys(), (std::vector<std::string>{"10", "20", "30"}));
    t_.prodaja.Append();
    t_.prodajaIDProdaje->SetText("25");
    t_.prodajaDatum->SetText("01.05.2024");
    t_.prodaja.Post();
    EXPECT_EQ(t_.prodajaIDProdaje->Text(), "25") << "another row became current";
    EXPECT_EQ(t_.prodajaDatum->Text(), "01.05.2024");
    EXPECT_EQ(t_.prodaja.RecNo(), 3);
    // The row can be reached again and changed.
    ASSERT_TRUE(t_.prodaja.Locate("IDProdaje", engine::Value::Int(25)));
    t_.prodaja.Edit();
    t_.prodajaKupac->SetText("8");
    t_.prodaja.Post();
    EXPECT_EQ(Sql("Prodaja.db").Text("SELECT Kupac FROM prodaja WHERE IDProdaje = 25"), "8");
    EXPECT_EQ(Keys(), (std::vector<std::string>{"10", "20", "25", "30"}));
}

TEST_P(RowIdKeyTest, ASaleAppendedWithoutAKeyIsStoredAndShown) {
    t_.prodaja.Append();
    t_.prodajaDatum->SetText("02.05.2024");
    t_.prodajaKupac->SetText("7");
    t_.prodaja.Post();
    // The row id gives the key where it is the key; elsewhere the key stays empty, as stored.
    const std::string key = GetParam().rowIdAlias ? "31" : "";
    EXPECT_EQ(t_.prodajaIDProdaje->Text(), key);
    EXPECT_EQ(t_.prodajaDatum->Text(), "02.05.2024") << "another row became current";
    EXPECT_EQ(t_.prodaja.RecordCount(), 4);
    EXPECT_EQ(Sql("Prodaja.db")
                  .Text("SELECT ifnull(IDProdaje, '') FROM prodaja WHERE Datum = '2024-05-02'"),
              key);
    std::vector<std::string> keys = Keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << "the new row is not shown";
    EXPECT_EQ(keys.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Keys, RowIdKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace salestest
