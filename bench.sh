#!/usr/bin/env bash
# Builds the benchmarks (release) in build-bench/ and runs bench/app_bench: each user action
# through the real window, grids and pick list on Qt's offscreen platform, beside bare SQLite
# statements doing the same reads and writes, and the program's memory. It makes its own table
# files in build-bench/bench-data/ on the first run (1,000,000 sales) and prints one table.
#
#   ./bench.sh               time per action (median of repetitions, microseconds), the growth
#                            table over 100,000 and 1,000,000 rows of every shape, the engine's
#                            memory under every kind of key
#   ./bench.sh --large       the same with the 10,000,000-row shapes too (made once, about 3 GB,
#                            kept in build-bench/bench-data/ for later runs)
#   ./bench.sh --check       as above, and exits 1 when any figure misses its target
#   ./bench.sh --callgrind   instructions per action, under valgrind's callgrind (no growth table)
set -euo pipefail
cd "$(dirname "$0")"

mode=time
flags=()
for arg in "$@"; do
    case "$arg" in
        --callgrind) mode=callgrind ;;
        --check | --large) flags+=("$arg") ;;
        *) echo "usage: $0 [--check] [--large] [--callgrind]" >&2; exit 2 ;;
    esac
done

packages=(cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev libbenchmark-dev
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
large=()
for f in ${flags[@]+"${flags[@]}"}; do [ "$f" = --large ] && large=(--large); done
"$bench" ${large[@]+"${large[@]}"} --make-data "$data"

if [ "$mode" = time ]; then
    exec "$bench" ${flags[@]+"${flags[@]}"} --data "$data"
fi
dumps=build-bench/callgrind
rm -rf "$dumps" && mkdir -p "$dumps"
# Collection is off until an action starts; each action is dumped under its name.
exec valgrind --tool=callgrind --collect-atstart=no --trace-children=yes \
    --callgrind-out-file="$dumps/callgrind.out.%p" --log-file="$dumps/valgrind.%p.log" \
    "$bench" --data "$data" --callgrind "$dumps"
