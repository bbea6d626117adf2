#!/usr/bin/env bash
# Builds quillmarsh MC alone and starts it: the packages the program needs (scripts/setup-app.sh),
# then the program's own target in build-app/, none of the tests. As root or as an account with
# sudo (for apt). The operator's deployment comes from the environment, as the build settings of
# README's "Building for an operator":
#   QM_OPERATOR_HOST=mc.example.org QM_FRPC_SHA256_LINUX=<64 hex digits> scripts/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
"$root/scripts/setup-app.sh"

build="$root/build-app"
options=(-DQM_BUILD_TESTS=OFF)
for setting in QM_OPERATOR_HOST QM_FRPC_SHA256_LINUX QM_PROXY_NAME; do
  [ -z "${!setting:-}" ] || options+=("-D$setting=${!setting}")
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" --target quillmarsh-mc
echo "run: set up and built in $((SECONDS - start)) s"

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(setting QM_OPERATOR_HOST)
if [ "$host" = frp.example.com ] || [ -z "$(setting QM_FRPC_SHA256_LINUX)" ]; then
  cat <<TEXT

run: this build has no operator's settings (host "$host", SHA-256 of the frpc archive
"$(setting QM_FRPC_SHA256_LINUX)"): it cannot download frpc, and switching hosting on will say so.
  - A build that can: QM_OPERATOR_HOST=<the operator's host> QM_FRPC_SHA256_LINUX=<sha256sum of
    the operator's frp_0.71.0_linux_amd64.tar.gz> scripts/run.sh
  - Or everything on this machine (frps, a stand-in site that serves frpc, a world opened to LAN,
    the program pointed at them): scripts/playground.sh (it sets up the tests' tools first).

TEXT
fi
echo "run: starting $build/shells/quillmarsh-mc"
exec "$build/shells/quillmarsh-mc"
