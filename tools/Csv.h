// SPDX-License-Identifier: GPL-3.0-or-later
// CSV as spreadsheets write it (RFC 4180): records read one by one with the line each begins
// on, and fields written quoted where they must be. Knows nothing of tables.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

// A record that cannot be read: a quoted value that never ends, or text after a closing quote.
struct SyntaxError {
    std::string message;
    std::int64_t line = 0;  // where the fault was found, 1-based
    int column = 0;         // the value it was found in, 1-based
};

class Reader {
public:
    // Reads from `in`, which must outlive the reader. A UTF-8 byte-order mark at the start is
    // skipped. The separator is taken from the first line: ';' when it holds more semicolons
    // than commas outside quotes, else ','.
    explicit Reader(std::istream& in);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    char Separator() const { return separator_; }

    // Reads the next record into *fields, each value unquoted. Lines that are quite empty are
    // skipped: a spreadsheet writes even an empty row with its separators. A record ends at
    // CR LF, LF or CR outside quotes; inside quotes line breaks are kept as they are. Returns
    // false at the end of the input. Throws SyntaxError.
    bool Next(std::vector<std::string>* fields);

    // The line the record last read begins on, and its row as a spreadsheet numbers it (the
    // first record being row 1); the two differ once a value has held a line break.
    std::int64_t Line() const { return recordLine_; }
    std::int64_t Row() const { return recordRow_; }
    // Bytes taken from the input so far, the byte-order mark included.
    std::int64_t BytesRead() const { return consumed_ + static_cast<std::int64_t>(pos_); }

private:
    bool Fill();
    int Peek();
    int Get();
    void DetectSeparator();

    std::istream& in_;
    std::string buf_;
    size_t pos_ = 0;
    std::int64_t consumed_ = 0;  // bytes dropped from the front of buf_
    char separator_ = ',';
    std::int64_t line_ = 1, recordLine_ = 0, row_ = 0, recordRow_ = 0;
};

// `field` as a CSV value: quoted, with its quotes doubled, when it holds the separator, a quote
// or a line break, or begins or ends with a blank (which a spreadsheet would drop); else as it is.
std::string Quote(std::string_view field, char separator);

// `text` as a message shows it, every character seen: a tab as \t, a line break as \n or \r,
// other control characters as \xNN; the rest as it is.
std::string Visible(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view text);

}  // namespace csv
