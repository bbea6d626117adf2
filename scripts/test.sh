#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test, in eight steps:
#   format   every C and C++ file of the repository is as clang-format writes it (.clang-format);
#   plain    the ordinary build (gcc) and every test, window and end-to-end included;
#   package  the Debian package of that build: built, installed with apt, its window checked;
#   windows  the Windows build (mingw-w64), its packages and its tests under wine, then the
#            installed Windows program under wine driven by Chromium (the plain build's "wine" tests);
#   asan     the same suite built with clang, AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan     the tests of what shares AppState across threads, built with ThreadSanitizer;
#   fuzz     every libFuzzer target of tests/fuzz for a short fixed time (ASan and UBSan);
#   lab      the plain build's program in a lab of network namespaces (scripts/lab.sh): each
#            network fault's heal and the slow link's truth, written to docs/NETWORK-LAB.md;
#            it runs beside the installed Windows program's tests, and is skipped where
#            namespaces cannot be made (not root).
# The plain build comes first; the Windows and the sanitizer builds then run beside test steps
# that mostly wait, at the lowest priority (their output: build-logs/). Any sanitizer report,
# from a test program or from the app it starts, fails the run. Extra
# arguments go to the ctest of the plain and windows steps; QM_TEST_STEPS="plain fuzz" (say)
# runs only some steps.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup_start=$SECONDS
"$root/scripts/setup.sh"
steps=${QM_TEST_STEPS:-format plain package windows asan tsan fuzz lab}
fuzz_seconds=${QM_FUZZ_SECONDS:-20}
jobs=$(nproc)
# Tests that wait on child processes and sockets run side by side beyond the cores (what must not
# overlap holds a resource lock).
test_jobs=${QM_TEST_JOBS:-$((2 * jobs))}
# How much longer every wait of the tests may last (QM_TEST_TIME_SCALE, read by the tests): twice
# on a machine of 4 cores or fewer, and three times that under the sanitizers (sanitized_ctest).
time_scale=${QM_TEST_TIME_SCALE:-$([ "$jobs" -le 4 ] && echo 2 || echo 1)}
export QM_TEST_TIME_SCALE=$time_scale
failed=()
timings=("set-up: $((SECONDS - setup_start)) s")

wants() { [[ " $steps " == *" $1 "* ]]; }
# The window tests need a display; everything else ignores it.
on_display() { xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; }
timed() {
  local name=$1 start=$SECONDS
  shift
  if "$@"; then timings+=("$name: $((SECONDS - start)) s"); else
    timings+=("$name: $((SECONDS - start)) s, FAILED")
    failed+=("$name")
  fi
}
# Every build goes through ccache when it is there (scripts/setup.sh installs it): a later run,
# from any clone, compiles only what changed. Its cache is ccache's own (CCACHE_DIR, by default
# ~/.cache/ccache), outside the clone; a cold or emptied cache changes nothing but the time.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  # The test programs' precompiled header (cmake/test-programs.cmake) is cached too.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
# Line tables only (-g1): enough for every sanitizer's and debugger's stack, at a fraction of the
# full debug information's cost. The test programs' own files are lightly optimised.
# The clone's own path is mapped out of the debug information, so that ccache (which otherwise
# hashes the build folder of every compile with -g) serves one clone's objects to another.
configure() {  # build folder, then cmake options
  local dir=$1 flags="-O2 -g1 -DNDEBUG -fdebug-prefix-map=$root=."
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DQM_LIGHT_TEST_CODE=ON "$@" >/dev/null
}

