#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the program (release) in build-release/, prepares the demo folder demo/ and starts the
# program with demo/ as its current folder. Without a display it starts the program on a virtual
# one instead, saves a screenshot of it, prints the screenshot's path, closes it and exits 0.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

tools/ensure-packages.sh cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev \
    fonts-dejavu-core

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPRODAJA_TESTS=OFF >/dev/null
cmake --build build-release -j2 >build-release/build.log 2>&1 || {
    cat build-release/build.log >&2
    exit 1
}

mkdir -p demo
# The demo folder is made once; when one of its files is gone all three are made again, since
# the table tool never overwrites a file.
for file in Prodaja.db kupci.db Roba.db; do
    if [ ! -f "demo/$file" ]; then
        rm -f demo/Prodaja.db demo/kupci.db demo/Roba.db demo/*-journal demo/*-locks
        build-release/tools/prodaja-tables demo demo >/dev/null
        break
    fi
done

if [ -n "${DISPLAY:-}" ]; then
    cd demo
    exec "$root/build-release/app/prodaja"
fi
exec tools/screenshot.sh --screen build-release/screenshot.png
