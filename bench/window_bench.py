#!/usr/bin/env python3
"""The program's window against a bare WebKitGTK window with a static page of the same size,
side by side in one run: time from process start to the first status painted (the bare window:
to its page painted), alternated, median and p90; proportional set size of the program's own
process and of all its processes, idle and while hosting, CPU time per minute while hosting, and
the stripped size of the program; the load average beside the figures.

Hosting is real and set up by the bench itself: the real frps and a Minecraft world
(minecraft-protocol) on loopback, frpc in the data folder, the settings for that frps (the same
stage as the click benchmark's). Everything it starts it ends itself, by process id. A step
that does not come up ends the bench with a message and status 1.

Usage (needs a display): xvfb-run -a python3 bench/window_bench.py [BUILD_DIR]
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from click_bench import Stage  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
program = os.path.join(build, "bench", "window_bench_app")
bare = os.path.join(build, "bench", "bare_window")
shipped = os.path.join(build, "shells", "quillmarsh-mc")
env = dict(os.environ)
# The program paints in software by its own setting; the bare window is made to do the same.
bare_env = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
TICK = os.sysconf("SC_CLK_TCK")


def start(binary, extra_env=None):
    e = dict(env, **(bare_env if binary == bare else {}), **(extra_env or {}))
    return subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=e,
                            start_new_session=True, text=True)


def wait_line(proc, word, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return False
        if line.strip() == word:
            return True
    return False


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def is_frpc(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == "frpc"
    except OSError:
        return False


def program_pss_kib(pid):
    """PSS of the program and its web view's processes; frpc, the outside client it runs (and
    which outlives its window), is not the program's and is measured on its own."""
    return sum(pss_kib(p) for p in tree(pid) if not is_frpc(p))


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def cpu_per_minute(pids, seconds=60):
    c0, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pids) - c0) * 60 / (time.monotonic() - t0)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def fail(why):
    raise SystemExit(f"bench set-up failed: {why}")


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def startup_ms(binary, appdata):
    t0 = time.monotonic()
    proc = start(binary, {"APPDATA": appdata})
    ok = wait_line(proc, "first-status", 30)
    took = (time.monotonic() - t0) * 1000
    stop(proc)
    if not ok:
        fail(f"{os.path.basename(binary)} never told its first status painted")
    return took


def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, round(0.9 * (len(values) - 1)))]


def idle_pss(binary, appdata):
    proc = start(binary, {"APPDATA": appdata})
    if not wait_line(proc, "first-status", 30):
        fail(f"{os.path.basename(binary)} did not start")
    time.sleep(5)
    own, every = pss_kib(proc.pid), program_pss_kib(proc.pid)
    stop(proc)
    return own, every


def main():
    load_start = load()
    with tempfile.TemporaryDirectory() as empty:
        app_runs, bare_runs, ratios = [], [], []
        for i in range(15):  # alternated, so both see the machine alike, and which goes first too
            pair = (program, bare) if i % 2 == 0 else (bare, program)
            took = {binary: startup_ms(binary, empty) for binary in pair}
            app_runs.append(took[program])
            bare_runs.append(took[bare])
            ratios.append(took[program] / took[bare])
        app_own, app_all = idle_pss(program, empty)
        bare_own, bare_all = idle_pss(bare, empty)
    load_startup = load()

    # Hosting for real, on a stage of the bench's own.
    stage = Stage("qm-window-bench-",
                  lambda port: f"[Render thread/INFO]: [System] [CHAT] Local game hosted on port {port}\n")
    proc = other = None
    pids = []
    try:
        proc = start(program, {"APPDATA": stage.appdata, "QM_BENCH_HOST": "1"})
        if not (wait_line(proc, "first-status", 30) and wait_line(proc, "tunnel-up", 60)):
            fail("the program did not host: its tunnel never came up")
        time.sleep(5)
        host_own, host_all = pss_kib(proc.pid), program_pss_kib(proc.pid)
        frpc_pss = sum(pss_kib(p) for p in tree(proc.pid) if is_frpc(p))
        pids = tree(proc.pid)  # CPU is counted for all of them, frpc included
        if not any(is_frpc(p) for p in pids):
            fail("no frpc runs under the hosting program")
        # The window in front with the keyboard's focus (the pointer on it, as under Xvfb without a
        # window manager the focus follows the pointer): the light pulses.
        ours = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)], capture_output=True,
                              text=True).stdout.split()
        if not ours:
            fail("the program's window is not to be found")
        subprocess.run(["xdotool", "mousemove", "--window", ours[-1], "300", "20"], check=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", ours[-1]], check=True)
        time.sleep(2)
        load_focused = load()
        cpu_focused = cpu_per_minute(pids)
        # The player is in the game: another window has the focus, and the light holds still.
        other = start(bare)
        if not wait_line(other, "first-status", 30):
            fail("the other window did not start")
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(other.pid)],
                                capture_output=True, text=True).stdout.split()
        if not window:
            fail("the other window is not to be found")
        subprocess.run(["xdotool", "windowfocus", "--sync", window[-1]], check=True)
        time.sleep(5)
        unfocused_all = program_pss_kib(proc.pid)
        load_unfocused = load()
        cpu_unfocused = cpu_per_minute(pids)
    finally:
        for p in (other, proc):
            if p is not None:
                stop(p)
        # frpc outlives the window by design: it is ended here, by its own process id.
        for p in pids:
            if is_frpc(p):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        stage.close()

    stripped = os.path.join(tempfile.mkdtemp(), "quillmarsh-mc")
    subprocess.run(["strip", "-o", stripped, shipped], check=True)
    size = os.path.getsize(stripped)

    app_start, bare_start = statistics.median(app_runs), statistics.median(bare_runs)
    print(f"start-up: {len(app_runs)} runs each, alternated, load {load_start:.2f} to {load_startup:.2f}")
    print(f"{'':44} {'program':>10} {'bare window':>12} {'ratio':>7}")
    print(f"{'start to first status painted (ms), median':44} {app_start:10.0f} {bare_start:12.0f} "
          f"{statistics.median(ratios):7.2f}")
    print(f"{'  p90':44} {p90(app_runs):10.0f} {p90(bare_runs):12.0f} {p90(ratios):7.2f}")
    print(f"{'PSS, own process, idle (MB)':44} {app_own / 1024:10.1f} {bare_own / 1024:12.1f} {app_own / bare_own:7.2f}")
    print(f"{'PSS, all processes, idle (MB)':44} {app_all / 1024:10.1f} {bare_all / 1024:12.1f} {app_all / bare_all:7.2f}")
    print(f"{'PSS, own process, hosting (MB)':44} {host_own / 1024:10.1f}")
    print(f"{'PSS, all processes, hosting (MB)':44} {host_all / 1024:10.1f} {bare_all / 1024:12.1f} {host_all / bare_all:7.2f}")
    print(f"{'  the same, another window focused (MB)':44} {unfocused_all / 1024:10.1f} {bare_all / 1024:12.1f} "
          f"{unfocused_all / bare_all:7.2f}")
    print(f"{'PSS of frpc, hosting (MB)':44} {frpc_pss / 1024:10.1f}")
    for label, cpu, at in (("window focused, the light pulsing", cpu_focused, load_focused),
                           ("another window focused (the game)", cpu_unfocused, load_unfocused)):
        print(f"CPU while hosting, {label}: {cpu:.3f} s per minute ({cpu / 60 * 100:.2f} % of one core), "
              f"load {at:.2f}")
    print(f"stripped program: {size / 1e6:.2f} MB")


if __name__ == "__main__":
    main()
