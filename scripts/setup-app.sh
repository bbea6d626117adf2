#!/usr/bin/env bash
# Installs what building and running the program needs on Debian 12, and nothing the tests
# alone need (scripts/setup.sh adds those): the compiler and CMake, the libraries the program
# links, rsvg-convert for its icons, a font for its Chinese texts, xdg-open for the browser page,
# and cpp-httplib's header.
# Safe to run again: it does nothing that is already done. As root or as an account with sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup-lib.sh"

qm_install_packages setup cmake ninja-build g++ pkg-config dpkg-dev \
  nlohmann-json3-dev libtomlplusplus-dev libutfcpp-dev libcurl4-openssl-dev libssl-dev libarchive-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-bin fonts-wqy-microhei xdg-utils

# cpp-httplib, the loopback web server of the browser shell, as the single header of Debian's
# source package (Debian's binary package ships a shared library whose header holds only the
# declarations, which no mingw-w64 build can use). The same header, with Debian's patches,
# serves the Linux and the Windows build. It is fetched through a private sources list made
# from this machine's own (scripts/setup-lib.sh), so /etc stays as it is.
HTTPLIB_VERSION=0.11.4+ds-1+deb12u1
httplib="$root/.tools/cpp-httplib"
if [ "$(cat "$httplib/version" 2>/dev/null)" != "$HTTPLIB_VERSION" ] || [ ! -f "$httplib/include/httplib.h" ]; then
  echo "setup: fetching cpp-httplib $HTTPLIB_VERSION (source package)"
  work=$(mktemp -d)
  qm_fetch_source "cpp-httplib=$HTTPLIB_VERSION" "$work/src"
  # The header alone in its include folder: a file such as "version" there would stand in for
  # the standard <version>.
  rm -rf "$httplib"
  mkdir -p "$httplib/include"
  cp "$work/src/httplib.h" "$httplib/include/"
  cp "$work/src/LICENSE" "$httplib/"
  echo "$HTTPLIB_VERSION" >"$httplib/version"
  rm -rf "$work"
fi
