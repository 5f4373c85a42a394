// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the first row whose text begins with what the user typed, letter case ignored.
#include "CaseFolding.h"
#include "SqliteCursor.h"

namespace engine::sqlite {

namespace {

// SQL function starts_with_folded(text, prefix): 1 when the full case folding of text begins
// with that of prefix. It runs once a row over the whole table, so the prefix is folded once a
// search and kept with the statement (SQLite's auxiliary data for a constant argument).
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
        folded = FoldedUtf8({reinterpret_cast<const char*>(prefix),
                             static_cast<size_t>(sqlite3_value_bytes(argv[1]))});
        sqlite3_set_auxdata(ctx, 1, new std::u32string(folded),
                            [](void* p) { delete static_cast<std::u32string*>(p); });
        kept = &folded;
    }
    if (!text) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const std::string_view t(reinterpret_cast<const char*>(text),
                             static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    // The text is folded a character at a time, only as far as the prefix reaches; a character
    // folded to several may match the prefix's end with its first ones ("ß" begins with "s").
    std::u32string piece;
    size_t ti = 0, pi = 0;
    while (pi < kept->size()) {
        if (ti >= t.size()) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        // Most names begin in ASCII, and most rows fail at their first character: no call.
        if (const auto c = static_cast<unsigned char>(t[ti]); c < 0x80) {
            if (char32_t(c >= 'A' && c <= 'Z' ? c + 32 : c) != (*kept)[pi]) {
                sqlite3_result_int(ctx, 0);
                return;
            }
            ++ti;
            ++pi;
            continue;
        }
        piece.clear();
        AppendFolded(NextCodePoint(t, &ti), piece);
        for (size_t k = 0; k < piece.size() && pi < kept->size(); ++k, ++pi)
            if (piece[k] != (*kept)[pi]) {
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
