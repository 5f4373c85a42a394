// SPDX-License-Identifier: GPL-3.0-or-later
#include "Config.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Driver.h"

namespace engine {

namespace {

[[noreturn]] void Refuse(const std::string& path, int line, const std::string& why) {
    Fail(kErrConfig, {"The engine's configuration cannot be used: " + why,
                      "File: " + path + (line > 0 ? ", line " + std::to_string(line) : "")});
}

int Seconds(const std::string& path, int line, const std::string& key, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < 1 || v > 3600)
        Refuse(path, line, key + " must be a whole number from 1 to 3600.");
    return static_cast<int>(v);
}

// libpq's own parser reads the server line, so that what is checked here is what libpq uses.
void CheckServer(const std::string& path, int line, const std::string& server) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(server.c_str(), &error);
    if (!options) {
        std::string why = error ? error : "out of memory";
        PQfreemem(error);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        Refuse(path, line,
               "the server line is not a connection string libpq accepts (" + why + ").");
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val && *o->val)
            password = true;
    PQconninfoFree(options);
    if (password)
        Refuse(path, line,
               "it holds a password, which must not be stored in the clear. Remove it: the "
               "password comes from ~/.pgpass or is asked for when the tables open.");
}

// The rest of the open file `fd`.
bool ReadAll(int fd, std::string* out) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            out->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<Config> ReadConfig(const std::string& directory) {
    Config config;
    config.path = directory + "/" + kConfigFileName;
    // Opened without waiting (a pipe of that name would hang the open) and checked on the open
    // file itself, so that what is checked is what is read. A folder without the file costs one
    // failed open: every table's opening asks.
    const int fd = ::open(config.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        Refuse(config.path, 0, "it cannot be read.");
    }
    // The file says which server gets the password the user types: in a folder others may write,
    // only a file they cannot change is believed, as libpq treats ~/.pgpass.
    struct stat st;
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool othersMayChange = plain && ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
                                           (st.st_mode & (S_IWGRP | S_IWOTH)));
    std::string contents;
    const bool read = plain && !othersMayChange && ReadAll(fd, &contents);
    ::close(fd);
    if (!plain)
        Refuse(config.path, 0, "it is not a plain file.");
    if (othersMayChange)
        Refuse(config.path, 0,
               "other users may change it, and it names the server that receives your password. "
               "It must belong to you or to root and be writable by its owner alone (chmod "
               "go-w).");
    if (!read)
        Refuse(config.path, 0, "it cannot be read.");
    std::istringstream in(contents);
    std::string text;
    int number = 0;
    bool haveServer = false;
    while (std::getline(in, text)) {
        ++number;
        if (auto hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        text = Trim(text);
        if (text.empty())
            continue;
        auto eq = text.find('=');
        if (eq == std::string::npos)
            Refuse(config.path, number, "a line must read key = value.");
        std::string key = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
        if (key == "server") {
            CheckServer(config.path, number, value);
            config.server = value;
            haveServer = true;
        } else if (key == "connect_timeout") {
            config.connectTimeoutSeconds = Seconds(config.path, number, key, value);
        } else if (key == "keepalive_idle") {
            config.keepaliveIdleSeconds = Seconds(config.path, number, key, value);
        } else if (key == "keepalive_interval") {
            config.keepaliveIntervalSeconds = Seconds(config.path, number, key, value);
        } else if (key == "keepalive_count") {
            config.keepaliveCount = Seconds(config.path, number, key, value);
        } else {
            Refuse(config.path, number,
                   "unknown key " + key +
                       " (known: server, connect_timeout, keepalive_idle, keepalive_interval, "
                       "keepalive_count).");
        }
    }
    if (!haveServer)
        Refuse(config.path, 0, "it has no server line (server = host=... dbname=... user=...).");
    return config;
}

Config ConfigForServer(const std::string& server, const std::string& source) {
    CheckServer(source, 0, server);
    Config config;
    config.path = source;
    config.server = server;
    return config;
}

std::vector<std::pair<std::string, std::string>> ConnectionSettings(const Config& config) {
    // The server line comes after the defaults, so that what it says wins; it may be a URI.
    return {
        {"connect_timeout", std::to_string(config.connectTimeoutSeconds)},
        {"keepalives", "1"},
        {"keepalives_idle", std::to_string(config.keepaliveIdleSeconds)},
        {"keepalives_interval", std::to_string(config.keepaliveIntervalSeconds)},
        {"keepalives_count", std::to_string(config.keepaliveCount)},
        {"application_name", "prodaja"},
        {"dbname", config.server},
    };
}

}  // namespace engine
