#!/usr/bin/env bash
# Writes real frpc.log files of frpc v0.71.0 (.tools/bin) into corpus/frpc_log/, one for each
# outcome the supervisor tells apart: a proxy that starts, a refused token, an unreachable
# server, a players' port outside allowPorts, one already taken, and a proxy name already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../../.tools/bin"
out="$here/corpus/frpc_log"
work=$(mktemp -d)
holder_of_ports=
trap 'kill $(jobs -p) $holder_of_ports 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$out"
# The ports stay bound by a holder until the script ends, never picked and released: frps joins
# its three (it listens with SO_REUSEADDR, as the holder's sockets are bound), and the fourth,
# bound without it, stays closed for the unreachable server and the refused port.
exec 3< <(python3 -c '
import signal, socket
held = []
for share in (1, 1, 1, 0):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, share)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held), flush=True)
signal.pause()
')
holder_of_ports=$!
read -r frps_port allowed taken closed <&3
cat >"$work/frps.toml" <<TOML
bindAddr = "127.0.0.1"
bindPort = $frps_port
auth.token = "right"
allowPorts = [{ single = $allowed }, { single = $taken }]
log.to = "$work/frps.log"
TOML
"$bin/frps" -c "$work/frps.toml" >/dev/null 2>&1 &
sleep 1
client() {  # name, server port, token, remote port, proxy name, seconds
  cat >"$work/$1.toml" <<TOML
serverAddr = "127.0.0.1"
serverPort = $2
auth.token = "$3"
log.level = "info"
log.to = "$work/$1.log"

[[proxies]]
name = "$5"
type = "tcp"
localIP = "127.0.0.1"
localPort = 25565
remotePort = $4
TOML
  "$bin/frpc" -c "$work/$1.toml" >/dev/null 2>&1 &
  local pid=$!
  sleep "$6"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  cp "$work/$1.log" "$out/$1.log"
}
client holder "$frps_port" right "$taken" holder 8 &  # holds the taken port and the name "holder" meanwhile
holder=$!
sleep 1
client port-already-used "$frps_port" right "$taken" mc-java 1
client proxy-exists "$frps_port" right "$allowed" holder 1
client start-proxy-success "$frps_port" right "$allowed" mc-java 1
client token-refused "$frps_port" wrong "$allowed" mc-java 1
client server-unreachable "$closed" right "$allowed" mc-java 1
client port-not-allowed "$frps_port" right "$closed" mc-java 1
wait "$holder"
rm -f "$out/holder.log"
ls -la "$out"
