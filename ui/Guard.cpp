// SPDX-License-Identifier: GPL-3.0-or-later
#include "Guard.h"

#include <cstdio>

namespace {

ErrorReporter& InstalledReporter() {
    static ErrorReporter reporter;
    return reporter;
}

void WriteToStandardError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown exception\n");
    }
}

}  // namespace

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
    return std::exchange(InstalledReporter(), std::move(reporter));
}

void ReportError(std::exception_ptr error) noexcept {
    try {
        // Copied so a reporter that replaces itself while it runs stays alive until it returns.
        if (ErrorReporter reporter = InstalledReporter()) {
            reporter(error);
        } else {
            WriteToStandardError(error);
        }
    } catch (...) {
    }
}
