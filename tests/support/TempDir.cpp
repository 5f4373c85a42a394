// SPDX-License-Identifier: GPL-3.0-or-later
#include "TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(const std::string& parent) {
    std::string pattern =
        (parent.empty() ? fs::temp_directory_path().string() : parent) + "/prodaja-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();  // a test without its folder would write where it must not
    }
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave folders read-only: give the bits back so everything can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
}

}  // namespace testsupport
