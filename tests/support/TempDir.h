// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh folder under the system's temporary folder (or under `parent`), removed with everything
// in it at the end, for the tests' table files.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    // Made 0755, so that an unprivileged child process of a test can enter it.
    explicit TempDir(const std::string& parent = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
