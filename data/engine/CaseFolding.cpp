// SPDX-License-Identifier: GPL-3.0-or-later
#include "CaseFolding.h"

#include <algorithm>
#include <iterator>

namespace engine {

namespace {

// Decodes UTF-8 into code points, folds their case and encodes single code points back. FoldedUtf8
// steps through the bytes with NextCodePoint and gives each result to AppendFolded, which finds
// non-ASCII ones in a constant table by binary search. That search needs the table sorted by
// ascending `from`; FoldingToFirst scans the same table the other way, from folding to source.
struct Folding {
    char32_t from;
    char32_t to[3];  // 0 after the last
};

constexpr Folding kFoldings[] = {
#include "CaseFoldingTable.inc"
};

const Folding* FoldingOf(char32_t c) {
    const Folding* end = std::end(kFoldings);
    const Folding* f = std::lower_bound(std::begin(kFoldings), end, c,
                                        [](const Folding& x, char32_t v) { return x.from < v; });
    return f != end && f->from == c ? f : nullptr;
}

}  // namespace

void AppendFolded(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        // ASCII never reaches the table: 'A' (65) becomes 97, 'a'.
        out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    const Folding* f = FoldingOf(c);
    if (!f) {
        out.push_back(c);
        return;
    }
    for (char32_t to : f->to)
        if (to)
            out.push_back(to);
}

// `*i` must be below text.size(), as the lead byte is read unchecked.
char32_t NextCodePoint(std::string_view text, size_t* i) {
    const auto c = static_cast<unsigned char>(text[*i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte falls through to 1.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (*i + n > text.size())
        n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(text[*i + k]);
        // Only the lead byte is consumed, so the next call starts at the byte that broke the
        // sequence.
        if ((next & 0xC0) != 0x80) {
            n = 1;
            cp = c;
            break;
        }
        // For C3 9F: 0xC3 & 0x1F is 3, then 3 << 6 | 0x1F gives 0xDF, "ß".
        cp = (cp << 6) | (next & 0x3F);
    }
    *i += n;
    return cp;
}

std::u32string FoldedUtf8(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) AppendFolded(NextCodePoint(text, &i), out);
    return out;
}

std::vector<char32_t> FoldingToFirst(char32_t first) {
    std::vector<char32_t> out;
    for (const Folding& f : kFoldings)
        if (f.to[0] == first)
            out.push_back(f.from);
    return out;
}

std::string Utf8Of(char32_t c) {
    // Surrogates have no UTF-8 form. Replacing them before the length is chosen sends U+FFFD
    // through the three-byte branch.
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        c = 0xFFFD;
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace engine
