// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only files, folders and mounts, and a crash's journal that cannot be undone there: each
// table opens read-only (and refuses every change plainly) or fails with a plain message, and
// not one byte in the folder changes. Runs the user as "nobody" when the suite runs as root,
// since root would write through permission bits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

namespace fs = std::filesystem;

// Gives a file to the user the program runs as; without root it is that user's already.
void Own(const std::string& path, const rel::User& user) {
    if (::geteuid() != 0)
        return;
    ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
}

void OwnAll(const std::string& dir, const rel::User& user) {
    Own(dir, user);
    for (auto& e : fs::directory_iterator(dir)) Own(e.path().string(), user);
}

// What a crash in the middle of a write leaves: the changed file and the journal that undoes it,
// copied while the writer's transaction is still open.
void MakeHotJournal(const std::string& dir) {
    rel::TempDir scratch;
    rel::MakeSalesFiles(scratch.Path(), 2000);
    rel::Sql writer(scratch.File("kupci.db"));
    ASSERT_EQ(
        writer.Exec(
            "PRAGMA cache_size = 1; BEGIN; UPDATE kupci SET ImeKupca = 'changed by a crash';"),
        "");
    fs::copy_file(scratch.File("kupci.db"), dir + "/kupci.db",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(scratch.File("kupci.db-journal"), dir + "/kupci.db-journal");
    writer.Exec("ROLLBACK");
}

enum class Runner { Root, Nobody };

struct ReadOnlyCase {
    const char* name;
    Runner runner;
    // Prepares the folder the user works in (the three files already made in `dir`); returns the
    // folder, or an empty string with *skip set.
    std::function<std::string(const std::string& dir, const std::string& mountPoint,
                              std::string* skip)>
        prepare;
    const char* openAnswer;                   // the start of the open command's answer
    std::vector<const char*> readOnlyTables;  // tables that must refuse changes
};

std::string NeedMount(std::string* skip) {
    *skip = "mount is not permitted here (needs root allowed to mount)";
    return {};
}

const rel::User& NobodyUser() {
    static const rel::User user = rel::Nobody().value_or(rel::User{::getuid(), ::getgid()});
    return user;
}

const ReadOnlyCase kCases[] = {
    {"FileWithoutWriteBitsAsRoot",
     Runner::Root,
     [](const std::string& dir, const std::string&, std::string*) {
         ::chmod((dir + "/Roba.db").c_str(), 0444);
         return dir;
     },
     "ok",
     {"roba"}},
    {"FileWithoutWriteBits",
     Runner::Nobody,
     [](const std::string& dir, const std::string&, std::string*) {
         OwnAll(dir, NobodyUser());
         ::chmod((dir + "/Roba.db").c_str(), 0444);
         return dir;
     },
     "ok",
     {"roba"}},
    {"ReadOnlyFolder",
     Runner::Nobody,
     [](const std::string& dir, const std::string&, std::string*) {
         OwnAll(dir, NobodyUser());
         ::chmod(dir.c_str(), 0555);
         return dir;
     },
     "ok",
     {"prodaja", "kupci", "roba"}},
    {"AnotherUsersFolderAndFiles",
     Runner::Nobody,
     [](const std::string& dir, const std::string&, std::string* skip) {
         if (::geteuid() == 0)
             return dir;
         *skip = "needs root, to run as a user other than the files' owner";
         return std::string();
     },
     "ok",
     {"prodaja", "kupci", "roba"}},
    {"ReadOnlyBindMountAsRoot",
     Runner::Root,
     [](const std::string& dir, const std::string& mnt, std::string* skip) {
         if (!rel::CanMount() || !rel::BindMount(dir, mnt).empty())
             return NeedMount(skip);
         if (!rel::RemountReadOnly(mnt).empty())
             return NeedMount(skip);
         return mnt;
     },
     "ok",
     {"prodaja", "kupci", "roba"}},
    {"ReadOnlyTmpfs",
     Runner::Nobody,
     [](const std::string& dir, const std::string& mnt, std::string* skip) {
         if (!rel::CanMount() || !rel::MountTmpfs(mnt, 1024).empty())
             return NeedMount(skip);
         for (auto& e : fs::directory_iterator(dir))
             fs::copy_file(e.path(), mnt + "/" + e.path().filename().string());
         OwnAll(mnt, NobodyUser());
         if (!rel::RemountReadOnly(mnt).empty())
             return NeedMount(skip);
         return mnt;
     },
     "ok",
     {"prodaja", "kupci", "roba"}},
    {"HotJournalInReadOnlyFolder",
     Runner::Nobody,
     [](const std::string& dir, const std::string&, std::string*) {
         MakeHotJournal(dir);
         OwnAll(dir, NobodyUser());
         ::chmod(dir.c_str(), 0555);
         return dir;
     },
     "error The table file holds a change left unfinished by a crash",
     {}},
    {"HotJournalOnReadOnlyMountAsRoot",
     Runner::Root,
     [](const std::string& dir, const std::string& mnt, std::string* skip) {
         MakeHotJournal(dir);
         if (!rel::CanMount() || !rel::BindMount(dir, mnt).empty())
             return NeedMount(skip);
         if (!rel::RemountReadOnly(mnt).empty())
             return NeedMount(skip);
         return mnt;
     },
     "error The table file holds a change left unfinished by a crash",
     {}},
    {"UnreadableFile",
     Runner::Nobody,
     [](const std::string& dir, const std::string&, std::string*) {
         ::chmod((dir + "/kupci.db").c_str(), 0600);
         return dir;
     },
     "error ",
     {}},
};

// Failures name the case, not its bytes.
void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, OpensReadOnlyOrFailsPlainlyAndChangesNothing) {
    const ReadOnlyCase& c = GetParam();
    std::optional<rel::User> user;
    if (c.runner == Runner::Nobody) {
        user = rel::Nobody();
        if (!user && ::geteuid() == 0)
            GTEST_SKIP() << "no unprivileged user to run as";
    }
    rel::TempDir dir, mountPoint;
    struct Mounted {
        std::string at;
        ~Mounted() {
            if (!at.empty())
                rel::Unmount(at);
        }
    } mounted;
    rel::MakeSalesFiles(dir.Path(), 5);
    std::string skip;
    std::string folder = c.prepare(dir.Path(), mountPoint.Path(), &skip);
    if (folder == mountPoint.Path())
        mounted.at = folder;
    if (folder.empty())
        GTEST_SKIP() << skip;
    const auto before = rel::Snapshot(folder);

    // The unprivileged user may not reach the build folder: it runs a copy from a folder it can.
    rel::TempDir programs;
    const std::string copy = programs.File("reliability_user");
    fs::copy_file(rel::ProgramPath("reliability_user"), copy);
    ::chmod(copy.c_str(), 0755);
    {
        rel::Child program({copy}, folder, user);
        std::string opened = program.Ask("open");
        EXPECT_EQ(opened.rfind(c.openAnswer, 0), 0u) << opened;
        EXPECT_EQ(opened.find("sqlite"), std::string::npos) << "not in plain words: " << opened;
        if (opened.rfind("error", 0) == 0) {
            EXPECT_NE(opened.find("File: " + folder + "/"), std::string::npos)
                << "names no file: " << opened;
        }
        for (const char* table : c.readOnlyTables) {
            const std::string t = table;
            SCOPED_TRACE(t);
            EXPECT_EQ(program.Ask("canmodify " + t), "ok false");
            EXPECT_EQ(program.Ask("last " + t), "ok");
            EXPECT_EQ(program.Ask("count " + t), "ok 5");
            for (const char* change : {"edit", "append", "insert", "delete"})
                EXPECT_EQ(program.Ask(std::string(change) + " " + t),
                          "error " + t + ": Cannot modify a read-only dataset")
                    << change;
            EXPECT_EQ(program.Ask("state " + t), "ok browse");
        }
        program.Ask("quit");
        program.Wait();
    }
    EXPECT_TRUE(rel::Snapshot(folder) == before) << "the folder changed";
    rel::Figure(std::string("read-only, ") + c.name,
                std::string(c.readOnlyTables.empty() ? "open refused plainly"
                                                     : "opened read-only, changes refused") +
                    ", folder unchanged byte for byte: " + (HasFailure() ? "NO" : "yes") +
                    (user ? " (as nobody)" : " (as root)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnly, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
