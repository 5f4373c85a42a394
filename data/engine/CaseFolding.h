// SPDX-License-Identifier: GPL-3.0-or-later
// Full Unicode case folding, for comparing names with letter case ignored in every script: "ε"
// and "Ε", "ǆ" and "Ǆ", "ss" and "ß" fold alike. Pure functions on constant tables; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The full case folding of `c` (Unicode's CaseFolding.txt, statuses C and F), one to three code
// points, appended to `out`. A code point without one folds to itself.
void AppendFolded(char32_t c, std::u32string& out);

// The full case folding of UTF-8 `text`; a byte that starts no valid character stands for
// itself (as a code point of that value).
std::u32string FoldedUtf8(std::string_view text);

// The code points whose folding differs from themselves and begins with `first`.
std::vector<char32_t> FoldingToFirst(char32_t first);

// Decodes the character at text[*i], moving *i past it; a byte that starts no valid character
// stands for itself and moves *i by one.
char32_t NextCodePoint(std::string_view text, size_t* i);

// `c` in UTF-8; a value that is no code point is written as U+FFFD.
std::string Utf8Of(char32_t c);

}  // namespace engine
