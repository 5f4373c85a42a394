// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testfiles {

// Gives the tests raw access to files and folders, past the engine. ExecOn's connection lasts for
// one call; the byte helpers copy whole files, and none of the three readers and writers of plain
// files and folders reports a failure.
void ExecOn(const std::string& file, const std::string& sql) {
    Sql(file).Exec(sql);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing or empty file yields an empty string.
    out << in.rdbuf();
    return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened lists as empty.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testfiles
