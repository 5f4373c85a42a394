// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the first row whose text begins with what the user typed, letter case ignored.
#include "SqliteCursor.h"

namespace engine::sqlite {

namespace {

// Lower-case form of one code point for the letters a shop's names are written in: ASCII,
// Latin-1, Latin Extended-A (č, ć, đ, š, ž, ...) and basic Cyrillic.
char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 32;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17E) {
        bool pairEven = (c < 0x138) || (c > 0x148 && c < 0x179);
        if (pairEven)
            return (c % 2 == 0) ? c + 1 : c;
        return (c % 2 == 1) ? c + 1 : c;  // 0x139..0x148 and 0x179..0x17E pair odd with even
    }
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Decodes one UTF-8 character at text[i], advancing i; a stray byte stands for itself.
char32_t NextCodePoint(const unsigned char* text, int length, int* i) {
    unsigned char c = text[*i];
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (*i + n > length)
        n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
        unsigned char next = text[*i + k];
        if ((next & 0xC0) != 0x80) {
            n = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    *i += n;
    return cp;
}

// SQL function starts_with_folded(text, prefix): 1 when text begins with prefix, case ignored.
// It runs once a row over the whole table, so the prefix is folded once a search and kept with
// the statement (SQLite's auxiliary data for a constant argument).
void StartsWithFolded(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* text = sqlite3_value_text(argv[0]);
    const auto* kept = static_cast<const std::u32string*>(sqlite3_get_auxdata(ctx, 1));
    std::u32string folded;
    if (!kept) {
        auto* prefix = sqlite3_value_text(argv[1]);
        if (!prefix) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        int pn = sqlite3_value_bytes(argv[1]);
        for (int pi = 0; pi < pn;) folded.push_back(FoldCase(NextCodePoint(prefix, pn, &pi)));
        sqlite3_set_auxdata(ctx, 1, new std::u32string(folded),
                            [](void* p) { delete static_cast<std::u32string*>(p); });
        kept = &folded;
    }
    if (!text) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    int tn = sqlite3_value_bytes(argv[0]);
    int ti = 0;
    for (char32_t p : *kept) {
        if (ti >= tn) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        unsigned char c = text[ti];
        char32_t t = c < 0x80 ? (++ti, c) : NextCodePoint(text, tn, &ti);
        if (FoldCase(t) != p) {
            sqlite3_result_int(ctx, 0);
            return;
        }
    }
    sqlite3_result_int(ctx, 1);
}

}  // namespace

std::optional<Record> SqliteCursor::FindFirstWithPrefix(int column, const std::string& prefix) {
    SqliteCursor& m = *this;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    // Registered once: defining a function again would expire every prepared statement.
    if (!m.foldRegistered) {
        sqlite3_create_function_v2(m.db, "starts_with_folded", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                   StartsWithFolded, nullptr, nullptr, nullptr);
        m.foldRegistered = true;
    }
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    // The longest earlier prefix that this one extends, found in the file as it is now. Rows
    // come in row-id order only there, so other orders search from the start.
    const PrefixFound* known = nullptr;
    for (const auto& f : m.prefixesFound)
        if (m.rowidOrder && f.column == column && f.dataVersion == m.dataVersion &&
            f.writes == m.writes && prefix.compare(0, f.prefix.size(), f.prefix) == 0 &&
            (!known || f.prefix.size() > known->prefix.size()))
            known = &f;
    std::vector<Record> out;
    std::vector<Key> keys;
    if (!known || known->rowid) {
        const std::string where =
            "starts_with_folded(" + Quote(m.columns[fileColumn].name) + ", ?1)";
        sqlite3_stmt* s =
            known ? m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " +
                              m.rowidExpr + " >= ?2 AND " + where + " ORDER BY " + m.orderBy +
                              " LIMIT 1")
                  : m.Prepare("SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where +
                              " ORDER BY " + m.orderBy + " LIMIT 1");
        sqlite3_bind_text(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
        if (known)
            sqlite3_bind_int64(s, 2, *known->rowid);
        out = m.Collect(s, &keys);
        sqlite3_clear_bindings(s);
    }
    constexpr size_t kPrefixesKept = 8;
    if (m.prefixesFound.size() >= kPrefixesKept)
        m.prefixesFound.erase(m.prefixesFound.begin());
    m.prefixesFound.push_back({column, prefix,
                               out.empty() ? std::nullopt : std::optional(out[0].rowid),
                               m.dataVersion, m.writes});
    if (out.empty())
        return std::nullopt;
    out[0].recno = m.NumberOf(out[0].rowid, keys[0]);
    m.numbering->Remember(out, keys);
    return std::move(out[0]);
}

}  // namespace engine::sqlite
