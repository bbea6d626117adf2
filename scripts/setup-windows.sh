#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under wine need on Debian 12, and prepares
# what the tests run: the mingw-w64 compiler, wine, zlib for mingw and the minizip sources,
# the tools that make the program's icon and its installer, a wine prefix, frpc.exe and the
# test-only bcryptprimitives.dll. Safe to run again: it does
# nothing that is already done. Everything it makes lives in .tools/windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
FRP_VERSION=${FRP_VERSION:-v0.71.0}
out="$root/.tools/windows"
mkdir -p "$out"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The posix thread model only: the win32 one has no std::thread, and once installed it becomes
# the default x86_64-w64-mingw32-g++ (the toolchain file names the -posix compilers anyway).
# The program's icon is drawn from its SVG (rsvg-convert) and packed into an .ico (icotool);
# the installer is NSIS's (makensis).
packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev googletest dpkg-dev librsvg2-bin icoutils nsis)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# zlib's source package carries minizip (contrib/minizip), which Debian builds for no mingw
# target. It is fetched through a private sources list, so /etc stays as it is.
if [ ! -f "$out/zlib/contrib/minizip/unzip.c" ]; then
  echo "setup-windows: fetching zlib's source (for minizip)"
  apt_dir="$out/apt"
  mkdir -p "$apt_dir/lists/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -qq)
  # apt's download user cannot write into this folder; as root, download as root.
  [ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
  mkdir -p "$apt_dir/cache/archives/partial"
  apt-get "${apt_opts[@]}" update
  work=$(mktemp -d)
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only zlib >/dev/null &&
     dpkg-source --no-check -x ./zlib_*.dsc zlib >/dev/null)
  rm -rf "$out/zlib"
  mv "$work/zlib" "$out/zlib"
  rm -rf "$work" "$apt_dir/lists" "$apt_dir/cache"
fi

# The toolchain's C compiler, for the test-only DLL below.
cc=x86_64-w64-mingw32-gcc-posix

# Go's runtime on Windows takes its random numbers from ProcessPrng in bcryptprimitives.dll,
# which Windows 10 and later have and wine 8.0 lacks. This stand-in, built only for the tests'
# wine prefix and never shipped, answers it from BCryptGenRandom.
dll_src="$root/tests/windows/bcryptprimitives.c"
dll="$out/bcryptprimitives.dll"
if [ ! -f "$dll" ] || [ "$dll_src" -nt "$dll" ]; then
  echo "setup-windows: building the test-only bcryptprimitives.dll"
  "$cc" -shared -O2 -o "$dll" "$dll_src" -lbcrypt
fi

# A wine prefix of the tests' own, with the stand-in DLL in its system folder.
prefix="$out/prefix"
if [ ! -f "$prefix/system.reg" ]; then
  echo "setup-windows: making the wine prefix"
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w
fi
if ! cmp -s "$dll" "$prefix/drive_c/windows/system32/bcryptprimitives.dll"; then
  cp "$dll" "$prefix/drive_c/windows/system32/bcryptprimitives.dll"
fi

# frpc.exe for the Windows tests, from the same Go module as the Linux frp.
if [ ! -f "$out/frpc.exe" ] || [ "$(cat "$out/frp.version" 2>/dev/null)" != "$FRP_VERSION" ]; then
  command -v go >/dev/null || { echo "setup-windows: Go 1.25 or newer is needed to build frp" >&2; exit 1; }
  echo "setup-windows: building frpc.exe $FRP_VERSION"
  work=$(mktemp -d)
  (cd "$work" && go mod init frp-build >/dev/null 2>&1 && go mod download github.com/fatedier/frp@"$FRP_VERSION")
  moddir=$(cd "$work" && go mod download -json github.com/fatedier/frp@"$FRP_VERSION" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
  (cd "$moddir" && GOOS=windows GOARCH=amd64 go build -tags noweb -trimpath -o "$out/frpc.exe" ./cmd/frpc)
  echo "$FRP_VERSION" >"$out/frp.version"
  rm -rf "$work"
fi
