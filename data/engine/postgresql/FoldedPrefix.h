// SPDX-License-Identifier: GPL-3.0-or-later
// The server's form of the prefix search: the same full case folding as the table files' search,
// spelt in SQL the server runs on its own text functions.
#pragma once

#include <string>
#include <vector>

#include "PgCursor.h"

namespace engine::postgresql {

// An SQL condition on the text column `column` (quoted) that holds exactly when the full case
// folding of its text begins with that of `prefix` (CaseFolding.h), and the parameters it uses,
// appended to `params` from $(params->size() + 1) on.
//
// Only the characters whose folding begins with a character of the folded prefix can be part of
// a match, so only they are folded, each by a replace(): any other character either is folded
// already, and then is not in the prefix, or folds to something that is not; either way it
// fails the comparison as its folding would.
std::string FoldedPrefixCondition(const std::string& column, const std::string& prefix,
                                  std::vector<Param>* params);

}  // namespace engine::postgresql
