#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throwaway PostgreSQL server for the tests.
#   tools/pg-cluster.sh start DIR   makes a fresh cluster in DIR/data and starts it
#   tools/pg-cluster.sh stop DIR    stops it and removes DIR/data
#   tools/pg-cluster.sh crash DIR   kills every process of its server with SIGKILL, leaving the
#                                   files as the kill found them (for the tests of a server crash)
#   tools/pg-cluster.sh resume DIR  starts the server again on DIR/data and its port, unwiped
# (DIR/template, initdb's output that each start copies, stays for the next start.)
# The server listens on a free random port of 127.0.0.1 only and on a Unix socket in DIR/socket,
# a private folder. Socket connections are trusted (the tests administer the server as the role
# postgres); over TCP every role must give its password (scram-sha-256). The role till_pw, for the
# password dialog, gets a new random password at each start, kept in DIR/till_pw.password (0600)
# and printed nowhere. DIR/env holds the PRODAJA_TEST_PG_* export lines the tests read. Run as
# root (as CI does), the server runs as the postgres system user; when that user cannot enter DIR
# the server's files go to a folder of root's in /tmp named after DIR.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop|crash|resume DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action=$1
case "$action" in
start) mkdir -p "$2" ;;
stop) [ -d "$2" ] || exit 0 ;;
crash | resume)
    [ -f "$2/env" ] || {
        echo "pg-cluster: no test server was started in $2" >&2
        exit 1
    }
    ;;
*) usage ;;
esac
# Absolute and without symbolic links, so that it compares equal to a process's working folder.
dir=$(cd "$2" && pwd -P)
password_file=$dir/till_pw.password
env_file=$dir/env
role=till_pw
# The server's own files lie in DIR, or, when DIR is where the postgres system user may not go (a
# clone in root's home), in a folder of /tmp named after DIR, so that stop finds it again.
base=$dir
if [ "$(id -u)" -eq 0 ] && getent passwd postgres >/dev/null &&
    ! runuser -u postgres -- test -x "$dir" 2>/dev/null; then
    base=/tmp/prodaja-pg-$(printf '%s' "$dir" | sha1sum | cut -c1-12)
    if [ "$action" = start ]; then
        # Root's own, not a folder someone else made in /tmp beforehand.
        if [ -e "$base" ] && { [ -L "$base" ] || [ "$(stat -c %u "$base")" != 0 ]; }; then
            echo "pg-cluster: $base is not root's own folder; remove it" >&2
            exit 1
        fi
        install -d -m 0755 "$base"
    fi
fi
data=$base/data
sockets=$base/socket
log=$base/server.log
template=$base/template

# Debian keeps each major version's server programs apart; the newest installed one is used.
bin=$(dirname "$(printf '%s\n' /usr/lib/postgresql/*/bin/initdb | sort -V | tail -n1)")

# The server refuses to run as root, so root hands the cluster to the postgres system user.
if [ "$(id -u)" -eq 0 ]; then
    owner=postgres
    as_owner() { runuser -u postgres -- "$@"; }
else
    owner=$(id -un)
    as_owner() { "$@"; }
fi

# Whatever runs in DIR/data: the postmaster and every server process it starts work there,
# "(deleted)" once someone removed the folder under a running server.
cluster_processes() {
    find /proc -mindepth 2 -maxdepth 2 -name cwd \
        \( -lname "$data" -o -lname "$data (deleted)" \) -printf '%h\n' 2>/dev/null |
        sed 's|^/proc/||' || true
}

# Stops the server of DIR/data if one runs, trying pg_ctl's shutdown modes in the order given;
# what is left (a postmaster pg_ctl could not stop, the sessions of a killed one) is killed.
# postmaster.pid alone is not trusted: a killed run leaves it behind, and its number may belong
# to another program by now.
stop_server() {
    local mode pid pids
    pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null) || pid=
    if [ -n "$pid" ] && [ -x "$bin/pg_ctl" ] &&
        [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$data" ]; then
        for mode in "$@"; do
            as_owner "$bin/pg_ctl" stop -D "$data" -m "$mode" -w -t 10 -s >/dev/null 2>&1 && break
        done
    fi
    for _ in $(seq 50); do
        pids=$(cluster_processes)
        [ -z "$pids" ] && return 0
        # shellcheck disable=SC2086 # one number a word
        kill -KILL $pids 2>/dev/null || true
        sleep 0.1
    done
    echo "pg-cluster: server processes in $data survive a kill: $(cluster_processes | xargs)" >&2
    return 1
}

