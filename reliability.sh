#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The full reliability run: builds the suite under AddressSanitizer and UndefinedBehaviorSanitizer
# in build-rel/, runs each part at full size (100 kills, 1,000 interleaved edits, 20,000 random
# actions, ...), then builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs
# each for 60 seconds (PRODAJA_FUZZ_SECONDS). Prints each part's figures; the logs are in
# build-rel/reliability-logs/. PRODAJA_SEED fixes the seed of every random part. Exits non-zero
# when any part fails. The reduced form of the same parts runs in ./test.sh.
# The server parts run against a throwaway PostgreSQL server the script starts
# (tools/pg-cluster.sh, in build-rel/pg) and stops however it ends; the server's crash part
# starts a cluster of its own. `./reliability.sh PART...` runs only the parts named (no fuzzing
# unless "fuzz" is among them), e.g. `./reliability.sh server_crash server_cuts`.
set -uo pipefail
cd "$(dirname "$0")"
root="$PWD"

tools/ensure-packages.sh cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev \
    qt6-qpa-plugins libsqlite3-dev libpq-dev libgtest-dev fonts-dejavu-core postgresql || exit 1

jobs="${PRODAJA_JOBS:-1}"
generator=()
command -v ninja > /dev/null && generator=(-G Ninja)
build="$root/build-rel"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DPRODAJA_SANITIZE=ON \
        -DPRODAJA_TESTS=ON > /dev/null || exit 1
fi
parts=(crash two_users shared_folder full_disk read_only bad_files random_user tool_kills
    server_crash server_cuts twenty_tills server_bad_input moves_by_key)
fuzz_wanted=1
if [ $# -gt 0 ]; then
    fuzz_wanted=0
    named=()
    for part in "$@"; do
        if [ "$part" = fuzz ]; then
            fuzz_wanted=1
        elif [[ " ${parts[*]} " == *" $part "* ]]; then
            named+=("$part")
        else
            echo "reliability.sh: no part named $part (parts: ${parts[*]} fuzz)" >&2
            exit 2
        fi
    done
    parts=("${named[@]+"${named[@]}"}")
fi
targets=(reliability_user reliability_crash_driver)
for part in "${parts[@]}"; do targets+=("reliability_$part"); done
echo "Building the suite in build-rel/ ..."
cmake --build "$build" -j"$jobs" --target "${targets[@]}" > "$build/reliability-build.log" 2>&1 ||
    { tail -40 "$build/reliability-build.log"; exit 1; }

export PRODAJA_RELIABILITY_FULL=1
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="$build/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
logs="$build/reliability-logs"
mkdir -p "$logs"

# The server parts' PostgreSQL server, stopped however the script ends.
if [[ " ${parts[*]} " == *" server_"* || " ${parts[*]} " == *" twenty_tills "* ||
    " ${parts[*]} " == *" moves_by_key "* ]]; then
    pg_dir="$build/pg"
    trap '"$root/tools/pg-cluster.sh" stop "$pg_dir" > /dev/null' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    tools/pg-cluster.sh start "$pg_dir" > /dev/null || exit 1
    # shellcheck source=/dev/null # written by the start above
    source "$pg_dir/env"
fi

passed=0
failed=0
for part in "${parts[@]}"; do
    echo "== $part"
    start=$SECONDS
    "$build/tests/reliability/reliability_$part" > "$logs/$part.log" 2>&1
    status=$?
    grep -E '^\[figures\]|^seed |GTEST_SKIP|Skipped|^\[  SKIPPED' "$logs/$part.log" | sed 's/^/   /'
    if [ $status -eq 0 ]; then
        passed=$((passed + 1))
        echo "   passed in $((SECONDS - start)) s"
    else
        failed=$((failed + 1))
        echo "   FAILED (exit $status) in $((SECONDS - start)) s; see $logs/$part.log:"
        grep -E 'Failure|ERROR|runtime error|Expected|Which is|Value of' "$logs/$part.log" | head -20 |
            sed 's/^/     /'
    fi
done

if [ $fuzz_wanted -eq 0 ]; then
    echo "reliability: $passed passed, $failed failed"
    [ $failed -eq 0 ]
    exit
fi

echo "== fuzzing (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)"
fuzz="$root/build-fuzz"
if [ ! -f "$fuzz/CMakeCache.txt" ]; then
    cmake -S tests/reliability/fuzz -B "$fuzz" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ \
        > /dev/null || exit 1
fi
if ! cmake --build "$fuzz" -j"$jobs" > "$fuzz/build.log" 2>&1; then
    tail -40 "$fuzz/build.log"
    failed=$((failed + 1))
else
    seconds="${PRODAJA_FUZZ_SECONDS:-60}"
    # Table images are written and opened once per input: a memory file system keeps that fast.
    scratch="$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp)/prodaja-fuzz.XXXXXX")"
    for target in integer date typing image; do
        work="$fuzz/corpus/$target"
        mkdir -p "$work"
        log="$logs/fuzz_$target.log"
        # New inputs go to build-fuzz/corpus/; the committed corpus is only read.
        TMPDIR="$scratch" "$fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
            -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$fuzz/$target-" \
            "$work" "$root/tests/reliability/corpus/$target" > "$log" 2>&1
        status=$?
        runs=$(grep -oE 'stat::number_of_executed_units: +[0-9]+' "$log" | grep -oE '[0-9]+$')
        added=$(grep -oE 'stat::new_units_added: +[0-9]+' "$log" | grep -oE '[0-9]+$')
        cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$')
        seeds=$(ls "$root/tests/reliability/corpus/$target" | wc -l)
        echo "   [figures] fuzz $target: ${runs:-0} inputs in $seconds s from $seeds seeds," \
            "${added:-0} new inputs kept, coverage ${cov:-0} edges, failures: $([ $status -eq 0 ] && echo 0 || echo 1)"
        if [ $status -eq 0 ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "   FAILED: see $log; the input is saved as $fuzz/$target-*"
            grep -E 'fuzz check|ERROR|runtime error|SUMMARY' "$log" | head -10 | sed 's/^/     /'
        fi
    done
    rm -rf "$scratch"
fi

echo "reliability: $passed passed, $failed failed"
[ $failed -eq 0 ]
