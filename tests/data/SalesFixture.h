// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the table layer's tests: the three table files made with the SQLite C API in the
// test process's one folder, plain reads of what a file holds, and the three tables declared as
// the program's window declares them.
//
// The engine resolves table files against the current directory it sees at its first open, so
// each test process gets one temporary folder, made its current directory before any test runs;
// every test makes and removes its files inside it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DataSource.h"
#include "Errors.h"
#include "Field.h"
#include "SalesTables.h"
#include "SqlFile.h"
#include "Table.h"

namespace engine {
// How a failed expectation prints a stored value.
void PrintTo(const Value& value, std::ostream* os);
}  // namespace engine

namespace salestest {

// The test process's folder (its current directory), and a file's full path in it.
const std::string& Folder();
std::string PathOf(const std::string& name);
// Removes every file in the folder.
void ClearFolder();

// An SQLite connection of the test's own, outside the engine. Creates the file when missing.
class Sql : public testsupport::SqlFile {
public:
    explicit Sql(const std::string& name) : SqlFile(PathOf(name)) {}  // a file name in the folder
};

// Runs `sql` on the file `name` in the folder (creating it) over a connection of its own.
void ExecOn(const std::string& name, const std::string& sql);

// The usual shape of the three files.
inline constexpr const char* kProdajaSchema =
    "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba INTEGER)";
inline constexpr const char* kKupciSchema =
    "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))";
inline constexpr const char* kRobaSchema =
    "CREATE TABLE roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250))";

// Makes the three files with the usual shape and a few rows: sales 1..3, customers 7 Ana,
// 8 Marko, 9 Jelena, goods 1 and 2.
void MakeStandardFiles();

// The components the window owns, declared alike. Created closed.
using Sales = TSalesTables;

// A view's link that records what it hears, as a grid would.
class RecordingLink : public TDataLink {
public:
    explicit RecordingLink(TDataSource* source = nullptr, int bufferCount = 1) {
        SetBufferCount(bufferCount);
        if (source)
            SetDataSource(source);
    }

    // The display texts of `field` in the rows this view shows, top to bottom.
    std::vector<std::string> Shown(const TField* field) const;

    int activeChanges = 0, dataSetChanges = 0, scrolls = 0, recordChanges = 0, editingChanges = 0;
    std::vector<const TField*> changedFields;  // null for a whole-row change
    // Runs when the table asks for pending editor text; a grid writes its cell editor here.
    std::function<void()> onUpdateData;
    int updateDataCalls = 0;

protected:
    void ActiveChanged() override { ++activeChanges; }
    void DataSetChanged() override { ++dataSetChanges; }
    void DataSetScrolled(int) override { ++scrolls; }
    void RecordChanged(TField* field) override {
        ++recordChanges;
        changedFields.push_back(field);
    }
    void EditingChanged() override { ++editingChanges; }
    void UpdateData() override {
        ++updateDataCalls;
        if (onUpdateData)
            onUpdateData();
    }
};

// A fixture with a clean folder and a fixed date format, so nothing depends on the machine.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs `action` and returns the message of the EDatabaseError or EDBEngineError it raises, or
// "<no error>".
template <class F>
std::string ErrorOf(F&& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no error>";
}

}  // namespace salestest
