// SPDX-License-Identifier: GPL-3.0-or-later
// Full disk and file-size limit: a post that cannot be written fails in the engine's words, the
// row stays pending with the user's values, the file stays sound, and the same post succeeds
// once there is room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "Harness.h"

namespace {

const char kFull[] = "The disk is full or the file has reached its size limit.";

// Writes a file until the file system refuses another byte, then gives back `room` bytes.
void FillUp(const std::string& path, off_t room) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(fd, size > room ? size - room : 0), 0);
    ::close(fd);
}

struct RoomCase {
    const char* name;
    // Takes the room away from the user's process; returns a reason to skip, empty to go on.
    std::function<std::string(const std::string& dir, rel::Child& user)> takeRoom;
    std::function<void(const std::string& dir, rel::Child& user)> giveRoom;
    bool needsMount;
};

const RoomCase kRoomCases[] = {
    {"FullFileSystem",
     [](const std::string& dir, rel::Child&) {
         FillUp(dir + "/filler", 32768);
         return std::string();
     },
     [](const std::string& dir, rel::Child&) { ::unlink((dir + "/filler").c_str()); }, true},
    {"FileSizeLimit",
     [](const std::string& dir, rel::Child& user) {
         struct stat st;
         ::stat((dir + "/kupci.db").c_str(), &st);
         // Room for a few pages more than the file holds now.
         std::string answer = user.Ask("fsize " + std::to_string(st.st_size + 32768));
         return answer == "ok" ? std::string() : "cannot set the file-size limit: " + answer;
     },
     [](const std::string&, rel::Child& user) { EXPECT_EQ(user.Ask("fsize inf"), "ok"); }, false},
};

// Failures name the case, not its bytes.
void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}

class NoRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(NoRoom, PostFailsPlainlyKeepsTheRowAndSucceedsOnceThereIsRoom) {
    const RoomCase& c = GetParam();
    rel::TempDir dir;
    struct Mounted {
        std::string at;
        ~Mounted() {
            if (!at.empty())
                rel::Unmount(at);
        }
    } mounted;
    if (c.needsMount) {
        if (!rel::CanMount())
            GTEST_SKIP() << "mount is not permitted here (needs root allowed to mount a tmpfs)";
        ASSERT_EQ(rel::MountTmpfs(dir.Path(), 256), "");
        mounted.at = dir.Path();
    }
    rel::MakeSalesFiles(dir.Path(), 20);
    auto user = std::make_unique<rel::Child>(
        std::vector<std::string>{rel::ProgramPath("reliability_user")}, dir.Path());
    ASSERT_EQ(user->Ask("open"), "ok");
    std::string skip = c.takeRoom(dir.Path(), *user);
    if (!skip.empty())
        GTEST_SKIP() << skip;

    // Customers of the longest name the field takes, until one does not fit.
    std::string refusal;
    int id = 1000, posted = 0;
    const std::string name(250, 'y');
    for (; id < 1400 && refusal.empty(); ++id) {
        ASSERT_EQ(user->Ask("append kupci"), "ok");
        ASSERT_EQ(user->Ask("set kupci IDKupca " + std::to_string(id)), "ok");
        ASSERT_EQ(user->Ask("fill kupci ImeKupca y 250"), "ok");
        std::string answer = user->Ask("post kupci");
        if (answer == "ok")
            ++posted;
        else
            refusal = answer;
    }
    --id;
    ASSERT_FALSE(refusal.empty()) << "every post fitted";
    EXPECT_EQ(refusal.rfind(std::string("error ") + kFull, 0), 0u) << refusal;
    EXPECT_NE(refusal.find(dir.File("kupci.db")), std::string::npos) << refusal;
    EXPECT_EQ(user->Ask("state kupci"), "ok insert");
    EXPECT_EQ(user->Ask("get kupci IDKupca"), "ok " + std::to_string(id));
    EXPECT_EQ(user->Ask("get kupci ImeKupca"), "ok " + name);
    EXPECT_EQ(rel::IntegrityCheck(dir.File("kupci.db")), "ok");
    EXPECT_EQ(rel::Sql(dir.File("kupci.db"), true).Text("SELECT count(*) FROM kupci"),
              std::to_string(20 + posted));

    c.giveRoom(dir.Path(), *user);
    EXPECT_EQ(user->Ask("post kupci"), "ok");
    EXPECT_EQ(user->Ask("state kupci"), "ok browse");
    rel::Sql sql(dir.File("kupci.db"), true);
    EXPECT_EQ(sql.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = " + std::to_string(id)), name);
    EXPECT_EQ(rel::IntegrityCheck(dir.File("kupci.db")), "ok");
    user->Ask("quit");
    user->Wait();
    rel::Figure(std::string("full disk, ") + c.name,
                std::to_string(posted) + " posts fitted, the next refused with \"" + kFull +
                    "\", row kept pending, integrity ok, posted once there was room: " +
                    (HasFailure() ? "NO" : "yes"));
}

INSTANTIATE_TEST_SUITE_P(Ways, NoRoom, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
