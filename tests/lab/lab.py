#!/usr/bin/env python3
"""The network lab: the player's machine behind a NAT router, the operator's frps and site on a
small internet, and a friend joining by the operator's name, each host a network namespace of
its own. Every fault of FAULTS runs in a lab of its own, all labs at once; each is measured as
the seconds from the fault's end until a friend joins again. The slow link measures how often
the page says the tunnel is up while every friend joins. Writes the table (--table) and fails
when a heal's median passes 5 s or the slow link's share of 在线 stays under 95 %.

Usage (as root, from scripts/lab.sh): lab.py run --root R --build B --work W --table T [--only F]
The helpers it runs inside the lab: lab.py site PORT FOLDER (the operator's site) and
lab.py page ADDRESS_FILE (the page in Chromium, read every 0.5 s) and lab.py light ADDRESS_FILE
(the page's light as the program's own status events give it, read every 0.5 s, without a
browser: one lab's page is Chromium's, the others' this, so that every lab fits two cores)."""
import argparse
import hashlib
import hmac
import http.client
import http.server
import io
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import threading
import time
import urllib.request

PREFIX = "qmlab-"  # every namespace of the lab; one left by a killed run is cleared at the next start
HOSTS = ("home", "router", "inet", "op", "friend")
LAN = "192.168.77."  # home behind the router
ROUTER_LAN, HOME_ADDR = LAN + "1", LAN + "2"
# The internet: a documentation range, which no real network routes.
NET = "198.51.100."
ROUTER_WAN = (NET + "10", NET + "11")  # the router's outside address, before and after a redial
OPERATOR = (NET + "20", NET + "21")  # the operator's address, before and after its name moves
FRIEND_ADDR = NET + "30"
NAME = "frp.operator.test"
# Fixed ports, each host being a machine of its own; all below the range of ports the system
# hands out (32768 and up), which the program's page server or a browser may hold first.
FRPS_PORT, PUBLIC_PORT, SITE_PORT, GAME_PORT = 7000, 30065, 8080, 31000
TOKEN = "lab-token"
RELEASE = "frp_0.71.0_linux_amd64"
HEAL_GOAL_S = 5.0
ONLINE_GOAL = 0.95
# A friend tries to join every second from a fault's start until it joined again (and all
# along on the slow link); while the tunnel is steady between faults, every few seconds.
TRY_EVERY_MS, STEADY_TRY_EVERY_MS = 1000, 3000
STEP_BUDGET_S = 290  # the whole step, every lab at once, stays within 5 minutes
COMMAND_TIMEOUT_S = 20
# The one lab whose page is looked at in Chromium; the others read the page's light from the
# program's status events (a Chromium in each lab would starve a machine of two cores).
BROWSER_LAB = "down15"


def now():
    return time.time()


def run(*cmd, check=True, quiet=False):
    """One bounded command of the lab's plumbing."""
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def write_in_place(path, text):
    """Rewrites a file keeping its inode: `ip netns exec` bind-mounts the file itself over
    /etc/hosts, so a process already running sees the new text only this way."""
    with open(path, "r+", encoding="utf-8") as f:
        f.seek(0)
        f.write(text)
        f.truncate()


def kill_namespace(ns):
    """Ends every process left in one of the lab's namespaces (by its id), then the namespace."""
    for _ in range(20):
        pids = run("ip", "netns", "pids", ns, check=False).split()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        time.sleep(0.1)
    run("ip", "netns", "del", ns, check=False)
    shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


def clear_left_labs():
    for line in run("ip", "netns", "list", check=False).splitlines():
        ns = line.split()[0] if line.split() else ""
        if ns.startswith(PREFIX):
            print(f"lab: clearing {ns}, left by an earlier run")
            kill_namespace(ns)
    if os.path.isdir("/etc/netns"):
        for ns in os.listdir("/etc/netns"):
            if ns.startswith(PREFIX):
                shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


class Lines:
    """The JSON lines a helper prints, gathered by a thread of their own."""

    def __init__(self, proc):
        self.proc, self.items, self.lock = proc, [], threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if "start" in item:  # a friend's try, its times in ms
                item["t"] = item["start"] / 1000
            with self.lock:
                self.items.append(item)

    def since(self, t):
        with self.lock:
            return [i for i in self.items if i["t"] >= t]


