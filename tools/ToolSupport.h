// SPDX-License-Identifier: GPL-3.0-or-later
// What the commands of prodaja-tables share: the refusal they raise, the engine's words in one
// line, and a progress bar for long runs.
#pragma once

#include <cstdint>
#include <string>

#include "Error.h"

namespace tools {

// A refusal of the tool: printed on standard error, exit status 1.
struct Failure {
    std::string message;
};

// An engine's refusal as one line of the tool's messages: its lines joined, without those that
// only name the file, server table or column ("File: ..."), which the tool's message names
// already.
std::string EngineWords(const EDBEngineError& e);

// A bar on standard error while a long run goes on; only when it is a terminal and the run is
// large enough for one to be worth showing.
class Progress {
public:
    // `total` units of work (rows, bytes), of which at least `worthShowing` make a bar appear.
    Progress(const std::string& label, std::int64_t total, std::int64_t worthShowing);
    // `done` of the total are done; the bar ends its line once all are.
    void Update(std::int64_t done);

private:
    std::string label_;
    std::int64_t total_;
    bool shown_;
    int last_ = -1;
};

}  // namespace tools
