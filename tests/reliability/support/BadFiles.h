// SPDX-License-Identifier: GPL-3.0-or-later
// A generator of bad table files: damaged, foreign, oddly shaped or holding values the program
// never writes. Each plays one of the three table files; the others stay sound.
#pragma once

#include <string>
#include <vector>

namespace rel {

struct BadFile {
    std::string name;   // what is wrong with it, as a test name
    std::string role;   // the file it stands in for: "Prodaja.db", "kupci.db" or "Roba.db"
    std::string bytes;  // the file's contents
    enum class Kind { File, Folder, DeviceLink } kind = Kind::File;
};

// Every bad file, made the same way for the same seed. `pageSize` is the page size of the
// SQLite files among them; `large` leaves out the 1 MB values when false (for small corpora).
std::vector<BadFile> MakeBadFiles(unsigned seed, int pageSize = 4096, bool large = true);

// A sound file for `role` with `rows` rows, as bytes.
std::string SoundFile(const std::string& role, int rows, int pageSize = 4096);

}  // namespace rel
