// SPDX-License-Identifier: GPL-3.0-or-later
// The program's error classes. Every failure the user sees is one of these, raised and shown
// once by the error box; nothing is returned as an ambiguous flag.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// The program's own error class: one message. Errors not derived from it (std::bad_alloc, ...)
// are shown by the run time's box instead of the error box.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    // The class name shown in the run time's box for errors that escape to it.
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

// A silent abort: the error box drops it without a word.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    const char* ClassName() const noexcept override { return "EAbort"; }
};

// A refusal of the table engine. The message is the engine's lines joined by line breaks, with
// empty and repeated lines left out; with no lines at all it is "BDE error $XXXX".
class EDBEngineError : public Exception {
public:
    EDBEngineError(int code, std::vector<std::string> lines);
    int ErrorCode() const noexcept { return code_; }
    const std::vector<std::string>& Lines() const noexcept { return lines_; }
    const char* ClassName() const noexcept override { return "EDBEngineError"; }

private:
    int code_;
    std::vector<std::string> lines_;  // as given, before empty and repeated ones are left out
};
