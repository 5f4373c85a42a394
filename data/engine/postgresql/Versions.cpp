// SPDX-License-Identifier: GPL-3.0-or-later
// The versions' chain and the notifications' words.
#include "Versions.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace engine::postgresql {

namespace {

// MD5 as RFC 1321 gives it: the chain must agree with the server's md5(), and the program links
// no cryptographic library of its own.
constexpr std::array<std::uint32_t, 64> kSines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// The step's rotation, in four rounds of 16 steps that each repeat their own four amounts. Every
// entry lies between 4 and 23, which Rotate relies on.
constexpr std::array<int, 64> kShifts = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// `by` must be from 1 to 31: at 0 or 32 one of the two shifts would be by the full width of the
// word, which C++ leaves undefined.
std::uint32_t Rotate(std::uint32_t x, int by) {
    return (x << by) | (x >> (32 - by));
}

// Reads the number after a one-character prefix, which is skipped unseen: the caller checks the
// letter. "d-5" gives -5; on failure `key` keeps its value.
bool ParseKey(const std::string& word, RowId* key) {
    if (word.size() < 2)
        return false;
    const char* start = word.c_str() + 1;
    // strtoll itself would take leading blanks and a plus sign, so "i 5" and "i+5" are refused
    // here.
    if (!(std::isdigit(static_cast<unsigned char>(*start)) ||
          (*start == '-' && std::isdigit(static_cast<unsigned char>(start[1])))))
        return false;
    // strtoll sets errno when the number does not fit but never clears it, so an older error would
    // otherwise refuse a good key.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(start, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *key = v;
    return true;
}

}  // namespace

std::string Md5Hex(const std::string& text) {
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::string m = text;
    // The length is taken from `text`, since `m` grows with the padding.
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    // The length fills the last 8 bytes of a block, low byte first. A text of 3 bytes ends as one
    // block of 64; one of 56 has no room left after the 0x80 byte and runs on to 128.
    for (int i = 0; i < 8; ++i) m += static_cast<char>((bits >> (8 * i)) & 0xff);
    for (size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + block + 4 * i);
            // Put together byte by byte, so the result does not depend on the machine's byte
            // order.
            w[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f = 0;
            int g = 0;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // The old `d` is saved before the shift overwrites it, and `a` is replaced last
            // because the sum for `b` still needs its old value.
            const std::uint32_t next = d;
            d = c;
            c = b;
            b = b + Rotate(a + f + kSines[static_cast<size_t>(i)] + w[g],
                           kShifts[static_cast<size_t>(i)]);
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t word : h)
        for (int i = 0; i < 4; ++i) {
            // Low byte first again: a word 0x67452301 is written "01234567".
            const unsigned byte = (word >> (8 * i)) & 0xff;
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    return out;
}

// Each result feeds the next call, so writes must be added in version order, none left out. An
// empty `what` still leaves the space after the version in the hashed text.
std::string NextChain(const std::string& chain, std::int64_t version, const std::string& what) {
    return Md5Hex(chain + " " + std::to_string(version) + " " + what);
}

// All or nothing: "v 7 d5 i9" gives version 7, deleted {5} and inserted {9}, while a single bad
// word drops the whole payload.
std::optional<Told> ParseTold(const std::string& payload) {
    if (payload.size() < 3 || payload.compare(0, 2, "v ") != 0)
        return std::nullopt;
    const size_t end = payload.find(' ', 2);
    const std::string number = payload.substr(2, end == std::string::npos ? end : end - 2);
    RowId version = 0;
    // The "v" is only there for ParseKey to skip. An empty number leaves that letter alone, which
    // is too short and refused.
    if (!ParseKey("v" + number, &version) || version <= 0)
        return std::nullopt;
    Told told;
    told.version = version;
    told.what = end == std::string::npos ? "" : payload.substr(end + 1);
    if (told.what == "*")
        return told;
    // An empty description counts as described with both lists empty, unlike "*", whose keys are
    // unknown.
    told.described = true;
    size_t at = 0;
    while (at < told.what.size()) {
        size_t next = told.what.find(' ', at);
        if (next == std::string::npos)
            next = told.what.size();
        const std::string word = told.what.substr(at, next - at);
        RowId key = 0;
        // ParseKey goes first: it refuses the empty word that two spaces in a row make, so
        // `word[0]` is a real character.
        if (!ParseKey(word, &key) || (word[0] != 'i' && word[0] != 'd'))
            return std::nullopt;
        (word[0] == 'i' ? told.inserted : told.deleted).push_back(key);
        // After the last word this passes the end of the text, which ends the loop.
        at = next + 1;
    }
    return told;
}

// Keys 5 and 9 give "d5 i9", a lone added 9 gives "i9", and a write that keeps its key gives an
// empty text. The removed key comes first; the order matters because NextChain hashes the text as
// it stands.
std::string Describe(std::optional<RowId> gone, std::optional<RowId> added) {
    if (gone && added && *gone == *added)
        return "";
    std::string what;
    if (gone)
        what = "d" + std::to_string(*gone);
    if (added)
        what += (what.empty() ? "i" : " i") + std::to_string(*added);
    return what;
}

}  // namespace engine::postgresql
