// SPDX-License-Identifier: GPL-3.0-or-later
// The one error reporter: how an error that escaped an event handler, or start-up, is shown.
#pragma once

#include <QString>
#include <exception>

// `message` as the error box shows it: a full stop is appended when the message is not empty and
// the code of its last character is above that of the full stop (letters, digits, "?", ":"),
// not after ".", "!", ")", "," or an apostrophe.
QString WithFullStop(const QString& message);

// The text of the run time's box for an error of class `className` raised in `module`:
// "Exception <class> in module <module> at <address>." and, on the next line, the message with a
// full stop unless it already ends in one.
//
// The address is 00000000: the C++ run time here records nowhere the place an exception was
// thrown from, and a made-up address would be worse than none.
QString RunTimeErrorText(const QString& className, const QString& module, const QString& message);

// The error reporter. Releases the mouse, any pressed button and a held scroll bar, drops
// EAbort, shows an Exception's message in a modal box (caption `title`, critical icon, OK) and
// any other error in the run time's box. Returns when the box is closed; never throws.
void ShowException(std::exception_ptr error, const QString& title) noexcept;

// The run time's own box ("Application Error", critical icon, OK) for `error`, whatever its
// class: used for a failure at start-up and for errors that are not Exceptions. Never throws.
void ShowRunTimeError(std::exception_ptr error) noexcept;
