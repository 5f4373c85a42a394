// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's own configuration: a file "tables.conf" in the folder the tables are looked for
// in. Without it the tables are the folder's SQLite files; with a `server` line they are the
// tables of that PostgreSQL server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine {

inline constexpr const char* kConfigFileName = "tables.conf";

struct Config {
    std::string path;    // the file read
    std::string server;  // a libpq connection string or URI, never with a password
    int connectTimeoutSeconds = 10;
    // TCP keepalives: a till gone from the network is noticed, and its row locks freed by the
    // server, within idle + interval * count seconds.
    int keepaliveIdleSeconds = 30;
    int keepaliveIntervalSeconds = 10;
    int keepaliveCount = 3;
};

// The configuration of `directory`, or none when it holds no "tables.conf". Throws
// EDBEngineError naming the file and the line for a line it cannot use: an unknown key, a bad
// number, a missing `server`, a password (secrets come from ~/.pgpass or the password dialog).
std::optional<Config> ReadConfig(const std::string& directory);

// The configuration of a server line given elsewhere than in the file (a tool's option), checked
// as the file's server line is; `source` stands for the file in messages.
Config ConfigForServer(const std::string& server, const std::string& source);

// The libpq settings for `config` in order (for PQconnectdbParams with expand_dbname): the
// timeouts and keepalives, then the server line, which libpq expands and lets win.
std::vector<std::pair<std::string, std::string>> ConnectionSettings(const Config& config);

}  // namespace engine
