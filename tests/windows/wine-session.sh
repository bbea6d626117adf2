#!/bin/sh
# Keeps one wine session up while the Windows tests run under ctest: a persistent wine server and
# one wine process that holds the session, so that each test, a process of its own, starts in
# about 0.1 s instead of bringing wine's services up and down again (about 3 s each time).
#   wine-session.sh start PREFIX PROGRAM PIDFILE    PROGRAM: a test program with the "hold" role
#   wine-session.sh stop PREFIX PIDFILE
set -eu
export WINEPREFIX="$2" WINEDEBUG=-all
case "$1" in
  start)
    /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1 || true  # one may be up already
    /usr/lib/wine/wine64 "$3" --helper hold </dev/null >/dev/null 2>&1 &
    echo $! >"$4"
    # One short run, its output to nowhere, so that the session is up before the first test.
    /usr/lib/wine/wine64 "$3" --helper exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    [ -f "$3" ] && kill "$(cat "$3")" 2>/dev/null || true
    rm -f "$3"
    ;;
esac