# The sanitizers write each report into a file of their own under the build folder; any file
# there after the tests is a finding, whichever process (a test, the app, a helper) it came from.
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer
sanitizer_env() {  # report folder
  local reports=$1 supp="$root/scripts/sanitizers"
  rm -rf "$reports" && mkdir -p "$reports"
  # ASan, LSan and UBSan share one runtime and one log_path: the reports go to report.PID.
  # Allocation stacks are unwound fully (Debian's libraries have no frame pointers), so that a
  # leak suppression names the library that allocated, not merely the first frame reached.
  echo "ASAN_OPTIONS=log_path=$reports/report:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:abort_on_error=0"
  echo "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
  echo "UBSAN_OPTIONS=log_path=$reports/report:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  echo "QM_TEST_TIME_SCALE=$((time_scale * 3))"
  echo "TSAN_OPTIONS=log_path=$reports/report:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
}
no_reports() {  # report folder
  local found
  found=$(find "$1" -type f 2>/dev/null | sort)
  [ -z "$found" ] && return 0
  echo "sanitizer reports:"
  for f in $found; do echo "=== $f"; cat "$f"; done
  return 1
}
sanitized_ctest() {  # build folder, then ctest arguments
  local dir=$1 reports="$1/sanitizer-reports" status=0
  shift
  mapfile -t vars < <(sanitizer_env "$reports")
  (cd "$dir" && env "${vars[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --output-on-failure --parallel "$test_jobs" "$@") || status=1
  no_reports "$reports" || status=1
  return $status
}

# The house style, checked before anything is built: a file clang-format would change fails the
# run (`clang-format -i FILE` mends it).
format_check() {
  (cd "$root" && git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror)
}
if wants format; then
  timed "format" format_check
fi

# Functions run by `timed` chain their commands with &&: errexit does not hold inside them.
# The Linux build also drives the Windows program under wine (the tests labelled "wine", run in
# the windows step, once the Windows build and its installer are made).
plain_build() { configure "$root/build" -DQM_WINDOWS_BUILD="$root/build-windows" && cmake --build "$root/build" --parallel; }
plain_tests() { (cd "$root/build" && on_display ctest --output-on-failure --parallel "$test_jobs" -LE wine "${ctest_args[@]}"); }
ctest_args=("$@")
if wants plain; then
  timed "plain build" plain_build
fi

windows_build() {
  "$root/scripts/setup-windows.sh" &&
    configure "$root/build-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" &&
    cmake --build "$root/build-windows" --parallel &&
    # The installer and the portable ZIP, which the tests install and unpack.
    cmake --build "$root/build-windows" --target package-installer package-portable
}
# One clang build serves the sanitized suite and the fuzz targets (QM_FUZZ adds libFuzzer's
# coverage feedback, which costs the tests little).
asan_build() {
  CC=clang CXX=clang++ configure "$root/build-asan" -DQM_SANITIZE=address,undefined -DQM_FUZZ=ON -DQM_BUILD_BENCH=OFF &&
    cmake --build "$root/build-asan" --parallel
}
# ThreadSanitizer: the state, the supervisor, the commands and the stress test, which share one
# AppState between threads. GTK and WebKit are not instrumented for it (their own threads would
# give reports that are not ours, or none where there should be), so the window is not built.
tsan_build() {
  CC=clang CXX=clang++ configure "$root/build-tsan" -DQM_SANITIZE=thread -DQM_BUILD_WINDOW=OFF -DQM_BUILD_BENCH=OFF &&
    cmake --build "$root/build-tsan" --parallel --target state_tests commands_tests checkup_tests stress_tests
}

# The later builds run beside test steps that mostly wait (on frps, on a browser, on the
# installed program's minutes of hosting), one after another and at the lowest CPU and I/O
# priority, so that the tests get the cores whenever they want them and the builds what is
# left: the Windows build beside the plain tests, the sanitizer builds (the short one first)
# beside the installed Windows program. The Windows tests, which keep wine busy on every core,
# and the sanitized tests run with no build beside them. Each build says in a file of its own
# when it is done; a test step waits for the build it needs. (The flake hunt runs the suites
# beside a load of full priority on the same cores.)
beside="$root/build-logs"
rm -rf "$beside" && mkdir -p "$beside"
build_beside() {  # name, then the command
  local name=$1 start=$SECONDS status=ok
  shift
  "$@" >"$beside/$name.log" 2>&1 || status=failed
  echo "$status $((SECONDS - start))" >"$beside/$name.done"
}
builds_beside() {  # the builds, by name, of those wanted
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  local build
  for build in "$@"; do
    case $build in
      windows) if wants windows; then build_beside windows windows_build; fi ;;
      asan) if wants asan || wants fuzz; then build_beside asan asan_build; fi ;;
      tsan) if wants tsan; then build_beside tsan tsan_build; fi ;;
    esac
  done
}
await_build() {  # name, its name in the timings; true when it was built
  local name=$1 label=$2 start=$SECONDS status=failed secs=0
  # The builds' job ended without a word (killed, say): the build counts as failed.
  until [ -f "$beside/$name.done" ] || ! kill -0 "$beside_job" 2>/dev/null; do sleep 1; done
  [ -f "$beside/$name.done" ] && read -r status secs <"$beside/$name.done"
  if [ "$status" = ok ]; then
    timings+=("$label (beside the tests): $secs s, waited for: $((SECONDS - start)) s")
    return 0
  fi
  timings+=("$label (beside the tests): $secs s, FAILED")
  failed+=("$label")
  echo "$label failed:"
  tail -n 100 "$beside/$name.log"
  return 1
}
builds_beside windows &
beside_job=$!

if wants plain; then
  timed "plain tests" plain_tests
fi
# The Debian package: built, installed with apt, its installed program's window checked.
if wants package; then
  timed "debian package" "$root/scripts/package-test.sh" "$root/build"
fi

