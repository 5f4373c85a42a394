// SPDX-License-Identifier: GPL-3.0-or-later
#include "Utf8.h"

namespace utf8 {

namespace {

// The byte length of the character that starts at text[i]; invalid bytes count as one.
std::size_t CharLength(std::string_view text, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC4 >> 5 is 6, so 2 bytes; a continuation byte
    // such as 0x8D matches no pattern and gets 1.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
    // Keeps the reads below, and the offsets callers add up, within the text.
    if (i + n > text.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

}  // namespace

std::size_t Length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) ++count;
    return count;
}

std::string Left(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    // Steps by whole characters: for bytes C4 8D 61 6A and chars 2, i goes to 2, then 3.
    for (std::size_t count = 0; i < text.size() && count < chars; ++count) i += CharLength(text, i);
    return std::string(text.substr(0, i));
}

}  // namespace utf8
