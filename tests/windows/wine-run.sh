#!/bin/sh
# Runs a Windows program under wine for ctest, with its output through a file. Processes it
# leaves running on purpose (a tunnel client outlives its program by design) and wine's console
# hosts inherit wine's own standard streams; ctest would wait for them on its pipe.
#   WINEPREFIX=... wine-run.sh PROGRAM.exe ARGS...
# A program that ended unsuccessfully and said nothing at all never reached its own code: under
# load wine now and then ends a process before its start is complete. What wine answered is
# said, and the program runs once more (a program that fails by itself still fails).
out=$(mktemp)
for attempt in 1 2; do
  /usr/lib/wine/wine64 "$@" >"$out" 2>&1 </dev/null
  rc=$?
  cat "$out"
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then
    break
  fi
  echo "wine-run: wine64 ended with status $rc and no output (wineserver: $(pgrep -c -x wineserver) running)" >&2
  [ "$attempt" -eq 1 ] && echo "wine-run: started once more" >&2
done
rm -f "$out"
exit $rc
