// SPDX-License-Identifier: GPL-3.0-or-later
// Runs prodaja-tables as users run it, over a temporary folder, and reads back what it leaves.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Engine.h"

// A gtest fixture that starts a command-line program as a child process and lets a test check its
// exit status, its output and the files it leaves. SetUp makes a fresh root folder for each test
// and TearDown deletes it. Run hands over to RunProgram, which writes the input file, spawns the
// child with its three standard streams on files in the root, waits for it and returns a Result.
// The static helpers then read or prepare table files directly through SQLite or the engine; they
// take full paths, which File() builds for names under dir_.
extern char** environ;

namespace tooltest {

namespace fs = std::filesystem;

// status stays -1 when the program could not be started; otherwise it is the exit code, 128 plus
// the signal number, or kHung.
struct Result {
    int status = -1;
    std::string out, err;
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "prodaja-tables-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy of the
        // pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        root_ = buf.data();
        // Only the name is set here; the folder itself is not created.
        dir_ = root_ + "/tables";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the tool with `args`, its output caught in files beside the folder under test, and
    // `input` on its standard input.
    Result Run(std::vector<std::string> args, const std::string& input = "") {
        return RunProgram(PRODAJA_TABLES, std::move(args), input);
    }

    // The same with `program` (the tool built with its fault seam, say) and `extraEnv`
    // ("NAME=value") added to this process's environment.
    Result RunProgram(const std::string& program, std::vector<std::string> args,
                      const std::string& input = "",
                      const std::vector<std::string>& extraEnv = {}) {
        args.insert(args.begin(), program);
        // The extra settings go in front of the inherited ones, so a lookup that scans from the
        // start meets them first when a name occurs twice.
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        // envp and argv point into the strings of env and args, so both vectors must be complete
        // before the pointers are taken and stay unchanged until the spawn.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The stream files lie beside dir_, not in it, so a Listing of dir_ does not show them.
        std::string in = root_ + "/in", out = root_ + "/out", err = root_ + "/err";
        // Written even when the input is empty: the child then finds a file to open and reads end
        // of file at once.
        Write(in, input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        Result r;
        pid_t pid;
        // posix_spawn returns 0 or an error number and does not search PATH, so the program must
        // be given as a path.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            // With a limit, WNOHANG makes waitpid return 0 while the child runs, and the loop
            // polls about every 10 ms: hangSeconds_ = 2 allows 200 polls. Without one, waitpid
            // blocks and the loop body is not entered.
            int status = 0;
            // A run that waits for ever is killed after hangSeconds_ (when set): kHung.
            for (int waited = 0; ::waitpid(pid, &status, hangSeconds_ > 0 ? WNOHANG : 0) == 0;
                 ++waited) {
                if (waited >= hangSeconds_ * 100) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    // Replaces the status of the SIGKILL just sent, which would otherwise be
                    // reported as 128 + 9 = 137 instead of kHung.
                    status = -1;
                    break;
                }
                ::usleep(10000);
            }
            // An exit with code 3 gives 3; a child ended by SIGABRT (6) gives 134.
            r.status = status == -1        ? kHung
                       : WIFEXITED(status) ? WEXITSTATUS(status)
                                           : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }

    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller goes on.
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // A file that cannot be opened reads as an empty string, just like an empty file.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Name, type and size of each column, as the engine describes them.
    static std::vector<std::string> Columns(const std::string& dir, const std::string& file) {
        engine::Start();
        engine::Database db(dir);
        auto cursor = engine::Cursor::Open(db, file);
        std::vector<std::string> out;
        for (const auto& c : cursor->DescribeFields())
            out.push_back(c.name + " " + engine::FieldTypeName(c.type) + " " +
                          std::to_string(c.size));
        return out;
    }

    // Runs every statement in `sql`. An error is recorded without ending the test, so the message
    // and the connection are still released.
    static void Sql(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << error;
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Reads the first column of the first row. A query that fails or finds no row records a
    // failure and gives -1; a NULL there reads as 0.
    static std::int64_t Int(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* s = nullptr;
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        else
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return v;
    }

    // Each row `sql` selects, its values joined by '|', NULL written as NULL.
    static std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* s = nullptr;
        std::vector<std::string> rows;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        // s is still null when the statement did not prepare, and the result is then empty.
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                // SQLite's text pointer holds only until the next step, so it is copied into the
                // row at once. The values 1, NULL and 'a' become "1|NULL|a".
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                row += (i ? "|" : "") + std::string(text ? text : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return rows;
    }

    static std::vector<std::string> Listing(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order; sorting lets tests compare the whole list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    static constexpr int kHung = -2;  // Result::status of a run killed after hangSeconds_
    int hangSeconds_ = 0;             // 0: runs are waited for however long they take
    std::string root_, dir_;
};

}  // namespace tooltest
