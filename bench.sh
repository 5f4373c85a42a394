#!/usr/bin/env bash
# Builds the benchmarks (release) in build-bench/ and runs bench/app_bench: each user action
# through the real window, grids and pick list on Qt's offscreen platform, beside bare SQLite
# statements doing the same reads and writes, and the program's memory. It makes its own table
# files in build-bench/bench-data/ on the first run (1,000,000 sales) and prints one table.
#
#   ./bench.sh               time per action (median of repetitions, microseconds)
#   ./bench.sh --callgrind   instructions per action, under valgrind's callgrind
set -euo pipefail
cd "$(dirname "$0")"

mode=time
case "${1:-}" in
    "") ;;
    --callgrind) mode=callgrind ;;
    *) echo "usage: $0 [--callgrind]" >&2; exit 2 ;;
esac

packages=(cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libbenchmark-dev
    fonts-dejavu-core)
[ "$mode" = callgrind ] && packages+=(valgrind)
tools/ensure-packages.sh "${packages[@]}"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPRODAJA_BENCH=ON -DPRODAJA_TESTS=OFF >/dev/null
cmake --build build-bench -j"${PRODAJA_JOBS:-2}" --target app_bench >build-bench/build.log 2>&1 || {
    cat build-bench/build.log >&2
    exit 1
}

export QT_QPA_PLATFORM=offscreen
# Qt wants a private runtime folder; without one it warns on every start.
export XDG_RUNTIME_DIR="$PWD/build-bench/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
bench=build-bench/bench/app_bench
data=build-bench/bench-data
"$bench" --make-data "$data"

if [ "$mode" = time ]; then
    exec "$bench" --data "$data"
fi
dumps=build-bench/callgrind
rm -rf "$dumps" && mkdir -p "$dumps"
# Collection is off until an action starts; each action is dumped under its name.
exec valgrind --tool=callgrind --collect-atstart=no --trace-children=yes \
    --callgrind-out-file="$dumps/callgrind.out.%p" --log-file="$dumps/valgrind.%p.log" \
    "$bench" --data "$data" --callgrind "$dumps"
