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
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from click_bench import (CLICK_UNTIL, OFF, ONLINE, STATUS_ROUND_TRIP, Driver, Stage, port_open, program,  # noqa: E402
                         runs, wait_until)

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
    stage = Stage("qm-log-line-bench-", lambda port: "[12:00:00] [main/INFO]: Setting user: Steve\n")
    game_port, public_port, log = stage.game_port, stage.public_port, stage.log

    opened = f"[12:00:01] [Render thread/INFO]: [System] [CHAT] Local game hosted on port {game_port}\n"
    closing = "[12:00:02] [Server thread/INFO]: Stopping server\n"
    driver = Driver(program, dict(os.environ, APPDATA=stage.appdata))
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
            floors_frpc.append(stage.floor_frpc_ms())
            time.sleep(0.5)
        driver.run(CLICK_UNTIL % json.dumps(OFF), asynchronous=True)
    finally:
        driver.close()
        stage.close()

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
