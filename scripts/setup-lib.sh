# What scripts/setup.sh and scripts/setup-windows.sh share, sourced by both: the check and
# install of Debian packages, source packages fetched through a private sources list made from
# this machine's own apt sources, and frp built once for Linux and for Windows.
# Everything it makes lives in .tools (the caller sets $root).

qm_tools="$root/.tools"
FRP_VERSION=${FRP_VERSION:-v0.71.0}
qm_as_root=()
[ "$(id -u)" -eq 0 ] || qm_as_root=(sudo)

# Installs those of the named Debian packages that are missing (one apt call for all).
# $1 names the caller in its messages.
qm_install_packages() {
  local who=$1 p missing=()
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$who: installing ${missing[*]}"
  if [ ${#qm_as_root[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
    echo "$who: installing packages needs root or an account with sudo, and sudo is not installed" >&2
    return 1
  fi
  "${qm_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${qm_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The private apt folder: a deb-src entry for every deb entry this machine's apt reads (its
# sources.list and the .list and .sources files of sources.list.d, in both formats), so that a
# source package comes from the same mirrors as the machine's binary packages, and /etc stays as
# it is. apt reads only *.list and *.sources in the parts folder; so does this.
qm_apt_dir="$qm_tools/apt"
qm_write_source_list() {
  local list parts f
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  mkdir -p "$qm_apt_dir/sources.list.d"
  rm -f "$qm_apt_dir/sources.list.d"/*
  : >"$qm_apt_dir/sources.list"
  for f in "$list" "$parts"*.list; do
    [ -f "$f" ] || continue
    # One-line format: "deb [options] URI suite components" becomes the same line with deb-src.
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$qm_apt_dir/sources.list"
  done
  for f in "$parts"*.sources; do
    [ -f "$f" ] || continue
    # deb822: every paragraph whose Types name deb, with Types: deb-src and without comments;
    # a paragraph that is switched off (Enabled: no) stays off.
    awk 'function flush() { if (para != "" && is_deb && !off) printf "%s\n", para; para = ""; is_deb = 0; off = 0 }
         /^#/ { next }
         /^[[:space:]]*$/ { flush(); next }
         tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1; para = para "Types: deb-src\n"; next }
         tolower($1) == "enabled:" && tolower($2) == "no" { off = 1 }
         { para = para $0 "\n" }
         END { flush() }' "$f" >"$qm_apt_dir/sources.list.d/${f##*/}"
  done
  if [ ! -s "$qm_apt_dir/sources.list" ] && [ -z "$(cat "$qm_apt_dir/sources.list.d"/*.sources 2>/dev/null)" ]; then
    echo "setup: this machine's apt sources name no deb entry to take source packages from" >&2
    return 1
  fi
}

# Downloads a source package and unpacks it into a folder: qm_fetch_source PACKAGE[=VERSION] DEST.
# The package lists are kept in .tools/apt and read again only when the package is not found in
# them (or the machine's sources changed). Without a version, the newest one that a mirror hands
# out is taken: a mirror may list a version it does not carry (an update's pool it lacks).
qm_fetch_source() {
  local package=$1 dest=$2 work old version status=1
  local opts=(-o Dir::Etc::SourceList="$qm_apt_dir/sources.list" -o Dir::Etc::SourceParts="$qm_apt_dir/sources.list.d"
              -o Dir::State::Lists="$qm_apt_dir/lists" -o Dir::Cache="$qm_apt_dir/cache" -qq)
  # apt's download user cannot write into this folder; as root, download as root.
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  old=$(cat "$qm_apt_dir/sources.list" "$qm_apt_dir/sources.list.d"/* 2>/dev/null || true)
  qm_write_source_list || return 1
  [ "$old" = "$(cat "$qm_apt_dir/sources.list" "$qm_apt_dir/sources.list.d"/* 2>/dev/null)" ] || rm -rf "$qm_apt_dir/lists"
  mkdir -p "$qm_apt_dir/lists/partial" "$qm_apt_dir/cache/archives/partial"
  work=$(mktemp -d)
  local fresh=no
  while :; do
    if ls "$qm_apt_dir/lists/"*Sources* >/dev/null 2>&1; then
      local candidates=("$package")
      [[ "$package" == *=* ]] ||
        mapfile -t candidates < <(apt-cache "${opts[@]}" showsrc "$package" 2>/dev/null |
          awk -v p="$package" '/^Package:/ { ours = ($2 == p) } ours && /^Version:/ { print p "=" $2 }' | sort -Vru)
      for version in "${candidates[@]}"; do
        rm -rf "${work:?}"/*
        if (cd "$work" && apt-get "${opts[@]}" source --download-only "$version" >/dev/null 2>&1); then
          status=0
          break
        fi
      done
    fi
    [ $status -ne 0 ] && [ $fresh = no ] || break
    fresh=yes
    apt-get "${opts[@]}" update || break
  done
  if [ $status -ne 0 ]; then
    echo "setup: the source package $package is not to be had from this machine's apt sources" >&2
  else
    rm -rf "$dest" &&
      (cd "$work" && dpkg-source --no-check -x ./"${package%%=*}"_*.dsc src >/dev/null) &&
      mkdir -p "$(dirname "$dest")" && mv "$work/src" "$dest" || status=1
  fi
  rm -rf "$work"
  return $status
}

# The real frp client and server for the tests: frpc and frps for Linux in .tools/bin, frpc.exe
# in .tools/windows, all three from one download of the release's Go module and one Go build
# cache (Go's own module and build caches, so a later set-up downloads and compiles nothing
# again). The module proxy serves the exact version but not its version list, so
# `go install pkg@version` cannot resolve it; the module is downloaded and built instead.
# `noweb` leaves out the dashboards, whose assets are not part of the module.
qm_build_frp() {
  local bin="$qm_tools/bin" win="$qm_tools/windows" want=()
  [ -x "$bin/frpc" ] && [ -x "$bin/frps" ] && [ "$(cat "$bin/frp.version" 2>/dev/null)" = "$FRP_VERSION" ] || want+=(linux)
  [ -f "$win/frpc.exe" ] && [ "$(cat "$win/frp.version" 2>/dev/null)" = "$FRP_VERSION" ] || want+=(windows)
  [ ${#want[@]} -gt 0 ] || return 0
  command -v go >/dev/null || { echo "setup: Go 1.25 or newer is needed to build frp" >&2; return 1; }
  echo "setup: building frp $FRP_VERSION (${want[*]})"
  local moddir
  moddir=$(cd / && go mod download -json github.com/fatedier/frp@"$FRP_VERSION" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])') || return 1
  mkdir -p "$bin" "$win"
  if [[ " ${want[*]} " == *" linux "* ]]; then
    (cd "$moddir" && go build -tags noweb -trimpath -o "$bin/frpc" ./cmd/frpc &&
      go build -tags noweb -trimpath -o "$bin/frps" ./cmd/frps) || return 1
    echo "$FRP_VERSION" >"$bin/frp.version"
  fi
  if [[ " ${want[*]} " == *" windows "* ]]; then
    (cd "$moddir" && GOOS=windows GOARCH=amd64 go build -tags noweb -trimpath -o "$win/frpc.exe" ./cmd/frpc) || return 1
    echo "$FRP_VERSION" >"$win/frp.version"
  fi
}
