// SPDX-License-Identifier: GPL-3.0-or-later
// Integer from text: the table layer's parser against a plain reading of the rule it follows.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "Field.h"
#include "FuzzCheck.h"

namespace {

// Gives 0 to 15, or -1 for any other character, which the caller must test before shifting the
// result into a pattern.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leading blanks; then a sign and decimal digits in the 32-bit range, or "$", "x" or "0x" and
// one to eight hexadecimal digits taken as a 32-bit pattern. Nothing may follow.
bool Reference(const std::string& s, std::optional<std::int32_t>* value) {
    *value = std::nullopt;
    // Empty text is accepted and leaves the value null, whereas text of blanks alone is refused
    // below.
    if (s.empty())
        return true;
    size_t i = s.find_first_not_of(' ');
    if (i == std::string::npos)
        return false;
    std::string rest = s.substr(i);
    std::string hex;
    if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')
        hex = rest.substr(1);
    else if (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        hex = rest.substr(2);
    // The prefix is tested again because a bare "$" or "0x" leaves hex empty; it must be refused
    // here, not read as decimal.
    if (!hex.empty() || rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X' ||
        (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))) {
        // Eight digits fill the 32 bits exactly, so the shifts lose nothing: "$FFFFFFFF" becomes
        // -1.
        if (hex.empty() || hex.size() > 8)
            return false;
        std::uint32_t pattern = 0;
        for (char c : hex) {
            if (HexDigit(c) < 0)
                return false;
            pattern = pattern << 4 | static_cast<std::uint32_t>(HexDigit(c));
        }
        *value = static_cast<std::int32_t>(pattern);
        return true;
    }
    bool negative = rest[0] == '-';
    if (rest[0] == '+' || rest[0] == '-')
        rest.erase(0, 1);
    // Catches a lone sign and a second one, as in "+-5".
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Keeps the last digit when all are zeros: "000" finds no other digit, so min picks 2 and "0"
    // remains.
    rest.erase(0, std::min(rest.find_first_not_of('0'), rest.size() - 1));  // leading zeros
    // Bounds the length so that the sum below stays exact in a long double.
    if (rest.size() > 11)
        return false;
    long double n = 0;
    for (char c : rest) n = n * 10 + (c - '0');
    // Negating before the range check lets -2147483648 through while 2147483648 is refused.
    if (negative)
        n = -n;
    if (n < INT32_MIN || n > INT32_MAX)
        return false;
    *value = static_cast<std::int32_t>(n);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::Text(data, size);
    std::optional<std::int32_t> got, expected;
    bool ok = ParseIntegerText(text, &got);
    bool expectedOk = Reference(text, &expected);
    FUZZ_CHECK(ok == expectedOk, "accepts what the rule refuses, or refuses what it accepts");
    if (ok)
        FUZZ_CHECK(got == expected, "reads another value than the rule");
    // A null result has no decimal text to read back.
    if (ok && got) {
        std::optional<std::int32_t> again;
        FUZZ_CHECK(ParseIntegerText(std::to_string(*got), &again) && again == got,
                   "its own decimal text");
    }
    return 0;
}