class Lab:
    def __init__(self, name, args, slow=False):
        self.name, self.args, self.slow = name, args, slow
        self.dir = os.path.join(args.work, name)
        self.procs = []
        self.wan, self.operator = 0, 0  # which of ROUTER_WAN and OPERATOR are in use
        self.frps = self.program = self.page = self.friend = None
        self.digest = ""  # of the release the site serves
        self.log = []

    def ns(self, host):
        return PREFIX + self.name + "-" + host

    def sh(self, host, *cmd, check=True):
        return run("ip", "netns", "exec", self.ns(host), *cmd, check=check)

    def note(self, text):
        self.log.append(f"{time.strftime('%H:%M:%S')} {text}")

    # The network.
    def build(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for host in HOSTS:
            run("ip", "netns", "add", self.ns(host))
            run("ip", "-n", self.ns(host), "link", "set", "lo", "up")
            os.makedirs(f"/etc/netns/{self.ns(host)}", exist_ok=True)
            with open(f"/etc/netns/{self.ns(host)}/hosts", "w", encoding="utf-8") as f:
                f.write(self.hosts_text())
            # Names the hosts file does not know go to the host's own loopback, where nothing
            # answers: no lookup leaves the lab, none waits.
            with open(f"/etc/netns/{self.ns(host)}/resolv.conf", "w", encoding="utf-8") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        inet = self.ns("inet")
        # Bridged traffic must not pass the host's netfilter, where it may be dropped unseen.
        for key in ("bridge-nf-call-iptables", "bridge-nf-call-ip6tables", "bridge-nf-call-arptables"):
            self.sh("inet", "sysctl", "-qw", f"net.bridge.{key}=0", check=False)
        run("ip", "-n", inet, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", inet, "link", "set", "br0", "up")
        self.veth("home", "eth0", "router", "lan0")
        for host, inside in (("router", "wan0"), ("op", "eth0"), ("friend", "eth0")):
            self.veth(host, inside, "inet", "p-" + host)
            run("ip", "-n", inet, "link", "set", "p-" + host, "master", "br0")
        # A second address in a subnet stays when the first goes (a redial, a moved name).
        self.sh("router", "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv4.conf.wan0.promote_secondaries=1")
        self.sh("op", "sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1")
        self.addr("home", "eth0", HOME_ADDR + "/24")
        self.addr("router", "lan0", ROUTER_LAN + "/24")
        self.addr("router", "wan0", ROUTER_WAN[0] + "/24")
        self.addr("op", "eth0", OPERATOR[0] + "/24")
        self.addr("friend", "eth0", FRIEND_ADDR + "/24")
        run("ip", "-n", self.ns("home"), "route", "add", "default", "via", ROUTER_LAN)
        # A home router: outgoing flows masqueraded; nothing from outside starts one; a packet
        # of a flow it does not know (an old flow after a redial) goes nowhere, silently.
        self.nft("router", """
table ip lab_router {
  chain postrouting { type nat hook postrouting priority srcnat; oifname "wan0" masquerade; }
  chain forward {
    type filter hook forward priority filter; policy accept;
    ct state invalid drop
    tcp flags & (syn | ack) != syn ct state new drop
    iifname "wan0" ct state new drop
  }
}""")

    def veth(self, a, a_if, b, b_if):
        run("ip", "-n", self.ns(a), "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", self.ns(b))
        run("ip", "-n", self.ns(a), "link", "set", a_if, "up")
        run("ip", "-n", self.ns(b), "link", "set", b_if, "up")

    def addr(self, host, dev, cidr, verb="add"):
        run("ip", "-n", self.ns(host), "addr", verb, cidr, "dev", dev)

    def nft(self, host, rules):
        subprocess.run(["ip", "netns", "exec", self.ns(host), "nft", "-f", "-"], input=rules, text=True,
                       check=True, capture_output=True, timeout=COMMAND_TIMEOUT_S)

    def hosts_text(self):
        return f"127.0.0.1 localhost\n{OPERATOR[self.operator]} {NAME}\n"

    def lab_addresses(self):
        found = set()
        for host in HOSTS:
            for dev in json.loads(run("ip", "-n", self.ns(host), "-j", "addr") or "[]"):
                if dev["ifname"] != "lo":
                    found.update(a["local"] for a in dev.get("addr_info", []))
        return found

    def check_lab_address(self, address):
        """Before any traffic to it: the address is one the lab gave one of its own hosts."""
        if address not in self.lab_addresses():
            raise RuntimeError(f"{address} is on no interface of the lab {self.name}: no traffic goes there")

    def make_slow(self):
        """300 ms each way and 5 % loss between the router and the internet: the router's port
        moves to a bridge of its own, joined to the internet's through vde_switch and wirefilter."""
        inet, vde = self.ns("inet"), os.path.join(self.dir, "vde")
        os.makedirs(vde, exist_ok=True)
        for tap in ("tap-a", "tap-b"):
            run("ip", "-n", inet, "tuntap", "add", tap, "mode", "tap")
            run("ip", "-n", inet, "link", "set", tap, "up")
        run("ip", "-n", inet, "link", "add", "br-slow", "type", "bridge")
        run("ip", "-n", inet, "link", "set", "br-slow", "up")
        run("ip", "-n", inet, "link", "set", "tap-a", "master", "br-slow")
        run("ip", "-n", inet, "link", "set", "tap-b", "master", "br0")
        log = os.path.join(self.dir, "vde.log")
        with open(log, "ab") as out:
            # Both daemons outlive the command that starts them: their output goes to the log, so
            # that the command ends. They run before the lab's other programs (nice): a link that
            # waits for the CPU of a loaded machine adds bursts of its own to the 300 ms, stalling
            # every connection on it, which is no property of the link the lab stands for.
            for cmd in (["nice", "-n", "-10", "vde_switch", "--daemon", "--hub", "--tap", "tap-a", "--sock", f"{vde}/switch"],
                        ["setsid", "-f", "sh", "-c",
                         f"sleep infinity | nice -n -10 wirefilter -v {vde}/switch:tap://tap-b -d 300 -l 5"]):
                subprocess.run(["ip", "netns", "exec", inet, *cmd], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                               check=True, timeout=COMMAND_TIMEOUT_S)
        run("ip", "-n", inet, "link", "set", "p-router", "master", "br-slow")
        self.note("the link is slow: 300 ms each way, 5 % loss")

    # The hosts' programs.
    def start(self, host, cmd, log, env=None):
        lines = log.endswith(".jsonl")  # its output read as it comes, its errors in a file beside
        out = open(os.path.join(self.dir, log + ".err" if lines else log), "ab")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *cmd], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE if lines else out, stderr=out, env=env, cwd=self.dir,
                                text=lines)
        out.close()  # the process has its own
        self.procs.append(proc)
        return proc

    def start_frps(self):
        self.frps = self.start("op", [os.path.join(self.args.root, ".tools/bin/frps"), "--bind-port", str(FRPS_PORT),
                                      "--token", TOKEN, "--log-file", os.path.join(self.dir, "frps.log")], "frps.out")

    def frps_listening(self):
        return f":{FRPS_PORT} " in self.sh("op", "ss", "-Hltn", check=False)

    def start_operator(self):
        site = os.path.join(self.dir, "site")
        os.makedirs(os.path.join(site, "frp"))
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w:gz") as tar:
            tar.add(os.path.join(self.args.root, ".tools/bin/frpc"), arcname=f"{RELEASE}/frpc")
            license_text = b"MIT License\n"
            info = tarfile.TarInfo(f"{RELEASE}/LICENSE")
            info.size = len(license_text)
            tar.addfile(info, io.BytesIO(license_text))
        with open(os.path.join(site, "frp", RELEASE + ".tar.gz"), "wb") as f:
            f.write(archive.getvalue())
        self.digest = hashlib.sha256(archive.getvalue()).hexdigest()
        self.start_frps()
        self.start("op", [sys.executable, os.path.abspath(__file__), "site", str(SITE_PORT), site], "site.out")

    def start_home(self):
        data = os.path.join(self.dir, "appdata")
        os.makedirs(os.path.join(data, ".minecraft", "logs"))
        os.makedirs(os.path.join(data, "quillmarsh-mc"))
        with open(os.path.join(data, ".minecraft", "logs", "latest.log"), "w", encoding="utf-8") as f:
            f.write(f"[12:00:00] [Render thread/INFO]: [System] [CHAT] Local game hosted on port {GAME_PORT}\n")
        site = f"http://{NAME}:{SITE_PORT}"
        config = {"server": NAME, "server_port": FRPS_PORT, "token": TOKEN, "remote_port": PUBLIC_PORT,
                  "site": site, "frpc_url": f"{site}/frp/{RELEASE}.tar.gz#sha256={self.digest}"}
        settings = os.path.join(data, "quillmarsh-mc", "config.json")
        with open(settings, "w", encoding="utf-8") as f:
            json.dump(config, f)
        os.chmod(settings, 0o600)
        node = dict(os.environ, QM_KEEP_RUNNING="1")
        self.start("home", ["node", os.path.join(self.args.root, "tests/node/mc-server.js"), str(GAME_PORT)], "world.out",
                   env=node)
        # The player's browser: the program hands it the page file, whose address it keeps.
        opened = os.path.join(self.dir, "page-address")
        browser = os.path.join(self.dir, "browser.sh")
        with open(browser, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nfile=${1#file://}\n"
                    f"grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' \"$file\" | head -n 1 >> {opened}\n")
        os.chmod(browser, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP")}
        env.update(APPDATA=data, BROWSER=browser, HOME=self.dir)
        self.program = self.start("home", [os.path.join(self.args.build, "shells/quillmarsh-mc")], "program.out", env=env)
        looks = "page" if self.name == BROWSER_LAB else "light"
        page = self.start("home", [sys.executable, os.path.abspath(__file__), looks, opened], "page.jsonl")
        self.page = Lines(page)

    def start_friend(self):
        self.check_lab_address(OPERATOR[self.operator])
        try_ms = 20000 if self.slow else 5000
        every = TRY_EVERY_MS if self.slow else STEADY_TRY_EVERY_MS
        env = dict(os.environ, NODE_PATH=os.path.join(self.args.root, "tests/node/node_modules"))
        friend = self.start("friend", ["node", os.path.join(self.args.root, "tests/lab/friend.js"), NAME,
                                       str(PUBLIC_PORT), str(try_ms), str(STEP_BUDGET_S + 30), str(every)],
                            "friend.jsonl", env=env)
        self.friend = Lines(friend)

    def pace(self, every_ms):
        """How often the friend tries from now on."""
        self.friend.proc.stdin.write(f"every {every_ms}\n")
        self.friend.proc.stdin.flush()

    def click(self):
        self.page.proc.stdin.write("click\n")
        self.page.proc.stdin.flush()

    # The page's latest look (its looks come in batches, a little late on a busy machine).
    def online(self):
        samples = self.page.since(now() - 3.0)
        return bool(samples) and samples[-1]["online"]

    def enabled(self):
        samples = self.page.since(now() - 3.0)
        return bool(samples) and samples[-1]["enabled"]

    def wait(self, what, timeout):
        deadline = min(now() + timeout, self.args.deadline)
        while now() < deadline:
            if what():
                return True
            time.sleep(0.2)
        return False

    def steady(self, timeout=90):
        """The tunnel is up: the page says so and two friends in a row have joined."""
        mark = now()

        def joined_twice():
            tries = self.friend.since(mark)
            return len(tries) >= 2 and tries[-1]["ok"] and tries[-2]["ok"] and self.online()
        return self.wait(joined_twice, timeout)

    def heal(self, start, end, cap=60):
        """Seconds from the fault's end to the first friend who joins after it (of those who
        tried after it began), or None past `cap`."""
        found = []

        def joined():
            found[:] = [t for t in self.friend.since(start) if t["ok"] and t["end"] / 1000 > end]
            return bool(found)
        if not self.wait(joined, end - now() + cap):
            return None
        return round(found[0]["end"] / 1000 - end, 1)

    def left_online(self, start):
        """Seconds from the fault's start until the page stopped saying 在线, or None."""
        for s in self.page.since(start):
            if not s["online"]:
                return round(s["t"] - start, 1)
        return None

    def frozen_pids(self):
        pids = [self.program.pid]
        for pid in run("ip", "netns", "pids", self.ns("home"), check=False).split():
            try:
                if os.readlink(f"/proc/{pid}/exe").endswith("/frpc"):
                    pids.append(int(pid))
            except OSError:
                pass
        return pids

    def up(self):
        self.build()
        self.start_operator()
        self.check_lab_address(OPERATOR[self.operator])
        self.start_home()
        self.start_friend()
        if not self.wait(lambda: self.page.since(0), 120):
            raise RuntimeError("the page never showed")
        self.click()
        if not self.steady(120):
            raise RuntimeError("hosting never came up")
        self.note("hosting, friends join")

    def down(self):
        for proc in self.procs:
            try:
                proc.stdin.close()
            except (OSError, ValueError):
                pass
        for host in HOSTS:
            kill_namespace(self.ns(host))
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        with open(os.path.join(self.dir, "lab.log"), "w", encoding="utf-8") as f:
            f.write("\n".join(self.log) + "\n")
        for name, lines in (("page", self.page), ("friend", self.friend)):
            if lines:
                with open(os.path.join(self.dir, name + ".jsonl"), "w", encoding="utf-8") as f:
                    f.writelines(json.dumps(i, ensure_ascii=False) + "\n" for i in lines.since(0))

    # The faults: each returns the time it began and the time it ended.
    def link(self, up):
        run("ip", "-n", self.ns("router"), "link", "set", "lan0", "up" if up else "down")

    def link_down(self, seconds):
        start = now()
        self.link(False)
        time.sleep(seconds)
        self.link(True)
        return start, now()

    def redial(self):
        start = now()
        old, self.wan = ROUTER_WAN[self.wan], 1 - self.wan
        self.addr("router", "wan0", ROUTER_WAN[self.wan] + "/24")
        self.addr("router", "wan0", old + "/24", verb="del")  # the NAT's flows of the old address go with it
        return start, now()

    def restart_frps(self):
        start = now()
        self.frps.send_signal(signal.SIGTERM)
        self.frps.wait(timeout=10)
        self.start_frps()
        self.wait(self.frps_listening, 10)
        return start, now()

    def blackhole(self, seconds):
        start = now()
        self.nft("op", """
table inet lab_blackhole {
  chain input { type filter hook input priority -10; iifname "eth0" drop; }
  chain output { type filter hook output priority -10; oifname "eth0" drop; }
}""")
        time.sleep(seconds)
        self.sh("op", "nft", "delete", "table", "inet", "lab_blackhole")
        return start, now()

    def move_name(self):
        start = now()
        old, self.operator = OPERATOR[self.operator], 1 - self.operator
        self.addr("op", "eth0", OPERATOR[self.operator] + "/24")
        self.check_lab_address(OPERATOR[self.operator])
        for host in HOSTS:
            write_in_place(f"/etc/netns/{self.ns(host)}/hosts", self.hosts_text())
        self.addr("op", "eth0", old + "/24", verb="del")
        return start, now()

    def freeze(self, seconds):
        pids = self.frozen_pids()
        start = now()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        return start, now()

    def switched_on_while_down(self):
        self.click()
        if not self.wait(lambda: not self.enabled(), 20):
            raise RuntimeError("hosting never switched off")
        self.link(False)
        start = now()
        self.click()
        if not self.wait(self.enabled, 20):
            raise RuntimeError("hosting never switched on")
        time.sleep(10)
        self.link(True)
        return start, now()


# Each fault: its name in the table, how it is made, and its runs: one after another in a lab
# (the short faults), or in labs side by side, one run each (the faults of minutes).
FAULTS = [
    ("down15", "home link down 15 s", lambda lab: lab.link_down(15), 3, 1),
    ("down180", "home link down 3 min", lambda lab: lab.link_down(180), 1, 3),
    ("redial", "the router redials (new outside address, NAT state gone, old flows dropped silently)",
     lambda lab: lab.redial(), 3, 1),
    ("frps", "frps restarted", lambda lab: lab.restart_frps(), 3, 1),
    ("blackhole", "the operator blackholed 2 min", lambda lab: lab.blackhole(120), 1, 3),
    ("move", "the operator's name moves to a new address", lambda lab: lab.move_name(), 3, 1),
    ("freeze", "the program and frpc frozen 2 min (as a sleep)", lambda lab: lab.freeze(120), 1, 3),
    ("boot", "hosting switched on while the link is down (10 s), then the link comes up",
     lambda lab: lab.switched_on_while_down(), 3, 1),
]
# Where frp's own protocol keeps a fault's heal above the goal: the floor and why.
FLOORS = {}
SLOW_SECONDS = 90


def run_fault(key, name, make, runs, args, outcome):
    lab = Lab(name, args)
    try:
        lab.up()
        for i in range(runs):
            if now() > args.deadline - 10:
                break
            if i > 0 and not lab.steady(60):
                outcome["errors"].append("the tunnel was not steady again before the next run")
                break
            lab.pace(TRY_EVERY_MS)
            start, end = make(lab)
            lab.note(f"fault {key} in {name} #{i + 1}: {end - start:.1f} s")
            outcome["heals"].append(lab.heal(start, end))
            lab.pace(STEADY_TRY_EVERY_MS)
            outcome["left"].append(lab.left_online(start))
            lab.note(f"heal {outcome['heals'][-1]}")
    except Exception as e:  # the lab's run ends; the table says why
        outcome["errors"].append(f"{name}: {e}")
    finally:
        lab.down()


def run_slow(args, results):
    lab = Lab("slow", args, slow=True)
    outcome = results["slow"] = {"error": None}
    try:
        lab.up()
        lab.make_slow()
        if not lab.steady(60):
            raise RuntimeError("no friend joined over the slow link")
        start = now()
        time.sleep(min(SLOW_SECONDS, max(0, args.deadline - 25 - now())))
        end = now()
        samples = [s for s in lab.page.since(start) if s["t"] <= end]
        tries = [t for t in lab.friend.since(start) if t["t"] <= end - 20]
        outcome.update(samples=len(samples), online=sum(s["online"] for s in samples),
                       tries=len(tries), joined=sum(t["ok"] for t in tries))
    except Exception as e:
        outcome["error"] = str(e)
    finally:
        lab.down()


def verdicts(results):
    rows, failed = [], []
    for key, title, *_ in FAULTS:
        if key not in results:
            continue
        r = results[key]
        r["error"] = "; ".join(r["errors"])
        heals = r["heals"]
        median = statistics.median([h if h is not None else float("inf") for h in heals]) if heals else None
        floor = FLOORS.get(key)
        goal = floor[0] if floor else HEAL_GOAL_S
        ok = median is not None and median <= goal and not r["error"]
        if not ok:
            failed.append(key)
        shown = ", ".join("> 60" if h is None else f"{h:.1f}" for h in heals) or "—"
        left = ", ".join("—" if x is None else f"{x:.1f}" for x in r["left"]) or "—"
        rows.append([title, shown, "> 60" if median == float("inf") else ("—" if median is None else f"{median:.1f}"),
                     left, ("✅" if ok else "❌") + (f" {r['error']}" if r["error"] else ""),
                     floor[1] if floor else ""])
    slow = results.get("slow")
    slow_row = None
    if slow:
        share = slow.get("online", 0) / slow["samples"] if slow.get("samples") else 0.0
        ok = not slow["error"] and share >= ONLINE_GOAL and slow.get("tries", 0) > 0 and slow["joined"] == slow["tries"]
        if not ok:
            failed.append("slow")
        slow_row = (share, slow, ok)
    return rows, slow_row, failed


def write_table(path, rows, slow_row, args):
    commit = run("git", "-C", args.root, "rev-parse", "--short", "HEAD", check=False).strip()
    lines = [
        "# The network lab",
        "",
        "Written by the lab's run (`scripts/lab.sh`, the `lab` step of `scripts/test.sh`) on",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit}, {len(os.sched_getaffinity(0))} cores.",
        "",
        "Each fault runs in labs of its own, all labs at once (the short faults three times in one lab,",
        "the faults of minutes once in each of three labs): network namespaces for the player's machine",
        "(the program in the browser shell, a LAN world, frpc downloaded from the operator's site), a NAT",
        "router, the internet (a bridge), the operator (frps, the site) and a friend (a minecraft-protocol",
        "client joining by the operator's name, resolved by each host's hosts file). A friend tries to",
        "join every second from a fault's start until it joined again (every 3 s while the tunnel is",
        "steady between faults; every second all along on the slow link). The page's light is looked",
        f"at every 0.5 s: in headless Chromium in the lab of the first fault ({BROWSER_LAB}), in the others",
        "as the page reads it, from the program's own status events (a Chromium in every lab starves a",
        "machine of two cores). A heal is the time from the fault's end until a friend joins again; the",
        "goal is 5 s (the median of the runs), unless frp's protocol sets a floor above it (its reason",
        "beside it).",
        "",
        "| fault | a friend joins again, s after the fault ends (each run) | median | the page leaves 在线, s after the fault starts | within the goal | floor's reason |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    if slow_row:
        share, slow, ok = slow_row
        lines += [
            "",
            "The slow link (300 ms each way, 5 % loss, between the router and the internet; vde_switch and",
            f"wirefilter), for {SLOW_SECONDS} s once a friend has joined through it:",
            "",
            "| friends who joined | the page says 在线 | within the goal (every friend joins, 在线 ≥ 95 %) |",
            "|---|---|---|",
            f"| {slow.get('joined', 0)} of {slow.get('tries', 0)} | {100 * share:.0f} % of {slow.get('samples', 0)} samples "
            f"| {'✅' if ok else '❌'}{(' ' + slow['error']) if slow['error'] else ''} |",
        ]
    lines += [
        "",
        "For comparison, the same lab on the supervisor before it healed (commit 8062ba9, 15 cores), when",
        "frpc's own reconnect was all there was: a friend joined again after the home link was down",
        "15 s in 0.9 s, 3 min in 11.9 s; after a redial in 38.9 s, a restarted frps 0.7 s, the operator",
        "blackholed 2 min 0.9 s (22.9 s in an earlier run: it depends on where frpc's back-off of up",
        "to 20 s stands), a moved name 37.9 s, a frozen program 0.8 s, hosting switched on while the",
        "link was down 1.3 s (medians); on the slow link every friend joined (70 of 70) while the page",
        "said 在线 in 16 to 27 % of the samples.",
        "",
        "The home link down 3 min runs whole in its own lab beside the others: by then frpc's back-off",
        "has long reached its 20 s ceiling and frps has ended the old session, which a shorter outage",
        "would not show. The lab runs only where network namespaces can be made (root, or CAP_NET_ADMIN",
        "with CAP_SYS_ADMIN); elsewhere the step says so and is skipped. The Windows build is not in the",
        "lab: namespaces are Linux's.",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def command_run(args):
    args.deadline = now() + STEP_BUDGET_S
    clear_left_labs()
    shutil.rmtree(args.work, ignore_errors=True)  # the logs of the last run go
    os.makedirs(args.work)
    # Ended from outside (a time-out, Ctrl-C), the run still takes its labs down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("lab: ended from outside"))
    results, long_labs, short_labs = {}, [], []
    for key, _, make, runs, labs in FAULTS:
        if args.only and key not in args.only:
            continue
        outcome = results[key] = {"heals": [], "left": [], "errors": []}
        for n in range(labs):
            name = key if labs == 1 else f"{key}{n + 1}"
            thread = threading.Thread(target=run_fault, args=(key, name, make, runs, args, outcome), daemon=True)
            (long_labs if labs > 1 else short_labs).append(thread)
    if not args.only or "slow" in args.only:
        long_labs.append(threading.Thread(target=run_slow, args=(args, results), daemon=True))
    # The faults of minutes and the slow link first: they have the least time to spare.
    threads = long_labs + short_labs
    try:
        for t in threads:  # the faults of minutes first; starts spread, so that none waits long on the others
            t.start()
            time.sleep(1)
        for t in threads:
            t.join(timeout=max(1, args.deadline + 60 - now()))
    finally:
        clear_left_labs()
    rows, slow_row, failed = verdicts(results)
    write_table(args.table, rows, slow_row, args)
    with open(args.table, encoding="utf-8") as f:
        print(f.read())
    if failed:
        print(f"lab: FAILED: {' '.join(failed)} (the labs' logs: {args.work})")
        return 1
    print("lab: every fault healed within its goal")
    return 0


def command_site(args):
    """The operator's site: the tunnel client's release, and every report taken."""
    folder = args.folder

    class Site(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *a):
            pass

    http.server.ThreadingHTTPServer(("0.0.0.0", args.port), Site).serve_forever()


# The page's own look, taken every 0.5 s inside the page (whether the light says the tunnel is
# up, whether hosting is on, the state line) and handed over in batches: a busy machine delays
# the handing over, never the look.
PAGE_SAMPLER = """
window.__lab = window.__lab || [];
if (!window.__labTimer) window.__labTimer = setInterval(function () {
  var d = document.getElementById('dot'), b = document.getElementById('main-btn'), s = document.getElementById('state');
  window.__lab.push([Date.now() / 1000, !!d && d.classList.contains('on'), !!b && b.classList.contains('stop'),
                     s ? s.textContent : '']);
}, 500);
"""
PAGE_TAKE = "var taken = window.__lab || null; window.__lab = []; return taken;"


def stdin_commands():
    """The lines of standard input, one command each, as they come; "end" once it closes."""
    commands = queue.Queue()

    def read_commands():
        for line in sys.stdin:
            commands.put(line.strip())
        commands.put("end")
    threading.Thread(target=read_commands, daemon=True).start()
    return commands


def page_address(address_file, tries):
    """The address the program handed the player's browser, once it has."""
    for _ in range(tries):
        try:
            with open(address_file, encoding="utf-8") as f:
                address = f.readline().strip()
            if address:
                return address
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("the program never opened its page")


def command_light(args):
    """The page's light without a browser: the program's status events, read as the page reads
    them (the story's light, the switch, the headline), printed every 0.5 s as the page's looks;
    a line "click" on standard input switches hosting as the main button does."""
    address = page_address(args.address_file, 1200)
    port = int(address.split("127.0.0.1:")[1].split("/")[0])
    secret = address.split("#", 1)[1].encode()
    latest, lock = {}, threading.Lock()
    until = now() + STEP_BUDGET_S + 60

    def signed(headers):
        nonce = os.urandom(16).hex()
        headers["X-Quillmarsh-Nonce"] = nonce
        headers["X-Quillmarsh-Signature"] = hmac.new(secret, b"quillmarsh-request:" + nonce.encode(),
                                                     hashlib.sha256).hexdigest()
        return headers

    def take(status):
        story = status.get("story") or {}
        with lock:
            latest.update(online=story.get("light") == "on", enabled=bool(status.get("enabled")),
                          state=story.get("headline", ""))

    def call(command, call_args):
        body = json.dumps({"kind": "invoke", "command": command, "args": call_args}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", "/call", body, signed({"Content-Type": "application/json"}))
            answer = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        return answer.get("value") if answer.get("ok") else None

    def listen():
        while now() < until:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                conn.request("GET", "/events", headers=signed({}))
                response, event, data = conn.getresponse(), "message", []
                while True:
                    line = response.readline()
                    if not line:
                        break
                    line = line.decode("utf-8", "replace").rstrip("\r\n")
                    if line.startswith("event:"):
                        event = line[6:].strip()
                    elif line.startswith("data:"):
                        data.append(line[5:].lstrip(" "))
                    elif not line:
                        if event == "status" and data:
                            take(json.loads("\n".join(data)))
                        event, data = "message", []
            except (OSError, ValueError, http.client.HTTPException):
                pass
            finally:
                conn.close()
            time.sleep(1)

    for _ in range(300):
        try:
            first = call("status", {})
            if first:
                take(first)
                break
        except (OSError, ValueError, http.client.HTTPException):
            pass
        time.sleep(0.2)
    threading.Thread(target=listen, daemon=True).start()
    commands = stdin_commands()
    while now() < until:
        while not commands.empty():
            command = commands.get()
            if command == "end":
                return
            if command == "click":
                with lock:
                    on = not latest.get("enabled", False)
                try:
                    if call("set_enabled", {"on": on}) is not None:
                        answer = call("status", {})
                        if answer:
                            take(answer)
                except (OSError, ValueError, http.client.HTTPException):
                    pass
        with lock:
            look = dict(latest)
        if look:
            print(json.dumps({"t": now(), **look}, ensure_ascii=False), flush=True)
        time.sleep(0.5)


def command_page(args):
    """The page in headless Chromium through chromedriver, on this host's loopback: prints each
    look as a JSON line; a line "click" on standard input presses the main button."""
    driver = subprocess.Popen(["chromedriver", "--port=9515"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = "http://127.0.0.1:9515"

    def call(method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return json.loads(answer.read())["value"]

    try:
        address = page_address(args.address_file, 1200)
        for _ in range(300):
            try:
                call("GET", "/status", timeout=5)
                break
            except OSError:
                time.sleep(0.2)
        chrome = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                  "--disable-background-networking", "--disable-extensions", "--disable-sync", "--no-sandbox",
                  "--user-data-dir=" + os.path.join(os.getcwd(), "chromium")]
        session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"args": chrome}}}}, timeout=120)["sessionId"]
        call("POST", f"/session/{session}/url", {"url": address}, timeout=120)

        def script(body):
            return call("POST", f"/session/{session}/execute/sync", {"script": body, "args": []})
        commands = stdin_commands()
        until = now() + STEP_BUDGET_S + 60
        while now() < until:
            while not commands.empty():
                command = commands.get()
                if command == "end":
                    return
                if command == "click":
                    script("document.getElementById('main-btn').click();")
            try:
                taken = script(PAGE_TAKE)
                if taken is None:  # a page loaded anew: it looks again from now on
                    script(PAGE_SAMPLER)
                for t, online, enabled, state in taken or []:
                    print(json.dumps({"t": t, "online": online, "enabled": enabled, "state": state},
                                     ensure_ascii=False), flush=True)
            except OSError:
                pass
            time.sleep(0.5)
    finally:
        driver.kill()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--root", required=True)
    r.add_argument("--build", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--table", required=True)
    r.add_argument("--only", nargs="*")
    s = sub.add_parser("site")
    s.add_argument("port", type=int)
    s.add_argument("folder")
    for command in ("page", "light"):
        sub.add_parser(command).add_argument("address_file")
    args = parser.parse_args()
    return {"run": command_run, "site": command_site, "page": command_page, "light": command_light}[args.command](args) or 0


if __name__ == "__main__":
    sys.exit(main())
