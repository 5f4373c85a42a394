// SPDX-License-Identifier: GPL-3.0-or-later
#include "Error.h"

#include <algorithm>
#include <cstdio>

namespace {

// Builds an error's message from its lines in given order, without empty lines or repeats; code
// 0x2701 with no usable line gives "BDE error $2701".
std::string JoinLines(int code, const std::vector<std::string>& lines) {
    std::vector<const std::string*> kept;
    for (const auto& line : lines) {
        if (line.empty())
            continue;
        bool seen =
            std::any_of(kept.begin(), kept.end(), [&](const std::string* k) { return *k == line; });
        if (!seen)
            kept.push_back(&line);
    }
    if (kept.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "BDE error $%.4X", static_cast<unsigned>(code) & 0xFFFFu);
        return text;
    }
    std::string message;
    for (const auto* line : kept) {
        if (!message.empty())
            message += '\n';
        message += *line;
    }
    return message;
}

}  // namespace

// The base class is initialised before the members, so JoinLines reads the lines before they are
// moved into lines_, which keeps the empty and repeated ones too.
EDBEngineError::EDBEngineError(int code, std::vector<std::string> lines)
    : Exception(JoinLines(code, lines)), code_(code), lines_(std::move(lines)) {}
