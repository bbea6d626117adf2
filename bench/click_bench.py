#!/usr/bin/env python3
"""Click to "online": the time from a click on the main button of the real window to the page
showing the tunnel online, with the real frps, frpc and a real Minecraft world on loopback and
the client already downloaded. Measured in the same run, as the floor it is compared with: the
time from frpc's start to its "start proxy success" line (frpc started directly with a file of
its own against the same frps), plus one `status` round trip from the page while online.

The program is the one that ships, driven through WebKitWebDriver; the page measures the click
itself (performance.now() from the click to the text of #state changing).

Each run measures the floor and then the click, so that the machine's load falls on both alike;
the ratio is taken run by run, with the median and p90 of the runs and the load beside them. The
program's own timing marks (QM_TIMING_MARKS) show where each click's time goes.

Usage (needs a display): xvfb-run -a python3 bench/click_bench.py [BUILD_DIR] [RUNS]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
program = os.path.join(build, "shells", "quillmarsh-mc")
tools = os.path.join(root, ".tools", "bin")
node_dir = os.path.join(root, "tests", "node")
ONLINE = "✅ 隧道在线，朋友能连了"
OFF = "未开服"


_held = []


def free_ports(n):
    """Ports held for the bench's peers until it ends: bound with SO_REUSEADDR and never listening,
    so that frps, node and the driver listen beside them and no other program is handed them."""
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
    _held.extend(socks)
    return [s.getsockname()[1] for s in socks]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.01)
    raise SystemExit(f"gave up waiting for {what}")


class Driver:
    """The few WebDriver calls the bench needs."""

    def __init__(self, binary, env):
        self.port = free_ports(1)[0]
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._status_ok(), 10, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["value"]["sessionId"]

    def _status_ok(self):
        try:
            self.request("GET", "/status")
            return True
        except OSError:
            return False

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.loads(answer.read())

    def run(self, script, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.request("POST", f"/session/{self.session}/execute/{kind}",
                            {"script": script, "args": []})["value"]

    def close(self):
        try:
            self.request("DELETE", f"/session/{self.session}")
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait()


# Clicks the main button and resolves with the milliseconds until #state reads `target`.
CLICK_UNTIL = """
const done = arguments[arguments.length - 1];
const state = document.getElementById('state');
const target = %s;
let t0 = 0;
const seen = new MutationObserver(() => {
  if (state.textContent === target) { seen.disconnect(); done(performance.now() - t0); }
});
seen.observe(state, { childList: true, characterData: true, subtree: true });
setTimeout(() => { seen.disconnect(); done(-1); }, 20000);
t0 = performance.now();
document.getElementById('main-btn').click();
"""


STATUS_ROUND_TRIP = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__quillmarsh.invoke('status').then((s) => done([performance.now() - t0, s.tunnel_up]), () => done([-1, false]));
"""


def frpc_start_ms(folder, frps_port, remote_port, token):
    """frpc started directly: from its start to its "start proxy success" line."""
    log = os.path.join(folder, "bench-frpc.log")
    toml = os.path.join(folder, "bench-frpc.toml")
    with open(toml, "w") as f:
        f.write(f'serverAddr = "127.0.0.1"\nserverPort = {frps_port}\nauth.token = "{token}"\n\n'
                f'log.level = "info"\nlog.to = "{log}"\n\n[[proxies]]\nname = "bench"\ntype = "tcp"\n'
                f'localIP = "127.0.0.1"\nlocalPort = 9\nremotePort = {remote_port}\n')
    if os.path.exists(log):
        os.remove(log)
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(tools, "frpc"), "-c", toml], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    took = None
    deadline = t0 + 10
    while time.monotonic() < deadline:
        try:
            with open(log) as f:
                if "start proxy success" in f.read():
                    took = (time.monotonic() - t0) * 1000
                    break
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    proc.kill()
    proc.wait()
    wait_until(lambda: not port_open(remote_port), 10, "the bench proxy to close")
    return took if took is not None else float("nan")


