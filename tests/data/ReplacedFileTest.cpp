// SPDX-License-Identifier: GPL-3.0-or-later
// A table file removed or replaced while the tables have it open, and a journal that is a link:
// a change is refused in words that name the file, the user's row stays pending, and the file
// now at the table's place is left as the other program made it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "SalesFixture.h"

namespace salestest {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const char kReplaced[] = "Prodaja.db was removed or replaced while the program had it open.";

struct Replacement {
    const char* name;
    // Puts `fresh` (a table file of the same shape) in the place of `path`, or removes `path`.
    std::function<void(const std::string& path, const std::string& fresh)> replace;
};

const Replacement kReplacements[] = {
    {"Removed", [](const std::string& path, const std::string&) { fs::remove(path); }},
    {"RenamedOver",
     [](const std::string& path, const std::string& fresh) { fs::rename(fresh, path); }},
    {"RemovedAndCopiedAgain",
     [](const std::string& path, const std::string& fresh) {
         fs::remove(path);
         fs::copy_file(fresh, path);
     }},
};

void PrintTo(const Replacement& c, std::ostream* os) {
    *os << c.name;
}

class ReplacedFileTest : public TablesTest, public ::testing::WithParamInterface<Replacement> {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        ExecOn("fresh.db", kProdajaSchema);
        ExecOn("fresh.db", "INSERT INTO prodaja VALUES (1, '2025-01-01', 8, 2)");
        t_.OpenAll();
    }
    Sales t_;
};

TEST_P(ReplacedFileTest, ChangesAreRefusedNamingTheFileAndTheRowStaysPending) {
    const std::string path = PathOf("Prodaja.db");
    // One row being edited when the file goes, another change begun after.
    t_.prodaja.Edit();
    t_.prodajaKupac->SetText("9");
    GetParam().replace(path, PathOf("fresh.db"));
    const std::string after = fs::exists(path) ? Bytes(path) : "<none>";

    std::string posting = ErrorOf([&] { t_.prodaja.Post(); });
    EXPECT_EQ(posting.rfind(kReplaced, 0), 0u) << posting;
    EXPECT_NE(posting.find("File: " + path), std::string::npos) << posting;
    EXPECT_EQ(t_.prodaja.State(), TDataSetState::dsEdit);
    EXPECT_EQ(t_.prodajaKupac->Text(), "9") << "the user's value was dropped";
    t_.prodaja.Cancel();

    std::string editing = ErrorOf([&] { t_.prodaja.Edit(); });
    EXPECT_EQ(editing.rfind(kReplaced, 0), 0u) << editing;
    EXPECT_EQ(t_.prodaja.State(), TDataSetState::dsBrowse);

    t_.prodaja.Append();
    t_.prodajaIDProdaje->SetText("50");
    EXPECT_EQ(ErrorOf([&] { t_.prodaja.Post(); }).rfind(kReplaced, 0), 0u);
    EXPECT_EQ(t_.prodaja.State(), TDataSetState::dsInsert);
    t_.prodaja.Cancel();

    EXPECT_EQ(ErrorOf([&] { t_.prodaja.Delete(); }).rfind(kReplaced, 0), 0u);
    EXPECT_EQ(fs::exists(path) ? Bytes(path) : "<none>", after)
        << "the file in its place was written";
    // The other tables go on as before.
    t_.kupci.Edit();
    t_.kupciImeKupca->SetText("Ana P.");
    t_.kupci.Post();
    EXPECT_EQ(Sql("kupci.db").Text("SELECT ImeKupca FROM kupci WHERE IDKupca = 7"), "Ana P.");
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedFileTest, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program copies a file over the open one in place (the same file, new bytes) whose
// header matches what was read last: the next post must go into the copy, not write the rows
// read before back over it.
TEST_F(TablesTest, PostAfterACopyOverTheSameFileKeepsTheCopysRows) {
    MakeStandardFiles();
    const std::string path = PathOf("Prodaja.db");
    fs::copy_file(path, PathOf("copy.db"));
    // Both change once from the same state: their headers agree, their rows do not.
    ExecOn("Prodaja.db", "UPDATE prodaja SET Roba = 1 WHERE IDProdaje = 2");
    ExecOn("copy.db", "UPDATE prodaja SET Roba = 77 WHERE IDProdaje = 3");
    Sales t;
    t.OpenAll();
    t.prodaja.Edit();
    t.prodajaKupac->SetText("9");
    {
        std::ofstream over(path, std::ios::binary | std::ios::trunc);  // the same inode
        over << Bytes(PathOf("copy.db"));
    }
    t.prodaja.Post();
    Sql sql("Prodaja.db");
    EXPECT_EQ(sql.Text("SELECT Roba FROM prodaja WHERE IDProdaje = 3"), "77")
        << "the copy's row was overwritten";
    EXPECT_EQ(sql.Text("SELECT Kupac FROM prodaja WHERE IDProdaje = 1"), "9");
    EXPECT_EQ(sql.Text("PRAGMA integrity_check"), "ok");
}

// A journal that is a symbolic link is never followed by SQLite; the refusal says so instead of
// blaming a read-only folder.
TEST_F(TablesTest, ASymbolicLinkJournalIsNamedAsSuch) {
    MakeStandardFiles();
    const std::string journal = PathOf("Prodaja.db-journal");
    const std::string target = PathOf("elsewhere");
    struct Case {
        const char* name;
        const char* targetBytes;  // nullptr: the link leads nowhere
    } cases[] = {{"to nowhere", nullptr},
                 {"to an empty file", ""},
                 {"to a file with bytes", "not a journal"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        fs::remove(journal);
        if (c.targetBytes)
            std::ofstream(target, std::ios::binary) << c.targetBytes;
        fs::create_symlink(target, journal);
        Sales t;
        std::string message = ErrorOf([&] {
            t.OpenAll();
            t.prodaja.Edit();
            t.prodajaKupac->SetText("9");
            t.prodaja.Post();
        });
        EXPECT_EQ(message.rfind("Prodaja.db-journal is a symbolic link", 0), 0u) << message;
        EXPECT_EQ(message.find("read-only"), std::string::npos) << message;
        EXPECT_NE(message.find(journal), std::string::npos) << message;
        EXPECT_EQ(fs::exists(target) ? Bytes(target) : "<none>",
                  c.targetBytes ? c.targetBytes : "<none>");
    }
}

}  // namespace
}  // namespace salestest
