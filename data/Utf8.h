// SPDX-License-Identifier: GPL-3.0-or-later
// Character counting on UTF-8 text, where sizes of string fields are counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The number of characters (code points; a stray byte counts as one) in `text`.
std::size_t Length(std::string_view text);
// `text` cut to at most `chars` characters, never inside a character.
std::string Left(std::string_view text, std::size_t chars);

}  // namespace utf8
