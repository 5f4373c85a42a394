#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs those of the Debian packages named as arguments that are not installed yet; does
# nothing (and needs no network) when all are there. While another program holds the package
# database (an update or install running, common right after a desktop starts), it says so and
# waits for it, up to five minutes.
set -euo pipefail

lock_wait=300

missing=()
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# apt-get with the given arguments, tried again while the lock is taken. The first try does not
# wait, so that a wait is announced; later ones let apt-get install wait for dpkg's lock itself
# (DPkg::Lock::Timeout), while apt-get update, which does not wait for the lists' lock, is tried
# again every two seconds. A refused lock changes nothing, so trying again is safe.
apt_get() {
    local deadline=$((SECONDS + lock_wait)) waiting=0 status timeout=0
    while :; do
        status=0
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
            apt-get -o DPkg::Lock::Timeout=$timeout "$@" 2>"$errors" || status=$?
        if [ "$status" -ne 0 ] && grep -q 'Could not get lock' "$errors" && [ "$SECONDS" -lt "$deadline" ]; then
            if [ "$waiting" -eq 0 ]; then
                echo "Waiting for the package database, which another program is using" \
                    "(up to $((lock_wait / 60)) minutes):" >&2
                grep -m1 'Could not get lock' "$errors" | sed 's/^E: /  /' >&2
                waiting=1
            fi
            sleep 2
            timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))
            continue
        fi
        cat "$errors" >&2
        if [ "$status" -ne 0 ] && grep -q 'Could not get lock' "$errors"; then
            echo "The package database stayed locked for $((lock_wait / 60)) minutes; once the" \
                "other program has finished, run this again." >&2
        fi
        [ "$waiting" -eq 1 ] && [ "$status" -eq 0 ] && echo "The package database is free again." >&2
        return "$status"
    done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
