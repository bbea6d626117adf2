#!/usr/bin/env bash
# A local playground: frps, the operator's web service, a Minecraft world opened to LAN with its
# launcher log, settings pointing at them, and the app itself running against them, all on this
# machine. `scripts/playground.sh` starts it all and waits (Ctrl-C stops everything, the app's
# frpc included); `scripts/playground.sh stop` stops one left running; with `--no-app` the app
# is left to the caller (the window benchmark starts its own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QM_PLAYGROUND_DIR:-/tmp/quillmarsh-playground}
start_app=1
[ "${1:-}" = "--no-app" ] && start_app=0

stop() {
  # The app first, and waited for, so that it starts no tunnel client after the one ended below.
  if [ -f "$dir/app.pid" ]; then
    app=$(cat "$dir/app.pid")
    kill "$app" 2>/dev/null || true
    while kill -0 "$app" 2>/dev/null; do sleep 0.1; done
    rm -f "$dir/app.pid"
  fi
  if [ -f "$dir/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
    rm -f "$dir/pids"
  fi
  # A tunnel client the app started runs in a session of its own and keeps running after the
  # app: it is ended by its program's path.
  pkill -f "^$dir/appdata/quillmarsh-mc/frpc" 2>/dev/null || true
}
if [ "${1:-}" = "stop" ]; then
  stop
  echo "playground stopped"
  exit 0
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --parallel >/dev/null
stop
rm -rf "$dir"
mkdir -p "$dir/site/frp" "$dir/appdata/.minecraft/logs" "$dir/appdata/quillmarsh-mc"
read -r frps_port public_port site_port game_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
token=playground-token

cat >"$dir/frps.toml" <<TOML
bindAddr = "127.0.0.1"
bindPort = $frps_port
proxyBindAddr = "127.0.0.1"
auth.token = "$token"
log.to = "$dir/frps.log"
TOML
"$root/.tools/bin/frps" -c "$dir/frps.toml" >/dev/null 2>&1 &
echo $! >>"$dir/pids"

release=frp_0.71.0_linux_amd64
mkdir -p "$dir/release/$release"
cp "$root/.tools/bin/frpc" "$dir/release/$release/frpc"
tar -C "$dir/release" -czf "$dir/site/frp/$release.tar.gz" "$release"
digest=$(sha256sum "$dir/site/frp/$release.tar.gz" | cut -d' ' -f1)
python3 "$root/scripts/playground_site.py" "$site_port" "$dir/site" "$dir/reports.log" &
echo $! >>"$dir/pids"

(cd "$root/tests/node" && QM_KEEP_RUNNING=1 exec node mc-server.js "$game_port" </dev/null >"$dir/game.log" 2>&1) &
echo $! >>"$dir/pids"
echo "[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port $game_port" >"$dir/appdata/.minecraft/logs/latest.log"

cat >"$dir/appdata/quillmarsh-mc/config.json" <<JSON
{
  "server": "127.0.0.1",
  "server_port": $frps_port,
  "token": "$token",
  "remote_port": $public_port,
  "site": "http://127.0.0.1:$site_port",
  "frpc_url": "http://127.0.0.1:$site_port/frp/$release.tar.gz#sha256=$digest"
}
JSON
chmod 600 "$dir/appdata/quillmarsh-mc/config.json"

app_command="APPDATA=$dir/appdata $root/build/shells/quillmarsh-mc"
cat <<TEXT
The playground runs in $dir:
  frps on 127.0.0.1:$frps_port (token $token), players' port $public_port
  the operator's site on http://127.0.0.1:$site_port (reports: $dir/reports.log)
  a Minecraft world opened to LAN on port $game_port, named in its launcher log
TEXT
trap 'stop; echo; echo "playground stopped"; exit 0' INT TERM
if [ "$start_app" = 1 ]; then
  # The app chooses how to show its page: its window where there is a display, else the page in
  # the browser (a build with that shell says where); without a display its output stays here.
  APPDATA="$dir/appdata" "$root/build/shells/quillmarsh-mc" >"$dir/app.log" 2>&1 </dev/null &
  echo $! >"$dir/app.pid"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "  the app, in its window on this display (its output: $dir/app.log)"
  else
    echo "  the app, with no display here: its page in the browser (its output follows)"
    tail -n +1 -f "$dir/app.log" &
    echo $! >>"$dir/pids"
  fi
else
  echo
  echo "Start the app against it:"
  echo "  $app_command"
fi
cat <<TEXT

Press the app's button; once the light is green a friend joins with:
  node $root/tests/node/mc-client.js 127.0.0.1 $public_port

Ctrl-C (or scripts/playground.sh stop) stops everything.
TEXT
if [ "$start_app" = 1 ]; then
  app=$(cat "$dir/app.pid")
  wait "$app" || true
  if [ -f "$dir/app.pid" ]; then  # it ended by itself, not by Ctrl-C
    rm -f "$dir/app.pid"
    echo "The app ended (see $dir/app.log); its frpc, if any, and the rest run on until Ctrl-C."
    echo "Start it again with:"
    echo "  $app_command"
  fi
fi
wait
