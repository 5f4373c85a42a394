#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package build-pkg/prodaja_<version>_amd64.deb (a release build with Debian's
# hardening flags, in build-pkg/) and checks it with lintian, its man pages with man and its
# AppStream metainfo with appstreamcli.
# With --check it then installs the package on this machine, makes tables with the installed
# prodaja-tables and starts the installed prodaja without a display, removes the package again
# and checks that none of its files is left. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    *) echo "Usage: ./package.sh [--check]" >&2; exit 2 ;;
esac

tools/ensure-packages.sh cmake make g++ qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev \
    dpkg-dev file lintian man-db appstream libxml2-utils

# The flags Debian builds its own packages with: optimisation, a stack protector, fortified
# string functions, read-only relocations bound at start.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

mkdir -p build-pkg
echo "Building (release, in build-pkg/; the log is build-pkg/build.log)"
{
    cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DPRODAJA_TESTS=OFF -DPRODAJA_BENCH=OFF \
        -DPRODAJA_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" &&
        cmake --build build-pkg -j"${JOBS:-2}" &&
        rm -f build-pkg/prodaja_*.deb &&
        (cd build-pkg && cpack -G DEB)
} >build-pkg/build.log 2>&1 || {
    cat build-pkg/build.log >&2
    exit 1
}
debs=(build-pkg/prodaja_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "cpack made no package" >&2; exit 1; }
echo "Package: $root/$deb"
dpkg-deb --field "$deb" Package Version Depends | sed 's/^/  /'

# The long description reads as it is written in packaging/description, its punctuation whole
# (dpkg-deb prints it with the summary first, each line indented and an empty line as ".").
description=$(dpkg-deb --field "$deb" Description | tail -n +2 | sed 's/^ //; s/^\.$//')
if [ "$description" != "$(cat packaging/description)" ]; then
    echo "the package's description differs from packaging/description:" >&2
    diff <(printf '%s\n' "$description") packaging/description >&2 || true
    exit 1
fi

# Only the programs go to /usr/bin: the tests' copy of the program never does.
programs=$(dpkg-deb --contents "$deb" | awk '$6 ~ /^\.\/usr\/bin\/./ {print $6}' | sort | tr '\n' ' ')
if [ "$programs" != "./usr/bin/prodaja ./usr/bin/prodaja-tables " ]; then
    echo "unexpected programs in the package: $programs" >&2
    exit 1
fi

# man prints nothing on standard error for a page without faults.
for page in docs/man/*.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "man --warnings $page:" >&2
        echo "$warnings" >&2
        exit 1
    fi
done
echo "man --warnings: no warnings in docs/man/*.1"

echo "lintian $deb:"
lintian_status=0
lintian --fail-on error "$deb" 2>&1 | sed 's/^/  /' || lintian_status=$?
[ "$lintian_status" -eq 0 ] || { echo "lintian reports errors" >&2; exit 1; }
echo "lintian: no errors"

# The software centres' description of the program, as installed beside its menu entry and
# icons; --strict fails on infos too. The scalable icon is well-formed SVG.
rm -rf build-pkg/tree
dpkg-deb -x "$deb" build-pkg/tree
if ! appstreamcli validate-tree --no-net --strict --explain build-pkg/tree >build-pkg/appstream.log 2>&1; then
    cat build-pkg/appstream.log >&2
    exit 1
fi
xmllint --noout build-pkg/tree/usr/share/icons/hicolor/scalable/apps/prodaja.svg
echo "appstreamcli validate-tree: the metainfo is valid"

# Every link of the installed documents leads to a file installed beside them (links within a
# document, "#...", and to the web are left alone).
broken=0
while IFS= read -r doc; do
    while IFS= read -r target; do
        target=${target%%#*}
        case $target in "" | *://* | mailto:*) continue ;; esac
        if [ ! -e "$(dirname "$doc")/$target" ]; then
            echo "${doc#build-pkg/tree} links to $target, which the package does not install" >&2
            broken=1
        fi
    done < <(grep -o '](<*[^)>]*' "$doc" | sed 's/^](<*//')
done < <(find build-pkg/tree/usr/share/doc/prodaja -name '*.md' | sort)
[ "$broken" -eq 0 ] || exit 1
echo "The installed documents link only to installed files"

[ "$check" -eq 1 ] || exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt() {
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=300 "$@"
}

work=$(mktemp -d)
program=
cleanup() {
    [ -n "$program" ] && kill "$program" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "Installing $deb"
apt install "$root/$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
dpkg-query -L prodaja | sort >"$work/files"
echo "  $(wc -l <"$work/files") paths installed"
for path in /usr/bin/prodaja /usr/bin/prodaja-tables /usr/share/applications/prodaja.desktop \
    /usr/share/icons/hicolor/48x48/apps/prodaja.png /usr/share/icons/hicolor/256x256/apps/prodaja.png \
    /usr/share/icons/hicolor/scalable/apps/prodaja.svg /usr/share/metainfo/org.example.prodaja.metainfo.xml \
    /usr/share/man/man1/prodaja.1.gz /usr/share/man/man1/prodaja-tables.1.gz \
    /usr/share/doc/prodaja/guide.md /usr/share/doc/prodaja/guide/02-opened.png; do
    [ -f "$path" ] || { echo "not installed: $path" >&2; exit 1; }
done

echo "prodaja-tables --version, demo and check, from the installed files"
version=$(dpkg-deb --field "$root/$deb" Version)
said=$(/usr/bin/prodaja-tables --version)
[ "$said" = "prodaja-tables $version" ] || {
    echo "prodaja-tables --version says '$said', the package is $version" >&2
    exit 1
}
echo "  $said"
mkdir "$work/shop"
(cd "$work/shop" && /usr/bin/prodaja-tables demo && /usr/bin/prodaja-tables check) | sed 's/^/  /'

echo "prodaja, started without a display (Qt's offscreen platform)"
mkdir -m 700 "$work/runtime"
(cd "$work/shop" && exec env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
    /usr/bin/prodaja >"$work/prodaja.log" 2>&1) &
program=$!
sleep 2
if ! kill -0 "$program" 2>/dev/null; then
    status=0
    wait "$program" || status=$?
    program=
    echo "prodaja stopped by itself (exit status $status):" >&2
    cat "$work/prodaja.log" >&2
    exit 1
fi
kill "$program"
wait "$program" 2>/dev/null || true
program=
echo "  running after 2 seconds; stopped"

echo "Removing the package (apt-get remove --purge prodaja)"
apt remove --purge prodaja >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; exit 1; }
left=0
while IFS= read -r path; do
    [ "$path" = /. ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    # Folders such as /usr/bin stay, owned by other packages.
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
        continue
    fi
    echo "left behind: $path" >&2
    left=1
done <"$work/files"
status=$(dpkg-query -W -f='${db:Status-Status}' prodaja 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
    echo "dpkg still has prodaja: $status" >&2
    left=1
fi
[ "$left" -eq 0 ] || exit 1
echo "  removed; nothing of it is left"
echo "Package check passed."
