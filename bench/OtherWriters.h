// SPDX-License-Identifier: GPL-3.0-or-later
// A move after another program's commit, over sales files with the change log and without it:
// the CPU our process spends on it, every thread's until the background work it started has
// ended, and the other program's commits refused as "database is locked" (bench/OtherWriters.cpp).
// Below it, what bench/app_bench.cpp lends the benchmark's other files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class TDBGrid;
class TForm1;

namespace bench {

// The scenario's folders, made once under `root` from the growth shapes with 5 % of the keys
// gone (1,000,000 sales; 10,000,000 too when `large`): a copy given the change log, a copy
// without it.
void MakeOtherWritersData(const std::string& root, bool large);
// The child process over one folder: prints its figures as "@key\tvalue" lines.
void RunOtherWriters(const std::string& folder);
// The other program: a plain SQLite connection without a busy timeout, as the sqlite3 shell
// opens one, committing to `file` each time it is asked on its standard input.
void RunPlainWriter(const std::string& file);
// Runs the scenario over every folder and prints its tables; a figure that misses its target is
// reported through Missed.
void RunAndPrintOtherWriters(const std::string& root, bool large);

// A part of this program in a process of its own (started with "--part PART FILE"), asked one
// byte on its standard input for each thing it does and answering one byte on its output.
class ChildPart {
public:
    ChildPart(const char* part, const std::string& file);
    ~ChildPart();  // closes its input, which ends it, and waits for it
    ChildPart(const ChildPart&) = delete;
    ChildPart& operator=(const ChildPart&) = delete;
    // The child's answer to `ask`; the benchmark fails when the child is gone.
    char Ask(char ask);

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// From app_bench.cpp.
[[noreturn]] void Fail(const std::string& what);
void Missed(const std::string& what);
const std::string& Self();  // this program, for child processes
std::map<std::string, double> RunPart(const std::string& part, const std::string& dir);
std::string GrowthDir(const std::string& root, std::int64_t rows, int gapPercent);
void StartApp();
std::unique_ptr<TForm1> ShowForm();
void Open(TForm1& form);
void FocusSales(TForm1& form);
void CloseForm(std::unique_ptr<TForm1>& form);
void Pump();
void KeyDown();
void Paint(const std::vector<QWidget*>& widgets);
std::vector<QWidget*> LoadPlain(const std::vector<QWidget*>& widgets);
void ReleaseThumb(TDBGrid* grid, int position);
// The bare program over the folder `dir`: reads the `n` sales after key `key` in a read
// transaction and their customers' names in another, as the growth table's baseline does.
std::function<void(std::int64_t key, int n)> BareSalesAfter(const std::string& dir);

}  // namespace bench
