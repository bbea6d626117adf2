#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again: it does
# nothing that is already done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
FRP_VERSION=${FRP_VERSION:-v0.71.0}

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libarchive-dev libutfcpp-dev
  zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth webkit2gtk-driver fonts-wqy-microhei fonts-noto-color-emoji xdotool xclip
  chromium chromium-driver xdg-utils dpkg-dev librsvg2-bin appstream desktop-file-utils file
  nodejs npm python3 curl
  # The sanitizer builds and the fuzz targets: clang with its sanitizer and libFuzzer runtimes,
  # the symbolizer for readable reports, and a TOML parser that reads frpc.toml back.
  clang libclang-rt-14-dev llvm libtomlplusplus-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # nodejs and npm may come from outside Debian on some machines; only ask apt for what it lacks.
  command -v node >/dev/null && missing=("${missing[@]/nodejs}")
  command -v npm >/dev/null && missing=("${missing[@]/npm}")
  read -ra missing <<<"${missing[*]}"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# The real frp client and server, built from the release's Go module. The module proxy serves
# the exact version but not its version list, so `go install pkg@version` cannot resolve it;
# the module is downloaded and built instead. `noweb` leaves out the dashboards, whose assets
# are not part of the module.
tools="$root/.tools/bin"
if [ ! -x "$tools/frpc" ] || [ ! -x "$tools/frps" ] || [ "$(cat "$tools/frp.version" 2>/dev/null)" != "$FRP_VERSION" ]; then
  command -v go >/dev/null || { echo "setup: Go 1.25 or newer is needed to build frp" >&2; exit 1; }
  echo "setup: building frpc and frps $FRP_VERSION"
  mkdir -p "$tools"
  work=$(mktemp -d)
  (cd "$work" && go mod init frp-build >/dev/null 2>&1 && go mod download github.com/fatedier/frp@"$FRP_VERSION")
  moddir=$(cd "$work" && go mod download -json github.com/fatedier/frp@"$FRP_VERSION" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
  (cd "$moddir" && go build -tags noweb -trimpath -o "$tools/frpc" ./cmd/frpc && go build -tags noweb -trimpath -o "$tools/frps" ./cmd/frps)
  echo "$FRP_VERSION" >"$tools/frp.version"
  rm -rf "$work"
fi

# cpp-httplib, the loopback web server of the browser shell, as the single header of Debian's
# source package (Debian's binary package ships a shared library whose header holds only the
# declarations, which no mingw-w64 build can use). The same header, with Debian's patches,
# serves the Linux and the Windows build. It is fetched through a private sources list, so
# /etc stays as it is.
HTTPLIB_VERSION=0.11.4+ds-1+deb12u1
httplib="$root/.tools/cpp-httplib"
if [ "$(cat "$httplib/version" 2>/dev/null)" != "$HTTPLIB_VERSION" ] || [ ! -f "$httplib/include/httplib.h" ]; then
  echo "setup: fetching cpp-httplib $HTTPLIB_VERSION (source package)"
  work=$(mktemp -d)
  apt_dir="$work/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -qq)
  apt-get "${apt_opts[@]}" update
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "cpp-httplib=$HTTPLIB_VERSION" >/dev/null 2>&1 &&
     dpkg-source --no-check -x ./cpp-httplib_*.dsc src >/dev/null)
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
  (cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The Windows cross-build and its tests under wine: mingw-w64, wine, minizip, the tests' prefix,
# frpc.exe (scripts/setup-windows.sh, which does nothing that is done already).
"$root/scripts/setup-windows.sh"
