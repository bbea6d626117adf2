#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
windows="$root/build-windows"
# The Linux build also drives the Windows program under wine (the tests labelled "wine", run at
# the end, once the Windows build and its installer are made).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WINDOWS_BUILD="$windows" >/dev/null
cmake --build "$build" --parallel
cd "$build"
# The window tests need a display; everything else ignores it.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$(nproc)" -LE wine "$@"
# The Debian package: built, installed with apt, its installed program's window checked.
"$root/scripts/package-test.sh" "$build"

# The Windows build (mingw-w64) and its tests, under wine.
"$root/scripts/setup-windows.sh"
cmake -S "$root" -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$windows" --parallel
# The installer and the portable ZIP, which the tests below install and unpack.
cmake --build "$windows" --target package-installer package-portable
cd "$windows"
ctest --output-on-failure --parallel "$(nproc)" "$@"

# The installed Windows program under wine, its page in Chromium here (headless: no display).
cd "$build"
ctest --output-on-failure -L wine "$@"
