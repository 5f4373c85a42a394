#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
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
#   ./bench.sh --callgrind   instructions per action, under valgrind's callgrind (no growth table);
#                            with --check, exits 1 when a ratio or an action's instructions miss
#   ./bench.sh --server      only the tables over the server (without it, the files' tables, the
#                            sales table's keys as real X events on an Xvfb of its own, and then
#                            the server's)
# The server is a throwaway PostgreSQL cluster in build-bench/pg (tools/pg-cluster.sh), started
# here and stopped however the script ends; its databases are made from the table files at each
# run: the same actions beside bare libpq statements, by size, and through a delaying proxy that
# adds 1 ms each way.
set -euo pipefail
cd "$(dirname "$0")"

mode=time
flags=()
server=--server
for arg in "$@"; do
    case "$arg" in
        --callgrind) mode=callgrind ;;
        --check | --large) flags+=("$arg") ;;
        --server) server=--server-only ;;
        *) echo "usage: $0 [--check] [--large] [--callgrind] [--server]" >&2; exit 2 ;;
    esac
done

packages=(cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev libbenchmark-dev
    fonts-dejavu-core postgresql xvfb libx11-dev libxtst-dev)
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
    pg_dir="$PWD/build-bench/pg"
    xvfb_pid=
    cleanup() {
        tools/pg-cluster.sh stop "$pg_dir"
        [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    }
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # A real X server for the run with real key events: the first free display from :90.
    if [ "$server" = --server ]; then
        display=90
        while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
            display=$((display + 1))
        done
        Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >build-bench/xvfb.log 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
        export PRODAJA_BENCH_DISPLAY=":$display"
    fi
    tools/pg-cluster.sh start "$pg_dir" >&2
    # shellcheck source=/dev/null # written by the start above
    source "$pg_dir/env"
    "$bench" ${flags[@]+"${flags[@]}"} "$server" --data "$data"
    exit
fi
dumps=build-bench/callgrind
rm -rf "$dumps" && mkdir -p "$dumps"
# --check holds the instructions to the table's targets too.
check=()
for f in ${flags[@]+"${flags[@]}"}; do [ "$f" = --check ] && check=(--check); done
# Collection is off until an action starts; each action is dumped under its name.
exec valgrind --tool=callgrind --collect-atstart=no --trace-children=yes \
    --callgrind-out-file="$dumps/callgrind.out.%p" --log-file="$dumps/valgrind.%p.log" \
    "$bench" ${check[@]+"${check[@]}"} --data "$data" --callgrind "$dumps"
