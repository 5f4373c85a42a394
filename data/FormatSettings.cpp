// SPDX-License-Identifier: GPL-3.0-or-later
#include "FormatSettings.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Writes and reads dates by a pattern of day, month and year letters, and in a fixed ISO form that
// ignores the settings. ParseDate gets the order and separator from OrderOf, deals the numbers out
// in that order, widens a short year with WindowYear and checks the result with IsValidDate.
// FormatDate walks the same pattern and shortens a year only if InTwoDigitWindow says it can be
// read back. Both default to the one shared settings object.
enum class Part { Day, Month, Year };

// The order of the day, month and year in a pattern, and the character that separates them.
struct DateOrder {
    std::vector<Part> parts;
    char separator = '.';
};

DateOrder OrderOf(const std::string& pattern) {
    DateOrder order;
    bool separatorSeen = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        Part p;
        if (c == 'd')
            p = Part::Day;
        else if (c == 'M')
            p = Part::Month;
        else if (c == 'y')
            p = Part::Year;
        else {
            // Only the first non-blank character after a date part counts: "d. M. yyyy" gives '.',
            // and a closing '.' changes nothing.
            if (!separatorSeen && !order.parts.empty() && c != ' ') {
                order.separator = c;
                separatorSeen = true;
            }
            continue;
        }
        // A run of one letter is a single part, so "dd" adds Day once.
        if (order.parts.empty() || order.parts.back() != p)
            order.parts.push_back(p);
    }
    // Blanks between the numbers are the separator only when nothing else separates them
    // ("dd MM yyyy"), so that the date text shown reads back.
    if (!separatorSeen && pattern.find(' ') != std::string::npos)
        order.separator = ' ';
    // A pattern such as "MM/yyyy" has too few parts and is read as day, month, year, with the
    // separator already found kept.
    if (order.parts.size() != 3)
        order.parts = {Part::Day, Part::Month, Part::Year};
    return order;
}

int CurrentYear(const TFormatSettings& s) {
    if (s.CurrentYear != 0)
        return s.CurrentYear;
    auto today = std::chrono::year_month_day(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    return static_cast<int>(today.year());
}

// A two-digit year is the year nearest to the current one that ends in those digits: from 50
// years back to 49 ahead, so a sale of "1/5/99" stays in 1999 and the tie goes to the past.
int WindowYear(int twoDigits, int currentYear) {
    // With 2024 as current year, 99 gives 2099, past 2073, and becomes 1999; 74 becomes 1974. The
    // second correction matters late in a century: in 2080, 10 gives 2010, below 2030, and becomes
    // 2110.
    int year = currentYear - currentYear % 100 + twoDigits;
    if (year > currentYear + 49)
        year -= 100;
    if (year < currentYear - 50)
        year += 100;
    return year;
}

// The bounds must match WindowYear's, or a shortened year would read back as another one.
bool InTwoDigitWindow(int year, int currentYear) {
    return year >= currentYear - 50 && year <= currentYear + 49;
}

}  // namespace

// Returns a reference to a single object made at the first call; a change to it affects every
// later call that relies on the default argument.
TFormatSettings& FormatSettings() {
    static TFormatSettings settings;
    return settings;
}

bool IsValidDate(const TDate& d) {
    // The month range must be checked before the month indexes kDays.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    int days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    return d.day <= days;
}

std::string FormatDate(const TDate& date, const TFormatSettings& settings) {
    const std::string& f = settings.ShortDateFormat;
    std::string out;
    for (size_t i = 0; i < f.size();) {
        char c = f[i];
        // The run length picks the padding: day 5 is "5" for "d" and "05" for "dd". With 2024 as
        // current year, "yy" writes 1999 as "99" but 1950 as "1950".
        size_t n = 1;
        while (i + n < f.size() && f[i + n] == c) ++n;
        char buf[16];
        if (c == 'd') {
            std::snprintf(buf, sizeof buf, n >= 2 ? "%02d" : "%d", date.day);
            out += buf;
        } else if (c == 'M') {
            std::snprintf(buf, sizeof buf, n >= 2 ? "%02d" : "%d", date.month);
            out += buf;
        } else if (c == 'y') {
            // A year two digits cannot bring back is written in full, so the text reads back.
            if (n <= 2 && InTwoDigitWindow(date.year, CurrentYear(settings)))
                std::snprintf(buf, sizeof buf, "%02d", date.year % 100);
            else
                std::snprintf(buf, sizeof buf, "%04d", date.year);
            out += buf;
        } else {
            out.append(n, c);
        }
        i += n;
    }
    return out;
}

std::optional<TDate> ParseDate(const std::string& text, const TFormatSettings& settings) {
    DateOrder order = OrderOf(settings.ShortDateFormat);
    size_t i = 0, end = text.size();
    while (i < end && text[i] == ' ') ++i;
    while (end > i && text[end - 1] == ' ') --end;
    // The digit count is kept because "24" and "0024" have the same value, yet only the first is
    // widened to a full year.
    std::vector<std::pair<int, int>> numbers;  // value, digit count
    while (i < end) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        int value = 0, digits = 0;
        while (i < end && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Four digits at most, which also keeps value far from overflow.
            if (++digits > 4)
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        numbers.emplace_back(value, digits);
        if (i < end) {
            // The separator must follow its number directly; extra blanks are skipped only after
            // it.
            if (text[i] != order.separator)
                return std::nullopt;
            ++i;  // a separator after the last number is allowed ("1.2.2024.")
            while (i < end && text[i] == ' ') ++i;  // "1. 2. 2024"
        }
    }
    if (numbers.size() < 2 || numbers.size() > 3)
        return std::nullopt;
    TDate d;
    int yearDigits = 4;
    size_t k = 0;
    for (Part p : order.parts) {
        // A missing year uses up no number, so with "yyyy/MM/dd" the text "5/1" still gives month
        // 5, day 1. yearDigits then stays 4 and the widening below is passed over.
        if (p == Part::Year && numbers.size() == 2) {
            d.year = CurrentYear(settings);
            continue;
        }
        auto [value, digits] = numbers[k++];
        if (p == Part::Day)
            d.day = value;
        if (p == Part::Month)
            d.month = value;
        if (p == Part::Year) {
            d.year = value;
            yearDigits = digits;
        }
    }
    if (yearDigits <= 2)
        d.year = WindowYear(d.year, CurrentYear(settings));
    // Numbers were not range-checked until now; "31.2.2024" fails here.
    if (!IsValidDate(d))
        return std::nullopt;
    return d;
}

std::string IsoDate(const TDate& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

std::optional<TDate> ParseIsoDate(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    // With each of these positions a digit, the std::stoi calls below cannot throw.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    TDate d{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)),
            std::stoi(text.substr(8, 2))};
    if (!IsValidDate(d))
        return std::nullopt;
    return d;
}
