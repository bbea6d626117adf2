#!/usr/bin/env bash
# Tries scripts/run.sh as a newcomer would: a Debian 12 installed from nothing into a folder
# (debootstrap, from this machine's own apt sources), an account "newcomer" with sudo in it, a
# clone of this checkout in its home, and scripts/run.sh started there by that account on a
# virtual display. It times run.sh until the program's window is on the display, prints the
# figures and removes the folder again. Not part of scripts/test.sh (it installs a whole system:
# 5-10 minutes). As root.
#
#   scripts/fresh-machine.sh [-k] [-d FOLDER] [-t SECONDS]
#     -k  keep the folder (a second run then starts from the installed packages)
#     -d  the folder for the new system (default /var/tmp/qm-fresh-machine)
#     -t  how long run.sh may take before the try counts as failed (default 1200)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/setup-lib.sh"
keep=0 target=/var/tmp/qm-fresh-machine most=1200
while getopts "kd:t:h" opt; do
  case $opt in
    k) keep=1 ;;
    d) target=$OPTARG ;;
    t) most=$OPTARG ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
target=$(realpath -m "$target")
# Only a folder of its own is ever removed: one this script made (it holds the mark), or none.
mark="$target/.qm-fresh-machine"
if [ -e "$target" ] && [ ! -e "$mark" ] && [ -n "$(ls -A "$target" 2>/dev/null)" ]; then
  echo "fresh-machine: $target holds files this script did not make; name another folder (-d)" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: debootstrap and chroot need root" >&2; exit 2; }
qm_install_packages fresh-machine debootstrap xvfb x11-utils

# The mirror debootstrap installs from: the one this machine takes bookworm's packages from.
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Created-By: Packages' | awk '$2 == "bookworm" { print $1; exit }')
[ -n "$mirror" ] || { echo "fresh-machine: this machine's apt sources name no bookworm mirror" >&2; exit 2; }

mounts=() display="" xvfb="" runner=""
cleanup() {
  set +e
  [ -z "$runner" ] || kill -- -"$runner" 2>/dev/null
  local p
  for p in /proc/[0-9]*; do  # whatever still runs inside the new system
    [ "$(readlink "$p/root" 2>/dev/null)" != "$target" ] || kill -9 "${p#/proc/}" 2>/dev/null
  done
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null; done
  [ "$keep" -eq 1 ] || [ ! -e "$mark" ] || rm -rf --one-file-system "$target"
}
trap cleanup EXIT
mount_in() {  # mount_in OPTIONS... POINT: mounts inside the new system, undone at the end
  local point=${*: -1}
  mkdir -p "$point"
  mount "$@"
  mounts+=("$point")
}

start=$SECONDS
if [ ! -x "$target/usr/bin/apt-get" ]; then
  echo "fresh-machine: installing Debian 12 into $target from $mirror"
  [ ! -e "$target" ] || rm -rf --one-file-system "$target"
  mkdir -p "$target"
  touch "$mark"
  debootstrap --variant=minbase bookworm "$target" "$mirror" >/tmp/qm-fresh-debootstrap.log 2>&1 ||
    { tail -20 /tmp/qm-fresh-debootstrap.log >&2; exit 1; }
fi
installed=$((SECONDS - start))

# The machine's own apt sources and settings, so the new system reaches the same mirrors.
cp /etc/resolv.conf "$target/etc/resolv.conf"
grep -q "[[:space:]]$(hostname)\$" "$target/etc/hosts" 2>/dev/null || echo "127.0.1.1 $(hostname)" >>"$target/etc/hosts"
rm -f "$target/etc/apt/sources.list"
[ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$target/etc/apt/"
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && [ ! -e "$target$f" ] && cp "$f" "$target$f"
done
mount_in -t proc proc "$target/proc"
mount_in --rbind /sys "$target/sys"
mount_in --rbind /dev "$target/dev"
mount_in -t tmpfs tmpfs "$target/tmp"

# What a fresh desktop machine has that minbase lacks: sudo, git, and an account allowed to use
# sudo (without a password, since nobody is there to type one).
chroot "$target" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
chroot "$target" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  sudo git ca-certificates >/dev/null
chroot "$target" id newcomer >/dev/null 2>&1 || chroot "$target" useradd -m -s /bin/bash -G sudo newcomer
echo 'newcomer ALL=(ALL) NOPASSWD:ALL' >"$target/etc/sudoers.d/newcomer"
chmod 0440 "$target/etc/sudoers.d/newcomer"
home="$target/home/newcomer"
rm -rf "$home/quillmarsh-mc"
git clone -q "$root" "$home/quillmarsh-mc"
chroot "$target" chown -R newcomer:newcomer /home/newcomer

# A display of our own; the new system shares this machine's network, and so its X socket.
for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }; done
[ -n "$display" ] || { echo "fresh-machine: no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
mount_in --bind /tmp/.X11-unix "$target/tmp/.X11-unix"

echo "fresh-machine: scripts/run.sh as newcomer (sudo account), display $display"
log=/tmp/qm-fresh-run.log
began=$SECONDS
setsid chroot "$target" su - newcomer -c "cd quillmarsh-mc && DISPLAY=$display scripts/run.sh" >"$log" 2>&1 &
runner=$!
disown "$runner"
opened=""
while [ $((SECONDS - began)) -lt "$most" ] && kill -0 "$runner" 2>/dev/null; do
  if DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"quillmarsh MC"'; then
    opened=$((SECONDS - began))
    break
  fi
  sleep 1
done
if [ -z "$opened" ]; then
  tail -30 "$log" >&2
  echo "fresh-machine: no window within $((SECONDS - began)) s (log: $log)" >&2
  exit 1
fi
built=$(sed -n 's/^run: set up and built in \([0-9]*\) s$/\1/p' "$log")
echo "fresh-machine: Debian 12 installed in ${installed} s; run.sh set up and built in ${built:-?} s;" \
  "the window opened ${opened} s after run.sh started (log: $log)"
