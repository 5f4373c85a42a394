// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps exceptions out of Qt's frames: every event override and slot of the program's widgets
// runs its body through Guarded, which hands any error to the one error reporter.
//
// Qt does not support exceptions unwinding through its event dispatch, so errors are caught at
// the program's own entry points and the event loop goes on. GUI thread only.
#pragma once

#include <exception>
#include <functional>
#include <utility>

using ErrorReporter = std::function<void(std::exception_ptr)>;

// Installs the reporter that ReportError calls; the application installs the error box at
// start-up. Returns the reporter installed before. With none installed, errors are written to
// standard error.
ErrorReporter SetErrorReporter(ErrorReporter reporter);

// Hands `error` to the installed reporter. Never throws: an error raised by the reporter itself
// has nowhere left to go and is dropped.
void ReportError(std::exception_ptr error) noexcept;

// Runs f(); an exception escaping it is reported and not rethrown.
template <class F>
void Guarded(F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        ReportError(std::current_exception());
    }
}

// As Guarded, for entry points that must return a value (event(), eventFilter()): returns f()'s
// result, or `onError` after reporting an exception.
template <class R, class F>
R GuardedOr(R onError, F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        ReportError(std::current_exception());
        return onError;
    }
}
