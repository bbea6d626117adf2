#!/usr/bin/env bash
# Runs the test suites again and again, each copy pinned to two cores beside a CPU and I/O load
# on the same cores, and prints every test that failed at least once with its first failure.
# Not part of scripts/test.sh: it takes the builds that test.sh (or you) made and runs nothing else.
#
#   scripts/flake-hunt.sh [-n ROUNDS] [-c "2,3 4,5"] [-s "plain wine"] [-i] [-b BUILD] [-w WINBUILD]
#                         [-l "STRESS-NG OPTIONS"] [-o OUT] [-- CTEST ARGUMENTS]
#
#   -n  rounds (default 3); every round runs each suite once
#   -c  the core pairs, one copy on each (default "2,3 4,5"); copies run side by side
#   -s  the suites: plain (ctest -LE wine in BUILD, under Xvfb) and wine (ctest in WINBUILD);
#       default "plain wine"
#   -i  the wine suite also runs the installed Windows program (ctest -L wine in BUILD)
#   -b, -w  the Linux and the Windows build folders (default build/ and build-windows/)
#   -l  the load beside each copy, as stress-ng options; it is pinned to the copy's cores
#       (default "--cpu 1 --io 1 --hdd 1 --hdd-bytes 64M"; "none" runs without load)
#   -o  the folder for logs and JUnit files (default BUILD/flake-hunt)
#   arguments after -- go to every ctest (-R Tunnel, say)
#
# Within a round the suites are spread over the core pairs, one suite per pair, and change
# pairs from round to round; the same suite never runs twice at once (copies of one suite would
# share their build folder, its resource locks and the wine prefix). With more pairs than suites
# the extra pairs stay idle. Each copy sees two cores, so QM_TEST_TIME_SCALE and the number of
# tests side by side (QM_TEST_JOBS) are what scripts/test.sh gives a two-core machine unless set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3 pairs="2,3 4,5" suites="plain wine" installed=0
build="$root/build" winbuild="$root/build-windows" out=""
load="--cpu 1 --io 1 --hdd 1 --hdd-bytes 64M"
while getopts "n:c:s:ib:w:l:o:h" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    c) pairs=$OPTARG ;;
    s) suites=$OPTARG ;;
    i) installed=1 ;;
    b) build=$(realpath "$OPTARG") ;;
    w) winbuild=$(realpath "$OPTARG") ;;
    l) load=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,25p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ctest_args=("$@")
out=${out:-$build/flake-hunt}
mkdir -p "$out"
out=$(realpath "$out")
read -r -a pair_list <<<"$pairs"
read -r -a suite_list <<<"$suites"
export QM_TEST_TIME_SCALE=${QM_TEST_TIME_SCALE:-2}
# As many tests side by side as scripts/test.sh runs on a two-core machine (twice the cores).
jobs=${QM_TEST_JOBS:-4}
if [ "$load" != none ] && ! command -v stress-ng >/dev/null; then
  echo "flake-hunt: stress-ng is missing (apt-get install stress-ng, or -l none)" >&2
  exit 2
fi
for s in "${suite_list[@]}"; do
  case $s in
    plain) [ -f "$build/CTestTestfile.cmake" ] || { echo "flake-hunt: no build in $build" >&2; exit 2; } ;;
    wine) [ -f "$winbuild/CTestTestfile.cmake" ] || { echo "flake-hunt: no build in $winbuild" >&2; exit 2; } ;;
    *) echo "flake-hunt: unknown suite $s" >&2; exit 2 ;;
  esac
done

# One suite once on the cores: its ctest runs (JUnit files and logs in $out), the load beside it.
run_suite() {  # suite, round, cores
  local suite=$1 round=$2 cores=$3 tag="$1-round$2" load_pid="" status=0
  if [ "$load" != none ]; then
    # shellcheck disable=SC2086
    taskset -c "$cores" stress-ng $load --temp-path "$out" --quiet --timeout 0 >/dev/null 2>&1 &
    load_pid=$!
  fi
  local start=$SECONDS
  case $suite in
    plain)
      (cd "$build" && taskset -c "$cores" xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --output-on-failure --parallel "$jobs" -LE wine --output-junit "$out/$tag.xml" "${ctest_args[@]}") \
        >"$out/$tag.log" 2>&1 || status=1
      ;;
    wine)
      # On a display, as test.sh runs them: the notification-area icon's tests need wine's taskbar.
      (cd "$winbuild" && taskset -c "$cores" xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --output-on-failure --parallel "$jobs" --output-junit "$out/$tag.xml" "${ctest_args[@]}") \
        >"$out/$tag.log" 2>&1 || status=1
      if [ $installed = 1 ]; then
        (cd "$build" && taskset -c "$cores" xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -L wine \
          --output-junit "$out/$tag-installed.xml" "${ctest_args[@]}") >"$out/$tag-installed.log" 2>&1 || status=1
      fi
      ;;
  esac
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null && wait "$load_pid" 2>/dev/null
  echo "round $round, $suite on cores $cores: $([ $status = 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
  return 0
}

echo "flake-hunt: $rounds rounds of \"${suite_list[*]}\" on core pairs ${pair_list[*]}, load: $load," \
  "QM_TEST_TIME_SCALE=$QM_TEST_TIME_SCALE, logs in $out"
for ((round = 1; round <= rounds; round++)); do
  pids=()
  for ((i = 0; i < ${#suite_list[@]}; i++)); do
    # Suites change pairs from round to round; with fewer pairs than suites, a pair runs several.
    pair=${pair_list[$(((i + round - 1) % ${#pair_list[@]}))]}
    if [ ${#pair_list[@]} -ge ${#suite_list[@]} ]; then
      run_suite "${suite_list[$i]}" "$round" "$pair" &
      pids+=($!)
    else
      run_suite "${suite_list[$i]}" "$round" "$pair"
    fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
done

# Every test that failed at least once: how often, and the output of its first failure.
python3 - "$out" "$rounds" <<'EOF'
import glob, os, re, sys
import xml.etree.ElementTree as ET
out, rounds = sys.argv[1], sys.argv[2]
runs, fails, first = {}, {}, {}
def order(path):
    m = re.search(r'round(\d+)', path)
    return (int(m.group(1)) if m else 0, path)
for path in sorted(glob.glob(os.path.join(out, '*.xml')), key=order):
    try:
        cases = ET.parse(path).getroot().iter('testcase')
    except ET.ParseError:
        print(f'unreadable: {path}')
        continue
    for case in cases:
        name = case.get('name')
        runs[name] = runs.get(name, 0) + 1
        if case.get('status') == 'fail' or case.find('failure') is not None:
            fails[name] = fails.get(name, 0) + 1
            if name not in first:
                text = (case.findtext('system-out') or '').strip().splitlines()
                first[name] = (os.path.basename(path), text[-40:])
print()
print(f'{len(runs)} tests, {sum(runs.values())} runs over {rounds} rounds')
if not fails:
    print('no test failed')
    sys.exit(0)
print(f'{len(fails)} tests failed at least once:')
for name in sorted(fails):
    print(f'  {name}: {fails[name]} of {runs[name]} runs')
for name in sorted(fails):
    where, lines = first[name]
    print(f'\n=== {name}: first failure ({where}), its last lines:')
    for line in lines:
        print('    ' + line)
sys.exit(1)
EOF
