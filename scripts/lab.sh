#!/usr/bin/env bash
# The network lab (tests/lab/lab.py): builds network namespaces for the player's machine, a NAT
# router, the internet, the operator and a friend; runs each network fault in a lab of its own,
# all at once, against the plain build's program; writes docs/NETWORK-LAB.md. Needs root (or
# CAP_NET_ADMIN with CAP_SYS_ADMIN) and scripts/setup.sh's packages; without them it says so and skips.
#   scripts/lab.sh [BUILD_FOLDER] [FAULT...]   (faults by their key in tests/lab/lab.py; default all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
[ -x "$build/shells/quillmarsh-mc" ] || { echo "lab: no program in $build (the plain build makes it)"; exit 1; }
build=$(cd "$build" && pwd)
probe=qmlab-probe-$$
if ! ip netns add "$probe" 2>/dev/null; then
  echo "lab: skipped, network namespaces cannot be made here (they need root, or CAP_NET_ADMIN with CAP_SYS_ADMIN: sudo scripts/lab.sh)"
  exit 0
fi
ip netns del "$probe"
for tool in nft vde_switch wirefilter chromedriver node; do
  command -v "$tool" >/dev/null || { echo "lab: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
# One lab run at a time on a machine: each clears what a killed run left behind.
exec 9>/run/quillmarsh-lab.lock
flock -w 600 9 || { echo "lab: another lab run holds /run/quillmarsh-lab.lock"; exit 1; }
only=()
[ $# -gt 0 ] && only=(--only "$@")
exec python3 "$root/tests/lab/lab.py" run --root "$root" --build "$build" --work "$build/lab" \
  --table "$root/docs/NETWORK-LAB.md" "${only[@]}"
