#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks what it holds, installs it with apt,
# starts the installed program under Xvfb and checks that its window shows the page, then
# removes the package again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && rm -f quillmarsh-mc_*.deb && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack failed"; }
deb=$(ls "$build"/quillmarsh-mc_*_amd64.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in ./usr/bin/quillmarsh-mc ./usr/share/applications/quillmarsh-mc.desktop \
  ./usr/share/icons/hicolor/scalable/apps/quillmarsh-mc.svg; do
  grep -qx "$file" <<<"$contents" || fail "$file is missing"
done
for size in 16 24 32 48 64 128 256; do
  icon=./usr/share/icons/hicolor/${size}x${size}/apps/quillmarsh-mc.png
  grep -qx "$icon" <<<"$contents" || fail "$icon is missing"
done
metainfo=$(grep -x './usr/share/metainfo/.*\.metainfo\.xml' <<<"$contents") || fail "no AppStream metainfo"
# The dependencies come from dpkg-shlibdeps: the web view's library is among them.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libwebkit2gtk-4.1-0' <<<"$depends" || fail "Depends lacks the web view's library: $depends"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/quillmarsh-mc.desktop" >/dev/null 2>&1 ||
  fail "the desktop entry is not valid"
appstreamcli validate --no-net "$unpacked/${metainfo#./}" >/dev/null || fail "the metainfo is not valid"
for size in 16 256; do
  file "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/quillmarsh-mc.png" | grep -q "PNG image data, $size x $size" ||
    fail "the ${size} px icon is not a ${size} px PNG"
done

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >/dev/null 2>&1 ||
  fail "apt could not install $deb"
trap '"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=300 quillmarsh-mc >/dev/null 2>&1; rm -rf "$unpacked"' EXIT
[ -x /usr/bin/quillmarsh-mc ] || fail "the installed program is not in /usr/bin"
mkdir -p "$build/screenshots"
xvfb-run -a -s "-screen 0 1280x1024x24" python3 "$root/tests/shells/window/installed_window_check.py" /usr/bin/quillmarsh-mc \
  "$build/screenshots/installed-package.png"
echo "package test: $(basename "$deb") builds, installs with apt and shows its page"
