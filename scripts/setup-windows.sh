#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under wine need on Debian 12, and prepares
# what the tests run: the mingw-w64 compiler, wine, zlib for mingw and the minizip sources,
# the tools that make the program's icon and its installer, a wine prefix, frpc.exe and the
# test-only bcryptprimitives.dll. Safe to run again: it does
# nothing that is already done. Everything it makes lives in .tools/windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup-lib.sh"
out="$root/.tools/windows"
mkdir -p "$out"

# The posix thread model only: the win32 one has no std::thread, and once installed it becomes
# the default x86_64-w64-mingw32-g++ (the toolchain file names the -posix compilers anyway).
# The program's icon is drawn from its SVG (rsvg-convert) and packed into an .ico (icotool);
# the installer is NSIS's (makensis).
packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev googletest dpkg-dev librsvg2-bin icoutils nsis)
qm_install_packages setup-windows "${packages[@]}"

# zlib's source package carries minizip (contrib/minizip), which Debian builds for no mingw
# target. It is fetched through a private sources list made from this machine's
# own (scripts/setup-lib.sh), so /etc stays as it is.
if [ ! -f "$out/zlib/contrib/minizip/unzip.c" ]; then
  echo "setup-windows: fetching zlib's source (for minizip)"
  qm_fetch_source zlib "$out/zlib"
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

# The tests' pictures of what wine draws itself (the notification-area icon's menu) show
# Chinese: wine's own interface fonts have none, so they link to WenQuanYi Micro Hei (installed
# by scripts/setup.sh), as a Chinese Windows links its interface fonts to its own.
if ! grep -q 'WenQuanYi Micro Hei' "$prefix/system.reg"; then
  for font in "Tahoma" "MS Shell Dlg" "Microsoft Sans Serif"; do
    WINEPREFIX="$prefix" WINEDEBUG=-all /usr/lib/wine/wine64 reg add \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$font" /t REG_MULTI_SZ \
      /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null
  done
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w
fi

# frpc.exe for the Windows tests, built with the Linux frp from the same module and build cache
# (nothing is done if scripts/setup.sh built it already).
qm_build_frp