# The server's log, for a start that failed.
fail() {
    echo "pg-cluster: $*" >&2
    if [ -s "$log" ]; then
        echo "--- $log ---" >&2
        cat "$log" >&2
        echo "---" >&2
    fi
    stop_server immediate || true
    exit 1
}

# A value as a libpq connection string takes it: quoted when it holds more than plain characters.
conninfo_value() {
    if [[ "$1" =~ ^[A-Za-z0-9_./-]+$ ]]; then
        printf '%s' "$1"
    else
        local value=${1//\\/\\\\}
        printf "'%s'" "${value//\'/\\\'}"
    fi
}

# A value as one shell word, for the env file.
shell_word() {
    printf "'%s'" "${1//\'/\'\\\'\'}"
}

# A port for 127.0.0.1 below the range the kernel gives outgoing connections, where nothing
# listens now. Something may take it before the server does; the start then tries another.
free_port() {
    local low=32768 port
    if [ -r /proc/sys/net/ipv4/ip_local_port_range ]; then
        read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    fi
    [ "$low" -gt 11000 ] || low=32768
    while :; do
        port=$((10000 + RANDOM % (low - 10000)))
        # A connection that succeeds means a listener.
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

start() {
    [ -x "$bin/initdb" ] ||
        fail "no PostgreSQL server programs under /usr/lib/postgresql (the Debian package postgresql installs them)"
    if [ "$owner" = postgres ] && ! getent passwd postgres >/dev/null; then
        fail "there is no postgres system user to run the server as (the postgresql package makes it)"
    fi
    # A socket's path must fit in sun_path (107 bytes with ".s.PGSQL.<port>").
    [ $((${#sockets} + 16)) -le 107 ] ||
        fail "the socket folder $sockets is too long a path for a Unix socket; use a shorter DIR"

    # A server left by a run that was killed, and its files, go first.
    stop_server immediate
    rm -rf "$data" "$sockets" "$password_file" "$env_file"
    install -d -m 0700 "$data" "$sockets"
    : >"$log"
    if [ "$owner" = postgres ]; then
        chown postgres: "$data" "$sockets" "$log"
    fi
    # The server programs run where the owner may go (the caller's folder may be closed).
    cd "$base"
    as_owner test -w "$data" ||
        fail "the $owner user cannot reach $data: every folder above it must be open to others (o+x)"

    # initdb takes seconds, a copy of its output a fraction of one: its output is kept in
    # DIR/template and made again when the server version, the owner or the options change.
    local locale=C
    if grep -qix 'c\.utf-\?8' < <(locale -a 2>/dev/null); then
        locale=C.UTF-8
    fi
    # No sync of the new files: a cluster that a crash could damage is made again at the next start.
    local initdb_options=(-U postgres -E UTF8 --locale="$locale" --no-sync --no-instructions
        --auth-local=trust --auth-host=scram-sha-256)
    local stamp
    stamp="$("$bin/postgres" -V); owner $owner; initdb ${initdb_options[*]}"
    if [ ! -f "$template/PG_VERSION" ] || [ "$(cat "$template.stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$template" "$template.new" "$template.stamp"
        install -d -m 0700 "$template.new"
        if [ "$owner" = postgres ]; then
            chown postgres: "$template.new"
        fi
        as_owner "$bin/initdb" -D "$template.new" "${initdb_options[@]}" >>"$log" 2>&1 ||
            fail "initdb failed"
        mv "$template.new" "$template"
        printf '%s\n' "$stamp" >"$template.stamp"
    fi
    as_owner cp -a "$template/." "$data/" || fail "the template cluster $template could not be copied"

    local socket_setting=${sockets//\'/\'\'}
    cat >>"$data/postgresql.conf" <<EOF

# Set by tools/pg-cluster.sh for the tests.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$socket_setting'
shared_buffers = 16MB
max_connections = 100
password_encryption = scram-sha-256
EOF
    cat >"$data/pg_hba.conf" <<EOF
# Set by tools/pg-cluster.sh: the tests administer the server over the private socket; over TCP
# every role gives its password.
local all all                trust
host  all all 127.0.0.1/32   scram-sha-256
EOF
    if [ "$owner" = postgres ]; then
        chown postgres: "$data/pg_hba.conf"
    fi

    local attempt port="" lines
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        lines=$(wc -l <"$log")
        if as_owner "$bin/pg_ctl" start -D "$data" -l "$log" -w -t 30 -s -o "-p $port" \
            >>"$base/pg_ctl.out" 2>&1; then
            break
        fi
        # Another program bound the port between the check and the start: try another.
        if [ "$attempt" -lt 5 ] && tail -n +"$((lines + 1))" "$log" | grep -q 'could not bind'; then
            stop_server immediate
            continue
        fi
        cat "$base/pg_ctl.out" >>"$log" 2>/dev/null || true
        fail "the server did not start"
    done
    rm -f "$base/pg_ctl.out"

    # The password goes to psql on a pipe, never in a command line or a temporary file, and the
    # server logs no failed statement of this session; psql's own words lose it too.
    local password
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    (umask 077 && printf '%s\n' "$password" >"$password_file")
    printf "SET log_min_error_statement = panic;\nCREATE ROLE %s LOGIN PASSWORD '%s';\n" \
        "$role" "$password" |
        "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sockets" -p "$port" -U postgres -d postgres \
            2>&1 | sed "s/$password/<password>/g" >>"$log" ||
        fail "the role $role could not be made"

    {
        echo "# The test server of tools/pg-cluster.sh, for the tests: source this file."
        echo "export PRODAJA_TEST_PG_ADMIN=$(shell_word \
            "host=$(conninfo_value "$sockets") port=$port user=postgres dbname=postgres")"
        echo "export PRODAJA_TEST_PG_HOST=127.0.0.1"
        echo "export PRODAJA_TEST_PG_PORT=$port"
        echo "export PRODAJA_TEST_PG_PASSWORD_FILE=$(shell_word "$password_file")"
    } >"$env_file"

    echo "PostgreSQL $("$bin/postgres" -V | awk '{print $3}') test server listening on" \
        "127.0.0.1:$port and in $sockets (data in $data, log in $log)"
}

stop() {
    local running=0
    [ -f "$data/postmaster.pid" ] && running=1
    stop_server fast immediate
    rm -rf "$data" "$sockets" "$password_file" "$env_file" "$base/pg_ctl.out"
    if [ "$running" -eq 1 ]; then
        echo "PostgreSQL test server in $dir stopped"
    fi
}

# As a power cut leaves the server: postmaster and backends killed at once, nothing flushed or
# cleaned up. The next resume runs the server's crash recovery.
crash() {
    [ -f "$data/PG_VERSION" ] || fail "there is no cluster in $data"
    local pid
    pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null) || pid=
    [ -n "$pid" ] && [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$data" ] || pid=
    stop_server
    # A killed postmaster is a zombie until its parent reaps it, and the server refuses to start
    # while the number in postmaster.pid is taken: the crash ends once it is free.
    if [[ "$pid" =~ ^[0-9]+$ ]]; then
        for _ in $(seq 100); do
            [ -e "/proc/$pid" ] || return 0
            sleep 0.05
        done
        echo "pg-cluster: the killed server's process $pid was never reaped" >&2
        return 1
    fi
}

# The server of a crash, started again on the same files and port, so that the tests' connection
# strings (DIR/env) still name it.
resume() {
    [ -f "$data/PG_VERSION" ] || fail "there is no cluster in $data"
    [ -z "$(cluster_processes)" ] || fail "the server in $data is running already"
    local port
    port=$(sed -n 's/^export PRODAJA_TEST_PG_PORT=\([0-9]*\)$/\1/p' "$env_file")
    [ -n "$port" ] || fail "$env_file names no port"
    cd "$base"
    if ! as_owner "$bin/pg_ctl" start -D "$data" -l "$log" -w -t 60 -s -o "-p $port" \
        >>"$base/pg_ctl.out" 2>&1; then
        cat "$base/pg_ctl.out" >>"$log" 2>/dev/null || true
        fail "the server did not start again"
    fi
    rm -f "$base/pg_ctl.out"
}

"$action"
