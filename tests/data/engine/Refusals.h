// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine's tests ask of a refusal: whether a call raised one, and the lines it says.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Error.h"

namespace testrefusals {

// The refusal `action` raises, or none.
inline std::optional<EDBEngineError> Refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDBEngineError& e) {
        return e;
    }
    return std::nullopt;
}

inline bool HasLine(const EDBEngineError& e, const std::string& line) {
    for (const auto& l : e.Lines())
        if (l == line)
            return true;
    return false;
}

}  // namespace testrefusals
