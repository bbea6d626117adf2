#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again: it does
# nothing that is already done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup-lib.sh"

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libarchive-dev libutfcpp-dev
  zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth webkit2gtk-driver fonts-wqy-microhei fonts-noto-color-emoji xdotool xclip
  chromium chromium-driver xdg-utils dpkg-dev librsvg2-bin appstream desktop-file-utils file
  nodejs npm python3 curl
  # The compiler cache that keeps the test run's builds between runs (scripts/test.sh).
  ccache
  # The sanitizer builds and the fuzz targets: clang with its sanitizer and libFuzzer runtimes,
  # the symbolizer for readable reports, and a TOML parser that reads frpc.toml back.
  clang libclang-rt-14-dev llvm libtomlplusplus-dev
  # The format check of the test run (.clang-format), and the load beside scripts/flake-hunt.sh.
  clang-format stress-ng
  # The network lab of the test run (scripts/lab.sh): namespaces and veth pairs (iproute2), the
  # router's NAT and the faults' dropped packets (nftables), a slow and lossy link (vde2).
  iproute2 nftables vde2
)
# nodejs and npm may come from outside Debian on some machines; only ask apt for what it lacks.
command -v node >/dev/null && packages=("${packages[@]/nodejs}")
command -v npm >/dev/null && packages=("${packages[@]/npm}")
read -ra packages <<<"${packages[*]}"
qm_install_packages setup "${packages[@]}"

# The real frp client and server, for Linux and for Windows (frpc.exe, for the tests under wine).
qm_build_frp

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

# Real Minecraft protocol peers (a server and a client) for the tests.
if [ ! -d "$root/tests/node/node_modules/minecraft-protocol" ]; then
  echo "setup: installing the Minecraft protocol peers"
  (cd "$root/tests/node" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# The Windows cross-build and its tests under wine: mingw-w64, wine, minizip, the tests' prefix,
# frpc.exe (scripts/setup-windows.sh, which does nothing that is done already).
"$root/scripts/setup-windows.sh"
