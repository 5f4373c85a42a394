// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the reliability suite: the run's scale and figures, temporary folders,
// plain reads of table files outside the program, and child processes driven over pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace rel {

// The full run (./reliability.sh sets PRODAJA_RELIABILITY_FULL=1) or the reduced one in ctest.
bool FullRun();
// `reduced` in the reduced run, `full` in the full one.
int Scaled(int reduced, int full);
// A seed: PRODAJA_SEED when set, else a fresh random one. Printed by the caller.
unsigned Seed();

// Prints one line of a part's figures: "[figures] <part>: <text>".
void Figure(const std::string& part, const std::string& text);

// A folder on a memory file system (/dev/shm) where there is one, else "" (the temporary
// folder): for parts about users and input rather than disks, where fsync only costs time.
std::string MemoryParent();

using TempDir = testsupport::TempDir;

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Every entry of a folder with its bytes (folders as "<dir>"), to show that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& dir);
// Removes the three table files and whatever the engine and SQLite keep beside them.
void RemoveTableFiles(const std::string& dir);

// A connection of the suite's own to a table file, outside the program.
class Sql {
public:
    explicit Sql(const std::string& path, bool readOnly = false);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;
    bool Ok() const { return db_ != nullptr; }
    // Runs statements; returns SQLite's message on failure, empty on success.
    std::string Exec(const std::string& sql);
    // Every row, each column as text ("<null>" for null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    std::string Text(const std::string& sql);  // first column of the first row, or "<none>"

private:
    void* db_ = nullptr;
};

// PRAGMA integrity_check's answer for a file: "ok" when sound.
std::string IntegrityCheck(const std::string& path);

// The three files with their usual shapes, `rows` sales, customers and goods each.
void MakeSalesFiles(const std::string& dir, int rows);

// Whether this process may mount file systems (root in a namespace that allows it).
bool CanMount();
// Mounts a tmpfs of `sizeKb` at `dir`; returns an error text, empty on success.
std::string MountTmpfs(const std::string& dir, int sizeKb);
std::string RemountReadOnly(const std::string& dir);
std::string BindMount(const std::string& from, const std::string& to);
void Unmount(const std::string& dir);

// The unprivileged user a child runs as when the suite runs as root.
struct User {
    uid_t uid;
    gid_t gid;
};
std::optional<User> Nobody();

// A child program whose standard input and output are pipes to this process.
class Child {
public:
    // Starts `argv` in folder `cwd`, as `user` when given. Its standard error is this process's.
    Child(const std::vector<std::string>& argv, const std::string& cwd,
          std::optional<User> user = std::nullopt);
    ~Child();  // kills it when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    void Send(const std::string& line);
    // The next line it writes, without its line break; nullopt at the end of its output.
    std::optional<std::string> ReadLine();
    // Sends a command and returns the answer line.
    std::string Ask(const std::string& line);
    // The same, "<hung>" when no answer comes within `seconds`.
    std::string AskWithin(const std::string& line, int seconds);
    void Kill(int signal);
    // Waits for it to end; returns its wait status.
    int Wait();
    int ReadFd() const { return out_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// The path of a program built beside the suite (set at build time).
std::string ProgramPath(const std::string& name);

}  // namespace rel
