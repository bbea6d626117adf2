#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12: what the program needs
# (scripts/setup-app.sh), then the tests' own tools and peers. Safe to run again: it does nothing
# that is already done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup-lib.sh"
"$root/scripts/setup-app.sh"

packages=(
  git libgtest-dev libgmock-dev zlib1g-dev
  xvfb xauth webkit2gtk-driver fonts-noto-color-emoji xdotool xclip
  chromium chromium-driver librsvg2-bin appstream desktop-file-utils file
  nodejs npm python3 curl
  # The compiler cache that keeps the test run's builds between runs (scripts/test.sh).
  ccache
  # The sanitizer builds and the fuzz targets: clang with its sanitizer and libFuzzer runtimes,
  # and the symbolizer for readable reports.
  clang libclang-rt-14-dev llvm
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

# Real Minecraft protocol peers (a server and a client) for the tests.
if [ ! -d "$root/tests/node/node_modules/minecraft-protocol" ]; then
  echo "setup: installing the Minecraft protocol peers"
  (cd "$root/tests/node" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# The Windows cross-build and its tests under wine: mingw-w64, wine, minizip, the tests' prefix,
# frpc.exe (scripts/setup-windows.sh, which does nothing that is done already).
"$root/scripts/setup-windows.sh"
