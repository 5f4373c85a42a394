// SPDX-License-Identifier: GPL-3.0-or-later
#include "Csv.h"

namespace csv {

namespace {

// Both the size of one read and the amount of used input that may pile up before Fill drops it.
// Erasing in such large steps spares moving the rest of buf_ for every record.
constexpr size_t kChunk = 1 << 16;
constexpr int kEnd = -1;

}  // namespace

Reader::Reader(std::istream& in) : in_(in) {
    // The mark is three bytes long, so that many must be buffered before the comparison. Shorter
    // input ends the loop through Fill returning false, and compare then finds the strings
    // unequal.
    while (buf_.size() < 3 && Fill()) {
    }
    if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos_ = 3;
    DetectSeparator();
}

// Appends the next chunk of input; false when there is none. Drops what was read already,
// except while the first line is being looked at (pos_ is then at most 3).
bool Reader::Fill() {
    // Erasing shifts every offset into buf_. What pos_ loses consumed_ gains, so their sum,
    // BytesRead, is unchanged: 65536 + 0 becomes 0 + 65536.
    if (pos_ >= kChunk) {
        buf_.erase(0, pos_);
        consumed_ += static_cast<std::int64_t>(pos_);
        pos_ = 0;
    }
    char chunk[kChunk];
    in_.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets the stream's fail state; gcount still tells
    // how many bytes arrived, and they must be kept.
    std::streamsize n = in_.gcount();
    buf_.append(chunk, static_cast<size_t>(n));
    return n > 0;
}

int Reader::Peek() {
    if (pos_ == buf_.size() && !Fill())
        return kEnd;
    // Without the cast a byte 0xFF would turn into -1 where char is signed, and be taken for kEnd.
    return static_cast<unsigned char>(buf_[pos_]);
}

// At the end pos_ stays put, so further calls keep returning kEnd.
int Reader::Get() {
    int c = Peek();
    if (c != kEnd)
        ++pos_;
    return c;
}

// Scans with an index of its own and leaves pos_ alone, so that Next reads the same line again as
// the first record. "a;b,c;d" has two semicolons against one comma and gives ';'; a tie gives ','.
void Reader::DetectSeparator() {
    size_t commas = 0, semicolons = 0;
    bool quoted = false;
    for (size_t i = pos_;; ++i) {
        if (i == buf_.size() && !Fill())
            break;
        char c = buf_[i];
        if (c == '"')
            quoted = !quoted;  // a doubled quote toggles twice
        else if (!quoted && (c == '\n' || c == '\r'))
            break;
        else if (!quoted && c == ',')
            ++commas;
        else if (!quoted && c == ';')
            ++semicolons;
    }
    separator_ = semicolons > commas ? ';' : ',';
}

bool Reader::Next(std::vector<std::string>* fields) {
    fields->clear();
    for (int c = Peek(); c == '\n' || c == '\r'; c = Peek()) {
        Get();
        if (c == '\r' && Peek() == '\n')
            Get();
        ++line_;
        ++row_;
    }
    if (Peek() == kEnd)
        return false;
    // Set before any value is read, so that a SyntaxError thrown halfway finds Row() already on
    // this record.
    recordLine_ = line_;
    recordRow_ = ++row_;

    std::string field;
    auto lineBreak = [&](int c) {
        // CR LF is one break; a lone CR (old spreadsheets) is one too.
        if (c == '\n' || (c == '\r' && Peek() != '\n'))
            ++line_;
    };
    // Each turn reads one value and leaves what ended it in c. For "a," at the end of the input,
    // the comma brings a second turn that gets kEnd at once and adds an empty value, making two.
    for (;;) {
        int c = Get();
        if (c == '"' && field.empty()) {
            const std::int64_t opened = line_;
            for (;;) {
                c = Get();
                if (c == kEnd)
                    throw SyntaxError{"a quoted value that begins on line " +
                                          std::to_string(opened) + " never ends",
                                      opened, static_cast<int>(fields->size()) + 1};
                // Two quotes in a row stand for one and reading goes on; a quote before anything
                // else closes the value.
                if (c == '"') {
                    if (Peek() != '"')
                        break;
                    Get();
                }
                lineBreak(c);
                field += static_cast<char>(c);
            }
            c = Get();
            if (c != separator_ && c != '\n' && c != '\r' && c != kEnd)
                throw SyntaxError{"text after the closing quote of a value", line_,
                                  static_cast<int>(fields->size()) + 1};
        } else {
            // A quote inside an unquoted value is taken as it is, as spreadsheets do.
            while (c != separator_ && c != '\n' && c != '\r' && c != kEnd) {
                field += static_cast<char>(c);
                c = Get();
            }
        }
        fields->push_back(std::move(field));
        // A moved-from string has no specified content, and the next turn relies on field being
        // empty to recognise an opening quote.
        field.clear();
        if (c == separator_)
            continue;
        if (c == '\r' && Peek() == '\n')
            Get();
        if (c != kEnd)
            ++line_;
        return true;
    }
}

std::string Quote(std::string_view field, char separator) {
    bool needed = !field.empty() && (field.front() == ' ' || field.back() == ' ');
    for (char c : field) needed = needed || c == separator || c == '"' || c == '\n' || c == '\r';
    if (!needed)
        return std::string(field);
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string Visible(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\t':
                shown += "\\t";
                break;
            case '\n':
                shown += "\\n";
                break;
            case '\r':
                shown += "\\r";
                break;
            default:
                // Bytes from 0x80 up pass unchanged, so UTF-8 letters survive. 0x1B is split into
                // 1 and B and shown as \x1B.
                if (u < 0x20 || u == 0x7F)
                    shown += std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
                else
                    shown += c;
        }
    }
    return shown;
}

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop could read
        // past it.
        if (i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: C4 8D gives 4 << 6 | 0x0D, which is 0x10D.
            cp = cp << 6 | (b & 0x3F);
        }
        // Indexed by the sequence length n: the least value that needs that many bytes. C0 80
        // decodes to 0, below the 0x80 that two bytes require, and is refused.
        static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace csv
