// SPDX-License-Identifier: GPL-3.0-or-later
// Another till, as a process of its own: opens "Prodaja.db" through the tables.conf of the folder
// it is given, locks one sale for editing, says "locked" on standard output and holds the lock
// until its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Engine.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: server_row_holder FOLDER SALE\n";
        return 2;
    }
    try {
        engine::Start();
        engine::Database db(argv[1]);
        auto cursor = engine::Cursor::Open(db, "Prodaja.db");
        cursor->BindColumns({0});
        cursor->LockForEdit(std::atoll(argv[2]));
        std::cout << "locked" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
