// SPDX-License-Identifier: GPL-3.0-or-later
// What a till knows of a server table's writes: the table's version and the chain of what each
// write did, kept by the server (the table prodaja_versions, moved by the triggers that
// `prodaja-tables create` installs), and the notifications that tell of them, which are only
// hints: anyone who may connect may send one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine.h"

namespace engine::postgresql {

// The MD5 digest of `text` in 32 lower-case hex digits, as the server's md5() gives it.
std::string Md5Hex(const std::string& text);

// The table's state as one snapshot holds it.
struct Stamp {
    std::int64_t version = 0;
    std::string chain;     // md5 over every write's description, in version order
    std::string triggers;  // the notify triggers as the catalogue has them now
    bool intact = false;   // all four are there and fire for every session
    bool operator==(const Stamp&) const = default;
};

// The chain after the write `version` described as `what`: the server's
// md5(chain || ' ' || version || ' ' || what).
std::string NextChain(const std::string& chain, std::int64_t version, const std::string& what);

// One write as a notification or the till's own write describes it: the keys it removed and
// added ("d5 i9"), or none that can be applied ("*": too many, or a table emptied).
struct Told {
    std::int64_t version = 0;
    std::string what;  // as the server described it, for the chain
    bool described = false;
    std::vector<RowId> deleted, inserted;
};

// A notification's payload "v N what", or none when it is not one (garbage, another program's
// words): such a payload is ignored.
std::optional<Told> ParseTold(const std::string& payload);

// The description the server's trigger gives a write of one row that removed `gone` (if any) and
// added `added` (if any): the same text, so that the chain agrees.
std::string Describe(std::optional<RowId> gone, std::optional<RowId> added);

// The names of the triggers `prodaja-tables create` installs on a table, and of the function
// they call with the key column's name.
inline constexpr const char* kNotifyTriggers[] = {
    "prodaja_notify", "prodaja_notify_update", "prodaja_notify_delete", "prodaja_notify_truncate"};
inline constexpr const char kVersionFunction[] = "prodaja_version";
inline constexpr const char kVersionsTable[] = "prodaja_versions";

}  // namespace engine::postgresql
