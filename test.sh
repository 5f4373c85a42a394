#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the debug build (AddressSanitizer, UndefinedBehaviorSanitizer, warnings as errors) in
# build-debug/ and runs every test; widget tests run on Qt's offscreen platform, so no display is
# needed. Prints the build and ctest's report; exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

tools/ensure-packages.sh cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev \
    libgtest-dev fonts-dejavu-core clang-format postgresql libpq-dev

# Every source file is laid out as the committed .clang-format says.
find app ui data tools tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror

cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug -DPRODAJA_SANITIZE=ON -DPRODAJA_WERROR=ON \
    -DPRODAJA_TESTS=ON
cmake --build build-debug -j"${PRODAJA_JOBS:-2}"

# The tests' own PostgreSQL server, a throwaway cluster in build-debug/pg, stopped however this
# script ends; a server that does not start fails the run (the script prints its log).
pg_dir="$PWD/build-debug/pg"
trap '"$root/tools/pg-cluster.sh" stop "$pg_dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
tools/pg-cluster.sh start "$pg_dir"
# shellcheck source=/dev/null # written by the start above
source "$pg_dir/env"

# A screen larger than the window at every density tested (the default one is smaller).
export QT_QPA_PLATFORM="offscreen:configfile=$PWD/tests/support/offscreen-screen.json"
# Qt wants a private runtime folder; without one it warns on every test.
export XDG_RUNTIME_DIR="$PWD/build-debug/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-debug
ctest --output-on-failure -j"${PRODAJA_JOBS:-2}"
