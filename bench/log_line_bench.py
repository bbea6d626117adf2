#!/usr/bin/env python3
"""The game's log line to "online", and its closing line to "not online": with hosting already
switched on, the time from the game's line "Local game hosted on port N" landing in its log to
the page of the real window showing the tunnel online, and from its line "Stopping server" to
the page no longer showing it online. Real frps, frpc and a real Minecraft world on loopback,
the client already downloaded. Measured in the same run, as the floor the first is compared
with (the click benchmark's): frpc's start to its "start proxy success" line, plus one `status`
round trip from the page while online.

The bench appends each line to the log and notes the system clock; the page notes the moment
its state changes (performance.timeOrigin + performance.now(), the same clock).

Usage (needs a display): xvfb-run -a python3 bench/log_line_bench.py [BUILD_DIR] [RUNS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from click_bench import (CLICK_UNTIL, OFF, ONLINE, STATUS_ROUND_TRIP, Driver, free_ports, frpc_start_ms,  # noqa: E402
                         node_dir, port_open, program, runs, tools, wait_until)

WAITING = "等待局域网端口…"

# Resolves with the system clock's milliseconds at the moment #state reads (or leaves) `target`.
STATE_CHANGE = """
const done = arguments[arguments.length - 1];
const state = document.getElementById('state');
const target = %s, leaving = %s;
const now = () => performance.timeOrigin + performance.now();
const reached = () => leaving ? state.textContent !== target : state.textContent === target;
if (reached()) { done(now()); return; }
const seen = new MutationObserver(() => { if (reached()) { seen.disconnect(); done(now()); } });
seen.observe(state, { childList: true, characterData: true, subtree: true });
setTimeout(() => { seen.disconnect(); done(-1); }, 20000);
"""


def timed_line(driver, log, line, target, leaving):
    """Appends `line` to the log once the page watches #state; the milliseconds until it changed."""
    answer = {}
    watcher = threading.Thread(target=lambda: answer.setdefault(
        "at", driver.run(STATE_CHANGE % (json.dumps(target), json.dumps(leaving)), asynchronous=True)))
    watcher.start()
    time.sleep(0.2)  # the script is set up in the page by now
    written = time.time() * 1000
    with open(log, "a") as f:
        f.write(line)
    watcher.join()
    if answer["at"] < 0:
        raise SystemExit(f"the page never showed the state after {line.strip()!r}")
    return answer["at"] - written


def main():
    work = tempfile.mkdtemp(prefix="qm-log-line-bench-")
    frps_port, public_port, game_port, bench_port = free_ports(4)
    token = "bench-token"
    with open(os.path.join(work, "frps.toml"), "w") as f:
        f.write(f'bindAddr = "127.0.0.1"\nbindPort = {frps_port}\nproxyBindAddr = "127.0.0.1"\n'
                f'auth.token = "{token}"\nlog.to = "{os.path.join(work, "frps.log")}"\n')
    frps = subprocess.Popen([os.path.join(tools, "frps"), "-c", os.path.join(work, "frps.toml")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    game = subprocess.Popen(["node", os.path.join(node_dir, "mc-server.js"), str(game_port)], cwd=node_dir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if not game.stdout.readline().startswith("ready"):
        raise SystemExit("the Minecraft world did not start")
    wait_until(lambda: port_open(frps_port), 10, "frps")

    appdata = os.path.join(work, "appdata")
    data = os.path.join(appdata, "quillmarsh-mc")
    log = os.path.join(appdata, ".minecraft", "logs", "latest.log")
    os.makedirs(os.path.dirname(log))
    os.makedirs(data)
    shutil.copy(os.path.join(tools, "frpc"), os.path.join(data, "frpc"))  # downloaded before
    with open(log, "w") as f:
        f.write("[12:00:00] [main/INFO]: Setting user: Steve\n")
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"server": "127.0.0.1", "server_port": frps_port, "token": token, "remote_port": public_port,
                   "site": "", "frpc_url": "https://frp.example.com/frp/frp_0.71.0_linux_amd64.tar.gz"}, f)

    opened = f"[12:00:01] [Render thread/INFO]: [System] [CHAT] Local game hosted on port {game_port}\n"
    closing = "[12:00:02] [Server thread/INFO]: Stopping server\n"
    driver = Driver(program, dict(os.environ, APPDATA=appdata))
    to_online, to_closed, floors_frpc, round_trips = [], [], [], []
    try:
        wait_until(lambda: driver.run("return document.getElementById('state').textContent;") == OFF, 20,
                   "the page")
        if driver.run(CLICK_UNTIL % json.dumps(WAITING), asynchronous=True) < 0:
            raise SystemExit("hosting did not wait for the world")
        time.sleep(0.5)  # inside the waiting pass's pause, as a player opens the world
        for _ in range(runs):
            to_online.append(timed_line(driver, log, opened, ONLINE, False))
            for _ in range(5):
                rt, up = driver.run(STATUS_ROUND_TRIP, asynchronous=True)
                if up:
                    round_trips.append(rt)
            time.sleep(0.3)  # inside the running pass's pause
            to_closed.append(timed_line(driver, log, closing, ONLINE, True))
            wait_until(lambda: not port_open(public_port), 10, "the tunnel to close")
            floors_frpc.append(frpc_start_ms(work, frps_port, bench_port, token))
            time.sleep(0.5)
        driver.run(CLICK_UNTIL % json.dumps(OFF), asynchronous=True)
    finally:
        driver.close()
        game.kill()
        frps.kill()
        game.wait()
        frps.wait()
        shutil.rmtree(work, ignore_errors=True)

    online = statistics.median(to_online)
    p90 = statistics.quantiles(to_online, n=10)[-1] if len(to_online) > 1 else online
    frpc = statistics.median(floors_frpc)
    rt = statistics.median(round_trips)
    floor = frpc + rt
    closed = statistics.median(to_closed)
    print(f"runs: {runs}")
    print(f"log line to online (page):                       {online:7.1f} ms  "
          f"(p90 {p90:.1f}, min {min(to_online):.1f}, max {max(to_online):.1f})")
    print(f"frpc's start to its 'start proxy success' line:  {frpc:7.1f} ms  "
          f"(min {min(floors_frpc):.1f}, max {max(floors_frpc):.1f})")
    print(f"one status round trip from the page, online:     {rt:7.1f} ms")
    print(f"log line to online / (frpc start + status):      {online / floor:7.2f}  (p90 {p90 / floor:.2f})")
    print(f"closing line to not online (page):               {closed:7.1f} ms  "
          f"(max {max(to_closed):.1f})")


if __name__ == "__main__":
    main()
