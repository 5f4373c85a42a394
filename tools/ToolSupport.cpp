// SPDX-License-Identifier: GPL-3.0-or-later
#include "ToolSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tools {

// Turns an engine error into one line of words and draws a percentage bar on standard error. When
// only empty or naming lines are left out and nothing remains, the words fall back to what().
std::string EngineWords(const EDBEngineError& e) {
    std::string words;
    for (const auto& line : e.Lines()) {
        if (line.empty() || line.rfind("File: ", 0) == 0 || line.rfind("Column: ", 0) == 0 ||
            line.rfind("Server table: ", 0) == 0)
            continue;
        words += (words.empty() ? "" : " ") + line;
    }
    return words.empty() ? e.what() : words;
}

Progress::Progress(const std::string& label, std::int64_t total, std::int64_t worthShowing)
    : label_(label), total_(total), shown_(total >= worthShowing && ::isatty(STDERR_FILENO)) {}

void Progress::Update(std::int64_t done) {
    if (!shown_ || total_ <= 0)
        return;
    // Capping `done` at the total keeps this at 100 or less: 30 of 120 gives 25, 150 of 120 gives
    // 100.
    int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == last_)
        return;
    last_ = percent;
    // 25 percent draws 10 of the 40 marks.
    std::string bar(static_cast<size_t>(percent * 40 / 100), '#');
    std::fprintf(stderr, "\r%-12s [%-40s] %3d%%", label_.c_str(), bar.c_str(), percent);
    if (percent == 100)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace tools
