#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the program on a fresh virtual X display (Xvfb), saves a screenshot and prints its path.
#
#   tools/screenshot.sh                    the window alone into docs/window.png (the README's)
#   tools/screenshot.sh --screen FILE.png  the whole virtual screen into FILE.png
#   --closed (first)                       before BitBtn1 is clicked; otherwise after it
#
# The program is build-release/app/prodaja (built here when missing), run in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

what=window
output=docs/window.png
open_tables=yes
if [ "${1:-}" = "--closed" ]; then
    open_tables=no
    shift
fi
if [ "${1:-}" = "--screen" ]; then
    what=screen
    output=${2:?"--screen needs a file name"}
elif [ $# -gt 0 ]; then
    echo "usage: $0 [--closed] [--screen FILE.png]" >&2
    exit 2
fi

tools/ensure-packages.sh xvfb xdotool imagemagick
program=$root/build-release/app/prodaja
if [ ! -x "$program" ]; then
    tools/ensure-packages.sh cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev \
        fonts-dejavu-core
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPRODAJA_TESTS=OFF >/dev/null
    cmake --build build-release -j2 --target prodaja >/dev/null
fi
mkdir -p demo "$(dirname "$output")"

work=$(mktemp -d)
xvfb_pid=
program_pid=
cleanup() {
    # The program is closed by a signal: it reads nothing that could ask it to quit.
    for pid in $program_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to file descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
(cd demo && exec env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$program") \
    >"$work/program.log" 2>&1 &
program_pid=$!

if ! window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Form1$' | head -n1) ||
    [ -z "$window" ]; then
    echo "The window \"Form1\" did not appear:" >&2
    cat "$work/program.log" >&2
    exit 1
fi
sleep 1  # let the first paint finish
if [ "$open_tables" = yes ]; then
    # BitBtn1's middle, in the window's stored 96-dpi layout (no window manager draws a frame).
    xdotool mousemove --window "$window" 325 52 click 1
    sleep 1
fi

if [ "$what" = window ]; then
    import -window "$window" "$output"
else
    import -window root "$output"
fi
realpath "$output"
