#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the user's guide's screenshots (docs/guide/*.png) and the 192-dpi screenshot
# (docs/window-192dpi.png) from the real program on virtual X displays (Xvfb), driven by
# xdotool as a user would drive it: clicks on the button and in cells, keys, the pick list,
# the delete question, error boxes, a second copy of the program on the same files, a table
# that may only be read, and the window in a dark desktop style.
#
#   tools/guide-screenshots.sh [--build DIR]
#
# The programs are DIR/app/prodaja and DIR/tools/prodaja-tables (DIR: build-release, built here
# when missing). The tables are the demo tables of prodaja-tables demo, the rows ./run.sh shows
# (their dates end on the day they are made). Dates are shown in the Serbian (Latin) short date
# format.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build-release
if [ "${1:-}" = "--build" ]; then
    build=${2:?"--build needs a folder"}
elif [ $# -gt 0 ]; then
    echo "usage: $0 [--build DIR]" >&2
    exit 2
fi
build=$(realpath "$build" 2>/dev/null || echo "$root/$build")
program=$build/app/prodaja
tables=$build/tools/prodaja-tables

# adwaita-qt6: the dark desktop's style, for the picture of the window on one.
tools/ensure-packages.sh xvfb xdotool imagemagick x11-xserver-utils fonts-dejavu-core adwaita-qt6
if [ ! -x "$program" ] || [ ! -x "$tables" ]; then
    tools/ensure-packages.sh cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPRODAJA_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target prodaja prodaja-tables >/dev/null
fi
out=$root/docs/guide
mkdir -p "$out"

work=$(mktemp -d)
# The shop's folder has a fixed name, since messages about the tables show their path.
shop=${TMPDIR:-/tmp}/prodavnica-vodic
pids=()
cleanup() {
    # The programs are closed by a signal: they read nothing that could ask them to quit.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work" "$shop"
}
trap cleanup EXIT

# --- The tables: the demo folder, as ./run.sh makes it, so the guide's examples can be tried
# there. ----------------------------------------------------------------------------------------
rm -rf "$shop"
"$tables" demo "$shop" >/dev/null

# --- Displays and programs ---------------------------------------------------------------------
xvfb_pid=
# start_display DPI WIDTHxHEIGHT: a fresh Xvfb whose text is set to DPI (Xft.dpi, which desktops
# set for their text size); -noreset keeps that setting while no program is connected.
start_display() {
    if [ -n "$xvfb_pid" ]; then
        stop_programs
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -f "$work/display"
    Xvfb -displayfd 3 -screen 0 "$2x24" -nolisten tcp -noreset 3>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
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
    echo "Xft.dpi: $1" | xrdb -nocpp -merge
    scale=$(awk -v d="$1" 'BEGIN { print d / 96 }')
}

program_pids=()
stop_programs() {
    for pid in "${program_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    program_pids=()
}

# start_program FOLDER [NAME=VALUE...]: starts prodaja in FOLDER, with those variables set in its
# environment, and sets $window to its new window.
start_program() {
    local before folder=$1
    shift
    before=$(xdotool search --onlyvisible --name '^Form1$' 2>/dev/null | sort || true)
    mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
    (cd "$folder" && exec env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" \
        LC_ALL=sr_RS.UTF-8@latin LANG=sr_RS.UTF-8@latin "$@" "$program") \
        >>"$work/program.log" 2>&1 &
    program_pids+=($!)
    pids+=($!)
    window=
    for _ in $(seq 300); do
        window=$(comm -13 <(echo "$before") \
            <(xdotool search --onlyvisible --name '^Form1$' 2>/dev/null | sort) | head -n1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "The window \"Form1\" did not appear:" >&2
        cat "$work/program.log" >&2
        exit 1
    fi
    sleep 1  # let the first paint finish
    eval "$(xdotool getwindowgeometry --shell "$window")"
    win_x=$X win_y=$Y win_w=$WIDTH win_h=$HEIGHT
}

# at X Y: the screen point of the window's client point (X, Y) in its 96-dpi layout.
at() {
    awk -v x="$1" -v y="$2" -v s="$scale" -v ox="$win_x" -v oy="$win_y" \
        'BEGIN { printf "%d %d", ox + x * s + 0.5, oy + y * s + 0.5 }'
}
click() {
    # shellcheck disable=SC2046
    xdotool mousemove $(at "$1" "$2") click 1
    sleep 0.4
}
keys() {
    xdotool key --delay 80 "$@"
    sleep 0.5
}
type_text() {
    xdotool type --delay 60 "$1"
    sleep 0.5
}
# wait_for NAME PICTURE: waits for a visible window named exactly NAME (a message box's caption)
# that PICTURE is to show.
wait_for() {
    if ! timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" >/dev/null; then
        echo "No window \"$1\" appeared before $2." >&2
        cat "$work/program.log" >&2
        exit 1
    fi
    sleep 0.6
}
# shot FILE: the screen over the window, boxes and lists above it included.
shot() {
    sleep 0.3
    import -window root -crop "${win_w}x${win_h}+${win_x}+${win_y}" +repage "$1"
    echo "$1"
}

# Where things are in the window's 96-dpi layout (the grids' cells follow from their font,
# DejaVu Sans at 11 pixels: a title row of 18 pixels, then rows of 17).
button=(325 52)
sales_row() { echo $((152 + 1 + 18 + 17 * $1 + 8)); }  # row 0 is the first visible row
customers_row() { echo $((304 + 1 + 18 + 17 * $1 + 8)); }
goods_row() { echo $((432 + 1 + 18 + 17 * $1 + 8)); }
sales_date_x=197
sales_name_x=395
id_x=120
name_x=250

# --- The guide's pictures, at 96 dpi -----------------------------------------------------------
start_display 96 1280x800
start_program "$shop"
shot "$out/01-start.png"

click "${button[@]}"
shot "$out/02-opened.png"

# Moving and editing: a customer's name typed over.
click "$name_x" "$(customers_row 1)"
type_text "Marko Jovanović Kafana"
shot "$out/03-editing.png"
keys Escape Escape

# The pick list, opened on the first sale's customer, a name found by typing.
click "$sales_name_x" "$(sales_row 0)"
keys F2 alt+Down
shot "$out/04-picklist.png"
type_text "bo"
keys Return
shot "$out/05-picked.png"
keys Escape Escape

# A new row, made with Insert: the star.
click "$id_x" "$(goods_row 2)"
keys Insert
shot "$out/06-insert.png"
keys Escape

# Deleting asks first.
click "$id_x" "$(customers_row 2)"
keys ctrl+Delete
wait_for Confirm 07-delete
shot "$out/07-delete.png"
keys Escape

# A date that is not one: the error box.
click "$sales_date_x" "$(sales_row 1)"
type_text "xyz"
keys Return
wait_for prodaja 08-error
shot "$out/08-error.png"
keys Return Escape Escape

# Two people, one row: the second copy of the program finds the row locked.
click "$name_x" "$(customers_row 0)"
keys ctrl+Home
click "$name_x" "$(customers_row 3)"
type_text "Andrej"
first=("$win_x" "$win_y")
start_program "$shop"
xdotool windowmove "$window" $((first[0] + 60)) $((first[1] + 60))
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window")"
win_x=$X win_y=$Y
click "${button[@]}"
click "$name_x" "$(customers_row 3)"
type_text "A"
wait_for prodaja 09-locked
shot "$out/09-locked.png"
stop_programs

# Started in a folder without the tables.
mkdir -p "$shop/prazno"
start_program "$shop/prazno"
click "${button[@]}"
wait_for prodaja 10-no-tables
shot "$out/10-no-tables.png"
stop_programs

# A table that may only be read: the goods file without write permission.
mkdir -p "$shop/citanje"
cp "$shop"/*.db "$shop/citanje/"
chmod a-w "$shop/citanje/Roba.db"
start_program "$shop/citanje"
click "${button[@]}"
shot "$out/11-read-only.png"
stop_programs

# A dark desktop's style, the pick list open.
start_program "$shop" QT_STYLE_OVERRIDE=Adwaita-Dark
click "${button[@]}"
click "$sales_name_x" "$(sales_row 0)"
keys F2 alt+Down
shot "$out/12-dark.png"
stop_programs

# --- The window at 192 dpi, as a desktop set to twice the text size shows it ------------------
start_display 192 2400x1500
start_program "$shop"
click "${button[@]}"
click "$sales_name_x" "$(sales_row 2)"
shot "$root/docs/window-192dpi.png"