# On a display: the notification-area icon's tests need wine's taskbar (every other program
# under wine is started without one).
windows_tests() { (cd "$root/build-windows" && on_display ctest --output-on-failure --parallel "$test_jobs" "${ctest_args[@]}"); }
# The installed Windows program under wine, its page in Chromium here (headless), its icon on
# the display.
installed_windows_tests() { (cd "$root/build" && on_display ctest --output-on-failure -L wine "${ctest_args[@]}"); }
# The network lab mostly waits (on faults of minutes, on frp's reconnects): it runs beside the
# installed Windows program's tests, which mostly wait too, and the sanitizer builds, in
# namespaces of its own (no port of theirs, no traffic outside the lab); it is awaited at the
# end. Its output: build-logs/lab.log.
lab_beside() {
  local start=$SECONDS status=ok
  "$root/scripts/lab.sh" "$root/build" >"$beside/lab.log" 2>&1 || status=failed
  echo "$status $((SECONDS - start))" >"$beside/lab.done"
}
start_lab() {
  if wants lab; then
    lab_beside &
    lab_job=$!
  fi
}
if wants windows && await_build windows "windows build"; then
  timed "windows tests (wine)" windows_tests
  start_lab
  builds_beside tsan asan &
  beside_job=$!
  timed "installed windows program (wine, Chromium)" installed_windows_tests
else
  start_lab
  builds_beside tsan asan &
  beside_job=$!
fi

asan_built=0
if wants asan || wants fuzz; then
  await_build asan "asan+ubsan build" && asan_built=1
fi
if wants asan && [ $asan_built = 1 ]; then
  timed "asan+ubsan tests" sanitized_ctest "$root/build-asan"
fi

if wants tsan && await_build tsan "tsan build"; then
  timed "tsan tests" sanitized_ctest "$root/build-tsan" -L shared_state
fi
wait

# Each target runs on its corpus for a fixed time, all at once. New inputs go to a scratch
# folder; a crashing input is copied into the target's corpus folder, where it stays as a
# regression case once committed (the corpus tests replay every file of it).
fuzz_all() {
  local out="$root/build-asan/fuzz-runs" status=0 pids=() names=()
  rm -rf "$out" && mkdir -p "$out"
  for target in "$root"/build-asan/tests/fuzz/fuzz_*; do
    local name=${target##*/fuzz_}
    mkdir -p "$out/$name/new"
    # -max_len keeps the mutations small; the corpus tests replay the large regression inputs whole.
    "$target" -max_total_time="$fuzz_seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/$name/" "$out/$name/new" "$root/tests/fuzz/corpus/$name" >"$out/$name/log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    local name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$out/$name/log" | grep -o '[0-9]*$') runs, no finding"
    else
      status=1
      echo "fuzz $name: FAILED"
      tail -n 60 "$out/$name/log"
      for crash in "$out/$name"/crash-* "$out/$name"/leak-* "$out/$name"/timeout-* "$out/$name"/oom-*; do
        [ -f "$crash" ] || continue
        cp "$crash" "$root/tests/fuzz/corpus/$name/"
        echo "kept as tests/fuzz/corpus/$name/${crash##*/}: fix the fault, then commit the input"
      done
    fi
  done
  return $status
}
if wants fuzz && [ $asan_built = 1 ]; then
  timed "fuzz (${fuzz_seconds} s each, in parallel)" fuzz_all
fi

if wants lab; then
  lab_start=$SECONDS
  wait "$lab_job" || true
  status=failed secs=0
  [ -f "$beside/lab.done" ] && read -r status secs <"$beside/lab.done"
  cat "$beside/lab.log"
  if [ "$status" = ok ] && grep -q '^lab: skipped' "$beside/lab.log"; then
    timings+=("network lab: skipped, no network namespaces here")
  elif [ "$status" = ok ]; then
    timings+=("network lab (beside the steps): $secs s, waited for: $((SECONDS - lab_start)) s")
  else
    timings+=("network lab (beside the steps): $secs s, FAILED")
    failed+=("network lab")
  fi
fi

# The run's times, dated, in one place: build-logs/times.md, written anew by every run (README
# quotes a dated run's figures and points here).
mkdir -p "$beside"
{
  echo "# The last run of scripts/test.sh"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
    "$jobs cores, load average $(cut -d' ' -f1-3 /proc/loadavg), steps: $steps"
  echo
  echo "| part | time |"
  echo "| --- | --- |"
  for t in "${timings[@]}" "all: $SECONDS s"; do echo "| ${t%%: *} | ${t#*: } |"; done
  [ ${#failed[@]} -eq 0 ] || echo -e "\nfailed: ${failed[*]}"
} >"$beside/times.md"
echo
echo "times (also in build-logs/times.md):"
printf '  %s\n' "${timings[@]}" "all: $SECONDS s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all steps passed"
