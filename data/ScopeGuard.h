// SPDX-License-Identifier: GPL-3.0-or-later
// Actions that must run on every way out of a scope (ScopeExit) or only when an error leaves it
// (ScopeFail): the undo and the announcements an operation owes its views whether it succeeds or
// not. An action run while an error unwinds must not hide that error: its own failure is dropped.
#pragma once

#include <exception>
#include <utility>

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() noexcept(false) {
        if (std::uncaught_exceptions() > unwinding_) {
            try {
                action_();
            } catch (...) {
            }
        } else {
            action_();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F action_;
    int unwinding_ = std::uncaught_exceptions();
};

template <class F>
class ScopeFail {
public:
    explicit ScopeFail(F action) : action_(std::move(action)) {}
    ~ScopeFail() {
        if (std::uncaught_exceptions() <= unwinding_)
            return;
        try {
            action_();
        } catch (...) {
        }
    }
    ScopeFail(const ScopeFail&) = delete;
    ScopeFail& operator=(const ScopeFail&) = delete;

private:
    F action_;
    int unwinding_ = std::uncaught_exceptions();
};
