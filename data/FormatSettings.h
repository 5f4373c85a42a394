// SPDX-License-Identifier: GPL-3.0-or-later
// How dates are written and read: the system's short date format, settable so that nothing
// depends on the machine's locale in tests.
#pragma once

#include <optional>
#include <string>

struct TDate {
    int year = 0, month = 0, day = 0;
    bool operator==(const TDate&) const = default;
};

struct TFormatSettings {
    // A pattern of d, dd, M, MM, yy, yyyy and separators, as Qt writes short date formats.
    std::string ShortDateFormat = "dd.MM.yyyy";
    // The year a date typed without one gets, and the middle of the hundred years two-digit
    // years stand for; 0 means the current year.
    int CurrentYear = 0;
};

// The settings in force; the program sets them from the system's locale at start.
TFormatSettings& FormatSettings();

bool IsValidDate(const TDate& date);
// The date written with the settings' short date format; where the format has a two-digit year
// and the date lies outside the years two digits are read as, the year is written in full.
std::string FormatDate(const TDate& date, const TFormatSettings& settings = FormatSettings());
// The date read from `text` in the order of the settings' short date format: day, month and
// year numbers separated by the format's separator; the year may be left out (the current year)
// or given with one or two digits (the nearest such year, 50 back to 49 ahead of the current
// year). None when the text is not such a date or not a calendar date.
std::optional<TDate> ParseDate(const std::string& text,
                               const TFormatSettings& settings = FormatSettings());
// ISO form "YYYY-MM-DD", as dates are stored.
std::string IsoDate(const TDate& date);
std::optional<TDate> ParseIsoDate(const std::string& text);
