// SPDX-License-Identifier: GPL-3.0-or-later
#include "SalesFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "FormatSettings.h"

namespace engine {

// Keeps the tests' table files in one temporary folder, fills them with standard rows and prints
// stored values when an expectation fails. Folder() makes the folder on its first call and enters
// it; the registered environment makes that call before the first test, and the path, clearing and
// SQL helpers go through the same function. TablesTest empties the folder around each test, so
// MakeStandardFiles can create its tables anew.
void PrintTo(const Value& value, std::ostream* os) {
    switch (value.kind) {
        case Value::Kind::Null:
            *os << "null";
            break;
        case Value::Kind::Integer:
            *os << "integer " << value.integer;
            break;
        case Value::Kind::Real:
            *os << "real " << value.real;
            break;
        case Value::Kind::Text:
            *os << "text '" << value.bytes << "'";
            break;
        case Value::Kind::Blob:
            *os << "blob of " << value.bytes.size() << " bytes";
            break;
    }
}

}  // namespace engine

namespace salestest {

namespace {

// mkdtemp writes the final name over the X's in place, so the pattern is a modifiable string and
// comes back as the real path.
std::string MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prodaja-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        std::abort();
    }
    if (::chdir(pattern.c_str()) != 0)
        std::abort();
    return pattern;
}

// Makes the folder current before the first test, so the engine's database is over it, and
// removes it after the last.
class FolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Folder(); }
    void TearDown() override {
        // The process leaves the folder before deleting it, and the error code keeps a failed
        // removal from throwing.
        std::error_code ec;
        ::chdir("/");
        std::filesystem::remove_all(Folder(), ec);
    }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FolderEnvironment);

}  // namespace

const std::string& Folder() {
    static const std::string folder = MakeFolder();
    return folder;
}

std::string PathOf(const std::string& name) {
    return Folder() + "/" + name;
}

// Only the contents go; the folder stays, since it is the current directory.
void ClearFolder() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

void ExecOn(const std::string& name, const std::string& sql) {
    Sql db(name);
    db.Exec(sql);
}

// The schemas are plain CREATE TABLE statements, so this fails on files that already hold these
// tables.
void MakeStandardFiles() {
    ExecOn("Prodaja.db", std::string(kProdajaSchema) +
                             ";INSERT INTO prodaja VALUES (1, '2024-03-05', 7, 1),"
                             " (2, '2024-03-06', 8, 2), (3, '2024-03-07', 9, 1)");
    ExecOn("kupci.db", std::string(kKupciSchema) +
                           ";INSERT INTO kupci VALUES (7, 'Ana'), (8, 'Marko'), (9, 'Jelena')");
    ExecOn("Roba.db",
           std::string(kRobaSchema) + ";INSERT INTO roba VALUES (1, 'Kruh'), (2, 'Mlijeko')");
}

// Maps each shown row to its buffer first; a view with no rows gives an empty list.
std::vector<std::string> RecordingLink::Shown(const TField* field) const {
    std::vector<std::string> texts;
    for (int row = 0; row < RecordCount(); ++row)
        texts.push_back(field->DisplayTextAt(BufferIndex(row)));
    return texts;
}

void TablesTest::SetUp() {
    ClearFolder();
    // Day comes first: "01.04.2024" means 1 April.
    FormatSettings().ShortDateFormat = "dd.MM.yyyy";
    FormatSettings().CurrentYear = 2024;
}

void TablesTest::TearDown() {
    ClearFolder();
}

}  // namespace salestest
