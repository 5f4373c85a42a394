// SPDX-License-Identifier: GPL-3.0-or-later
// A named pipe or a socket planted under the name of a table's journal, -wal or -shm: the
// engine's open, a read of a table already open, check and backup each refuse at once and name
// it, rather than wait on it for ever.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "ToolTest.h"

namespace {

using namespace tooltest;

struct Planted {
    const char* name;
    const char* suffix;
    bool socket;  // else a named pipe
};

void PrintTo(const Planted& p, std::ostream* os) {
    *os << p.name;
}

const Planted kPlanted[] = {
    {"PipeAsJournal", "-journal", false}, {"PipeAsWal", "-wal", false},
    {"PipeAsShm", "-shm", false},         {"SocketAsJournal", "-journal", true},
    {"SocketAsWal", "-wal", true},
};

// Makes the pipe or socket at `path`; returns what removes it.
std::function<void()> Plant(const std::string& path, bool socket) {
    if (!socket) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
        return [path] { ::unlink(path.c_str()); };
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return [path, fd] {
        ::close(fd);
        ::unlink(path.c_str());
    };
}

class PlantedFileTest : public ToolTest, public ::testing::WithParamInterface<Planted> {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        hangSeconds_ = 60;  // only a run that waits for ever takes that long
        Result r = Run({"demo", dir_});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs `call` on a thread of its own; when it has not returned after a minute, a writer
    // opens the pipe again and again, which lets each waiting open go on, and the call counts
    // as hung.
    static bool Hung(const std::string& pipe, const std::function<void()>& call) {
        auto running = std::async(std::launch::async, call);
        if (running.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
            running.get();
            return false;
        }
        while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        return true;
    }
};

TEST_P(PlantedFileTest, IsRefusedAtOnceByTheOpenAReadCheckAndBackup) {
    const Planted& planted = GetParam();
    const std::string file = File("kupci.db"), where = file + planted.suffix;
    const std::string said = "kupci.db" + std::string(planted.suffix) + " is " +
                             (planted.socket ? "a socket" : "a named pipe") + ", not a file";

    engine::Start();
    engine::Database db(dir_);
    auto open = engine::Cursor::Open(db, "kupci.db");  // the window, open before the pipe came
    open->BindColumns({0, 1});
    auto unplant = Plant(where, planted.socket);

    std::string opening;
    EXPECT_FALSE(Hung(where, [&] {
        try {
            engine::Cursor::Open(db, "kupci.db");
        } catch (const EDBEngineError& e) {
            opening = e.what();
        }
    })) << "the open waited on the planted file";
    EXPECT_NE(opening.find(said), std::string::npos) << opening;

    std::string reading = "read";
    EXPECT_FALSE(Hung(where, [&] {
        try {
            open->ReadAt(1, 10);
            reading = "";
        } catch (const EDBEngineError& e) {
            reading = e.what();
        }
    })) << "the open window's read waited on the planted file";
    // SQLite looks for a -wal beside a file in rollback mode, not for its -shm; a read names
    // a journal that is not a file.
    if (std::string(planted.suffix) == "-wal") {
        EXPECT_NE(reading, "") << "the read went on past the planted -wal";
    }
    if (std::string(planted.suffix) == "-journal") {
        EXPECT_NE(reading.find("kupci.db-journal"), std::string::npos) << reading;
    }

    Result check = Run({"check", dir_});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
    Result backup = Run({"backup", root_ + "/backups", dir_});
    EXPECT_EQ(backup.status, 1) << backup.err;
    EXPECT_NE(backup.err.find(said), std::string::npos) << backup.err;

    unplant();
    EXPECT_NO_THROW(open->ReadAt(1, 10)) << "the window's table works again once it is gone";
    EXPECT_EQ(Run({"check", dir_}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedFileTest, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
