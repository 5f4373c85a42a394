// SPDX-License-Identifier: GPL-3.0-or-later
// Bad files: each generated bad file stands in for one of the three table files and is opened
// through the table layer as the open command does. Where it opens it is browsed, edited and
// posted; where anything fails the message must be the program's plain error, and a file that
// failed to open must be left byte for byte as it was. Crashes and sanitizer reports end the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "BadFiles.h"
#include "Harness.h"
#include "Tables.h"

namespace {

struct Outcome {
    int opened = 0, refused = 0, posted = 0, refusedPosts = 0, rowsBrowsed = 0;
    std::map<std::string, int> postRefusals;  // first line of the message, times seen
};

// The first line of a message, for the log.
std::string FirstLine(const std::string& message) {
    return message.substr(0, message.find('\n'));
}

// A message the user can act on: some text, the program's error class, and for the engine a file.
void ExpectPlain(const std::string& message, const std::string& what) {
    EXPECT_FALSE(message.empty()) << what << ": an empty message";
    EXPECT_EQ(message.find("SQLITE_"), std::string::npos) << what << ": " << message;
}

// Runs one step, catching the program's errors; anything else fails the test.
template <class F>
bool Try(const std::string& what, F&& step, std::string* message = nullptr) {
    try {
        step();
        return true;
    } catch (const Exception& e) {
        ExpectPlain(e.Message(), what);
        if (message)
            *message = e.Message();
        return false;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": an error that is not the program's: " << e.what();
        return false;
    }
}

// A text each field takes: a key no row has yet, a date, a name.
std::string ValidText(const TField* f) {
    static int nextKey = 100000;
    if (std::string(f->TypeName()) == "Integer")
        return f->FieldName().rfind("ID", 0) == 0 ? std::to_string(nextKey++) : "5";
    if (std::string(f->TypeName()) == "Date")
        return "05.03.2024";
    return "Novo ime";
}

enum class Change { Edit, AppendWithKey, AppendWithoutKey };

// Browses every row (every field's texts), then edits and posts the current row and a new one.
void BrowseAndEdit(TTable& t, Outcome& outcome) {
    const std::string name = t.Name();
    auto readRow = [&] {
        for (TField* f : t.Fields()) {
            (void)f->DisplayText();
            (void)f->Text();
            (void)f->IsNull();
        }
    };
    Try(name + " first", [&] { t.First(); });
    for (int i = 0; i < 2000 && t.Active() && !t.Eof(); ++i) {
        readRow();
        ++outcome.rowsBrowsed;
        if (!Try(name + " next", [&] { t.MoveBy(1); }))
            break;
    }
    Try(name + " last", [&] { t.Last(); });
    readRow();
    Try(name + " back", [&] { t.MoveBy(-2); });
    Try(name + " count", [&] { (void)t.RecordCount(); });
    if (!t.CanModify())
        return;

    for (Change change : {Change::Edit, Change::AppendWithKey, Change::AppendWithoutKey}) {
        std::string step = name + (change == Change::Edit ? " edit" : " append");
        if (!Try(step, [&] { change == Change::Edit ? t.Edit() : t.Append(); }))
            continue;
        for (TField* f : t.Fields()) {
            bool key = f->FieldName().rfind("ID", 0) == 0;
            if (f->CanModify() && !(key && change == Change::AppendWithoutKey))
                Try(step + " set " + f->FieldName(), [&] { f->SetText(ValidText(f)); });
        }
        readRow();
        std::string message;
        if (Try(
                step + " post", [&] { t.Post(); }, &message)) {
            ++outcome.posted;
            readRow();
        } else {
            // A table the engine let the user change must take the write: there is room here.
            EXPECT_EQ(message.rfind("The table file could not be written.", 0), std::string::npos)
                << step << ": a table opened for writing that cannot be written: " << message;
            ++outcome.refusedPosts;
            ++outcome.postRefusals[FirstLine(message)];
            std::printf("    %s refused: %s\n", step.c_str(), FirstLine(message).c_str());
            EXPECT_TRUE(t.State() == TDataSetState::dsEdit || t.State() == TDataSetState::dsInsert)
                << step << ": a failed post left its state";
            Try(step + " cancel", [&] { t.Cancel(); });
        }
    }
}

// The engine resolves table files against the folder current at its first open: one for all.
const std::string& Folder() {
    static rel::TempDir dir(rel::MemoryParent());  // about contents, not disks
    return dir.Path();
}

// A file whose header asks for a newer writer: SQLite only reads it, so the table must open
// read-only instead of taking edits it cannot post.
TEST(BadFiles, FileOfANewerFormatVersionOpensReadOnly) {
    ASSERT_EQ(::chdir(Folder().c_str()), 0);
    rel::UseFixedDateFormat();
    rel::RemoveTableFiles(Folder());
    for (const char* role : {"Prodaja.db", "kupci.db"})
        rel::WriteBytes(Folder() + "/" + role, rel::SoundFile(role, 3));
    std::string newer = rel::SoundFile("Roba.db", 3);
    newer[18] = 3;  // the file format's write version
    rel::WriteBytes(Folder() + "/Roba.db", newer);
    rel::SalesTables t;
    ASSERT_NO_THROW(t.OpenAll());
    EXPECT_FALSE(t.roba.CanModify());
    EXPECT_EQ(t.robaImeRobe->Text(), "Roba 1");
    try {
        t.roba.Edit();
        ADD_FAILURE() << "a file SQLite only reads was put into edit state";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "roba: Cannot modify a read-only dataset");
    }
    EXPECT_TRUE(rel::ReadBytes(Folder() + "/Roba.db") == newer);
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(BadFiles, EachOpensOrFailsPlainlyAndNothingCrashes) {
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    const auto files = rel::MakeBadFiles(seed);
    ASSERT_GE(files.size(), 60u);
    ASSERT_EQ(::chdir(Folder().c_str()), 0);
    rel::UseFixedDateFormat();
    std::map<std::string, std::string> sound;
    for (const char* role : {"Prodaja.db", "kupci.db", "Roba.db"})
        sound[role] = rel::SoundFile(role, 5);

    Outcome outcome;
    for (const rel::BadFile& bad : files) {
        SCOPED_TRACE(bad.name + " as " + bad.role);
        std::filesystem::remove_all((Folder() + "/" + bad.role));
        rel::RemoveTableFiles(Folder());
        for (auto& [role, bytes] : sound)
            if (role != bad.role)
                rel::WriteBytes((Folder() + "/" + role), bytes);
        const std::string path = (Folder() + "/" + bad.role);
        if (bad.kind == rel::BadFile::Kind::Folder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else if (bad.kind == rel::BadFile::Kind::DeviceLink) {
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        } else {
            rel::WriteBytes(path, bad.bytes);
        }

        auto tables = std::make_unique<rel::SalesTables>();
        std::string message;
        bool opened = Try(
            "open", [&] { tables->OpenAll(); }, &message);
        TTable* played = bad.role == "Prodaja.db" ? &tables->prodaja
                         : bad.role == "kupci.db" ? &tables->kupci
                                                  : &tables->roba;
        if (!played->Active()) {
            ++outcome.refused;
            EXPECT_FALSE(opened);
            // A refused file names itself, or the table and field it lacks.
            EXPECT_TRUE(message.find("File: " + path) != std::string::npos ||
                        message.find(": Field '") != std::string::npos ||
                        message.find(": Type mismatch") != std::string::npos)
                << message;
            if (bad.kind == rel::BadFile::Kind::File) {
                EXPECT_TRUE(rel::ReadBytes(path) == bad.bytes) << "the file changed";
            }
            EXPECT_FALSE(rel::Exists(path + "-journal"));
            std::printf("  %-40s refused: %s\n", bad.name.c_str(), FirstLine(message).c_str());
        } else {
            ++outcome.opened;
            std::printf("  %-40s opened%s%s\n", bad.name.c_str(),
                        played->CanModify() ? "" : " read-only",
                        opened ? "" : (", then: " + FirstLine(message)).c_str());
        }
        for (TTable* t : {&tables->prodaja, &tables->kupci, &tables->roba})
            if (t->Active())
                BrowseAndEdit(*t, outcome);
        tables.reset();
    }
    ASSERT_EQ(::chdir("/"), 0);
    for (auto& [message, times] : outcome.postRefusals)
        std::printf("  post refused %d times: %s\n", times, message.c_str());
    rel::Figure("bad files",
                std::to_string(files.size()) + " files: " + std::to_string(outcome.opened) +
                    " opened and were browsed (" + std::to_string(outcome.rowsBrowsed) +
                    " rows), " + std::to_string(outcome.refused) +
                    " refused with a plain message and left unchanged; " +
                    std::to_string(outcome.posted) + " posts written, " +
                    std::to_string(outcome.refusedPosts) + " refused with the row kept pending; " +
                    "crashes and sanitizer reports: 0");
}

}  // namespace
