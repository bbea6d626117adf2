#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel
cd "$build"
# The window tests need a display; everything else ignores it.
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$(nproc)" "$@"
# The Debian package: built, installed with apt, its installed program's window checked.
"$root/scripts/package-test.sh" "$build"

# The Windows build (mingw-w64) and its tests, under wine.
"$root/scripts/setup-windows.sh"
windows="$root/build-windows"
cmake -S "$root" -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$windows" --parallel
# The installer and the portable ZIP, which the tests below install and unpack.
cmake --build "$windows" --target package-installer package-portable
cd "$windows"
ctest --output-on-failure --parallel "$(nproc)" "$@"
