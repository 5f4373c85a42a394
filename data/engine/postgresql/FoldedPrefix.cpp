// SPDX-License-Identifier: GPL-3.0-or-later
#include "FoldedPrefix.h"

#include <algorithm>
#include <set>

#include "CaseFolding.h"

namespace engine::postgresql {

// Builds the condition from the inside out: the column's text is wrapped in one nested replace()
// per source character, and starts_with() tests the outermost result against the folded prefix.
std::string FoldedPrefixCondition(const std::string& column, const std::string& prefix,
                                  std::vector<Param>* params) {
    const std::u32string folded = FoldedUtf8(prefix);
    std::set<char32_t> sources;
    // The set drops repeats, so a folded prefix "anna" looks up only a and n.
    for (char32_t first : std::set<char32_t>(folded.begin(), folded.end()))
        for (char32_t c : FoldingToFirst(first)) sources.insert(c);
    std::string prefixText;
    for (char32_t c : folded) prefixText += Utf8Of(c);
    params->push_back({prefixText, false});
    const std::string prefixParam = "$" + std::to_string(params->size());
    // Byte for byte: no collation's own idea of equal characters comes in.
    std::string text = "(" + column + "::text COLLATE \"C\")";
    for (char32_t c : sources) {
        std::u32string to;
        AppendFolded(c, to);
        std::string toText;
        for (char32_t t : to) toText += Utf8Of(t);
        params->push_back({Utf8Of(c), false});
        params->push_back({toText, false});
        // Both pushes must come first: with `params` empty at the start, the prefix is $1 and the
        // first pass writes $2 and $3.
        text = "replace(" + text + ", $" + std::to_string(params->size() - 1) + ", $" +
               std::to_string(params->size()) + ")";
    }
    // A NULL column makes this NULL, so a WHERE skips the row.
    return "starts_with(" + text + ", " + prefixParam + ")";
}

}  // namespace engine::postgresql