class Stage:
    """What both benches play on: frps and a Minecraft world on loopback, and a data folder whose
    launcher log holds `log_text`, with frpc downloaded before and the settings for that frps."""

    def __init__(self, prefix, log_text):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.frps_port, self.public_port, self.game_port, self.bench_port = free_ports(4)
        self.token = "bench-token"
        work, token = self.work, self.token
        with open(os.path.join(work, "frps.toml"), "w") as f:
            f.write(f'bindAddr = "127.0.0.1"\nbindPort = {self.frps_port}\nproxyBindAddr = "127.0.0.1"\n'
                    f'auth.token = "{token}"\nlog.to = "{os.path.join(work, "frps.log")}"\n')
        self.frps = subprocess.Popen([os.path.join(tools, "frps"), "-c", os.path.join(work, "frps.toml")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.game = subprocess.Popen(["node", os.path.join(node_dir, "mc-server.js"), str(self.game_port)],
                                     cwd=node_dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not self.game.stdout.readline().startswith("ready"):
            raise SystemExit("the Minecraft world did not start")
        wait_until(lambda: port_open(self.frps_port), 10, "frps")
        self.appdata = os.path.join(work, "appdata")
        data = os.path.join(self.appdata, "quillmarsh-mc")
        self.log = os.path.join(self.appdata, ".minecraft", "logs", "latest.log")
        os.makedirs(os.path.dirname(self.log))
        os.makedirs(data)
        shutil.copy(os.path.join(tools, "frpc"), os.path.join(data, "frpc"))  # downloaded before
        with open(self.log, "w") as f:
            f.write(log_text(self.game_port))
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"server": "127.0.0.1", "server_port": self.frps_port, "token": token,
                       "remote_port": self.public_port, "site": "",
                       "frpc_url": "https://frp.example.com/frp/frp_0.71.0_linux_amd64.tar.gz"}, f)

    def floor_frpc_ms(self):
        return frpc_start_ms(self.work, self.frps_port, self.bench_port, self.token)

    def close(self):
        self.game.kill()
        self.frps.kill()
        self.game.wait()
        self.frps.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    stage = Stage("qm-click-bench-",
                  lambda port: f"[Render thread/INFO]: [System] [CHAT] Local game hosted on port {port}\n")
    public_port, appdata = stage.public_port, stage.appdata

    marks_file = os.path.join(stage.work, "marks")
    driver = Driver(program, dict(os.environ, APPDATA=appdata, QM_TIMING_MARKS=marks_file))
    clicks, floors_frpc, round_trips, ratios, steps = [], [], [], [], {}
    with open("/proc/loadavg") as f:
        load_before = float(f.read().split()[0])
    try:
        wait_until(lambda: driver.run("return document.getElementById('state').textContent;") == OFF, 20,
                   "the page")
        for _ in range(runs):
            # The floor and the click in turn, each run: the floor's frpc first, then the click.
            floor_frpc = stage.floor_frpc_ms()
            open(marks_file, "w").close()  # the program appends: this click's marks alone
            clicked = driver.run(CLICK_UNTIL % json.dumps(ONLINE), asynchronous=True)
            with open(marks_file) as f:
                marks = [line.split(" ", 1) for line in f.read().splitlines()]
            if marks:
                first = int(marks[0][0])
                seen = set()
                for at, name in marks:
                    if name not in seen:  # each step's first mark in the click
                        seen.add(name)
                        steps.setdefault(name, []).append((int(at) - first) / 1000)
            trips = []
            for _ in range(5):
                rt, up = driver.run(STATUS_ROUND_TRIP, asynchronous=True)
                if up:
                    trips.append(rt)
            stopped = driver.run(CLICK_UNTIL % json.dumps(OFF), asynchronous=True)
            if clicked < 0 or stopped < 0 or not trips or floor_frpc != floor_frpc:
                raise SystemExit("bench set-up failed: the page never showed the state it should")
            clicks.append(clicked)
            floors_frpc.append(floor_frpc)
            round_trips.extend(trips)
            ratios.append(clicked / (floor_frpc + statistics.median(trips)))
            wait_until(lambda: not port_open(public_port), 10, "the tunnel to close")
    finally:
        driver.close()
        stage.close()
    with open("/proc/loadavg") as f:
        load_after = float(f.read().split()[0])

    def p90(values):
        values = sorted(values)
        return values[min(len(values) - 1, round(0.9 * (len(values) - 1)))]

    click = statistics.median(clicks)
    frpc = statistics.median(floors_frpc)
    rt = statistics.median(round_trips)
    print(f"runs: {runs}, load {load_before:.2f} to {load_after:.2f}")
    print(f"click to online (page):                          {click:7.1f} ms  (p90 {p90(clicks):.1f}, "
          f"min {min(clicks):.1f}, max {max(clicks):.1f})")
    print(f"frpc's start to its 'start proxy success' line:  {frpc:7.1f} ms  (p90 {p90(floors_frpc):.1f})")
    print(f"one status round trip from the page, online:     {rt:7.1f} ms")
    print(f"click to online / (frpc start + status), run by run: median {statistics.median(ratios):.2f}, "
          f"p90 {p90(ratios):.2f}")
    print("the program's own timing marks in a click (ms after its first, median and p90 of the runs):")
    for name, at in sorted(steps.items(), key=lambda item: statistics.median(item[1])):
        print(f"  {name:28} {statistics.median(at):7.2f} {p90(at):7.2f}  ({len(at)} runs)")


if __name__ == "__main__":
    main()
