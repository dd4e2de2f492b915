#!/usr/bin/env bash
# Starts or stops tests/http_server.py for a test run.
#   test_server.sh start DIR [server options]   prints DIR/ports once the server is up
#   test_server.sh stop DIR
set -u

usage() { echo "usage: $0 start|stop DIR [server options]" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1 dir=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# True when $1 is a live (not zombie) http_server.py; a recycled pid must not be killed.
is_server() {
    local pid=$1 stat
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'http_server\.py'
}

stop_server() {
    local pid
    pid=$(cat "$dir/pid" 2>/dev/null) || pid=
    if is_server "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do
            is_server "$pid" || break
            sleep 0.1
        done
        if is_server "$pid"; then
            echo "test server $pid ignored SIGTERM, killing it" >&2
            kill -KILL "$pid" 2>/dev/null
        fi
    fi
    rm -f "$dir/pid" "$dir/ports"
}

case $cmd in
stop)
    stop_server
    exit 0
    ;;
start)
    mkdir -p "$dir" || exit 1
    dir=$(cd "$dir" && pwd)
    stop_server   # a leftover server of an earlier run would otherwise live until its timeout
    (
        # The caller (CTest) reads our output through pipes and waits until every holder of
        # them is gone, so the server must not keep any descriptor we inherited.
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            if [[ $fd =~ ^[0-9]+$ ]] && [ "$fd" -gt 2 ]; then
                eval "exec $fd>&-" 2>/dev/null
            fi
        done
        cd /
        exec setsid -w python3 "$here/http_server.py" --dir "$dir" "$@" \
            </dev/null >>"$dir/server.log" 2>&1
    ) &
    child=$!
    for _ in $(seq 300); do
        if [ -s "$dir/ports" ]; then
            cat "$dir/ports"
            exit 0
        fi
        kill -0 "$child" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$dir/ports" ] && { cat "$dir/ports"; exit 0; }
    echo "test HTTP server did not come up; end of $dir/server.log:" >&2
    tail -n 20 "$dir/server.log" >&2
    kill -TERM "$child" 2>/dev/null
    exit 1
    ;;
*)
    usage
    ;;
esac
