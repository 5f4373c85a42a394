// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed corpus of the database-image fuzz target: the bad table files and sound ones,
// made with small pages so that each stays a few kilobytes. Run by hand when the generator
// changes: reliability_make_corpus tests/reliability/corpus/image
#include <cstdio>
#include <string>

#include "BadFiles.h"
#include "Harness.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    auto write = [&](const std::string& name, const std::string& bytes) {
        if (bytes.size() > 8192)
            return;  // a small corpus: libFuzzer grows what it needs
        rel::WriteBytes(dir + "/" + name, bytes);
        ++written;
    };
    for (const char* role : {"Prodaja.db", "kupci.db", "Roba.db"})
        write(std::string("Sound-") + role, rel::SoundFile(role, 40, 512));
    for (const rel::BadFile& bad : rel::MakeBadFiles(1, 512, false))
        if (bad.kind == rel::BadFile::Kind::File)
            write(bad.name, bad.bytes);
    std::printf("%d files written to %s\n", written, dir.c_str());
    return 0;
}
