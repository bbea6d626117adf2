#!/bin/sh
# Runs a Windows program under wine for ctest, with its output through a file. Processes it
# leaves running on purpose (a tunnel client outlives its program by design) and wine's console
# hosts inherit wine's own standard streams; ctest would wait for them on its pipe.
#   WINEPREFIX=... wine-run.sh PROGRAM.exe ARGS...
out=$(mktemp)
/usr/lib/wine/wine64 "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
# A program that said nothing at all never reached its own code: say what wine answered.
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: wine64 ended with status $rc and no output (wineserver: $(pgrep -c -x wineserver) running)" >&2
fi
rm -f "$out"
exit $rc
