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
    // The year a date typed without one gets, and the century of two-digit years; 0 means the
    // current year.
    int CurrentYear = 0;
};

// The settings in force; the program sets them from the system's locale at start.
TFormatSettings& FormatSettings();

bool IsValidDate(const TDate& date);
// The date written with the settings' short date format.
std::string FormatDate(const TDate& date, const TFormatSettings& settings = FormatSettings());
// The date read from `text` in the order of the settings' short date format: day, month and
// year numbers separated by any non-digit character; the year may be left out or given with two
// digits. None when the text is not such a date or not a calendar date.
std::optional<TDate> ParseDate(const std::string& text, const TFormatSettings& settings = FormatSettings());
// ISO form "YYYY-MM-DD", as dates are stored.
std::string IsoDate(const TDate& date);
std::optional<TDate> ParseIsoDate(const std::string& text);
