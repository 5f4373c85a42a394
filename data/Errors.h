// SPDX-License-Identifier: GPL-3.0-or-later
// Errors raised by the table layer.
#pragma once

#include <string>

#include "engine/Error.h"

// A refusal of the table layer: a missing field, a type mismatch, a value that does not convert.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

// Raises EDatabaseError with the component's name before the message ("prodaja: ...").
[[noreturn]] void DatabaseError(const std::string& message, const std::string& componentName);
[[noreturn]] void DatabaseError(const std::string& message);
