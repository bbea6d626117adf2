#!/bin/sh
# The session the Windows tests run in under ctest:
# - one persistent wine server and one wine process that holds the session, so that each test,
#   a process of its own, starts in about 0.1 s instead of bringing wine's services up and down
#   again (about 3 s each time);
# - tests/windows/host_helpers.py, which starts the Linux programs the tests need (node, frps)
#   on their behalf, listening on the port it writes into BUILD_DIR/host-helpers.port.
#   session.sh start|stop PREFIX PROGRAM BUILD_DIR    PROGRAM: a test program with the "hold" role
set -eu
export WINEPREFIX="$2" WINEDEBUG=-all
program="$3"
dir="$4"
case "$1" in
  start)
    # A server of this prefix that is still up (one the build's test listing started, or a run
    # that ended early) keeps the desktop it made, which has no display when that server had
    # none: no window can be made on it. It ends, and this session's own starts on this display.
    /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1
    rm -f "$dir/holder.ready" "$dir/host-helpers.port"
    /usr/lib/wine/wine64 "$program" --helper hold "Z:$dir/holder.ready" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/wine-session.pid"
    python3 "$(dirname "$0")/host_helpers.py" "$dir/host-helpers.port" </dev/null >"$dir/host-helpers.log" 2>&1 &
    echo $! >"$dir/host-helpers.pid"
    # One short run, its output to nowhere, so that the session is up before the first test.
    /usr/lib/wine/wine64 "$program" --helper exit 0 </dev/null >/dev/null 2>&1
    # The holder has brought wine's desktop up (on this display, where there is one) before any
    # test starts a program, some of which have no display.
    for _ in $(seq 600); do
      [ -f "$dir/host-helpers.port" ] && [ -f "$dir/holder.ready" ] && exit 0
      sleep 0.05
    done
    [ -f "$dir/holder.ready" ] || echo "the session's holder did not bring wine's desktop up" >&2
    [ -f "$dir/host-helpers.port" ] || echo "host_helpers.py did not start: see $dir/host-helpers.log" >&2
    exit 1
    ;;
  stop)
    for pidfile in "$dir/wine-session.pid" "$dir/host-helpers.pid"; do
      [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    done
    rm -f "$dir/host-helpers.port"
    # What the tests left in the tests' own prefix (wine's console hosts among them) ends too.
    /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
