#!/usr/bin/env python3
"""The browser page's first status against a bare page of the same size, side by side in one
run, in Debian's Chromium (headless, through chromedriver), with the program as it ships in its
browser shell.

Each run opens a page as the player's browser does and reads, in that page, three moments
counted from the start of its navigation: the first status in the document (the page's own
`performance.mark` "first-status", set once its first status is written), the start of the
frame that draws it (the mark "first-status-frame", set by a requestAnimationFrame asked for
right then), and the first paint of the state line (`#state`, timed by its attribute
elementtiming: the Element Timing entry "first-status", whose renderTime Chromium gives in
steps of 4 ms). The next page is opened once all three are known, so that no page is measured
while the one before it is still starting.
- the program, through its page file: the file's form posts the secret, and the answer is the
  page with its first look (the settings and the newest status) inside; its state line is
  painted with that status (checked: the paint comes after the mark);
- the program's page reloaded: a plain GET of the address, whose first status waits for the
  page's calls (`get_config`, `status`); its first paint shows the state line's placeholder, so
  only the marks count;
- the bare page, reached the same two ways from a loopback server of its own (a page file with
  a form, and a plain GET), with the headers the program's answer has (the security headers;
  Cross-Origin-Opener-Policy makes the browser give the page a process of its own, which costs
  some milliseconds): the program's served page with every script taken out and one that sets
  the same two marks put in at the end of the body, padded to the same size. Its status is the
  moment its script runs, and the paint of the same state line: the floor of any page of that
  size and look. Once more without those headers, to show what they cost.
The runs alternate, in an order shuffled anew every round so that no way always follows the
same other; the figures are medians.

Usage: python3 bench/page_bench.py [BUILD_DIR] [RUNS]
"""
import http.server
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from click_bench import Driver, free_ports, wait_until  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
program = os.path.join(build, "shells", "quillmarsh-mc")

FIRST_STATUS = """
const done = arguments[arguments.length - 1];
const painted = [];
new PerformanceObserver((list) => painted.push(...list.getEntries())).observe({type: 'element', buffered: true});
(function look() {
  const mark = performance.getEntriesByName('first-status')[0];
  const paint = painted.find((e) => e.identifier === 'first-status');
  const frame = performance.getEntriesByName('first-status-frame')[0];
  if (!mark || !frame || !paint) return setTimeout(look, 5);
  done([mark.startTime, frame.startTime, paint.renderTime]);
})();
"""
# What the bare server sends as the program does; the rest is the connection's own.
NOT_COPIED = {"content-length", "content-type", "connection", "content-security-policy", "date", "keep-alive"}


class Chromium(Driver):
    """chromedriver with Debian's Chromium, headless, in a profile of its own."""

    def __init__(self, profile):  # noqa: super's start is WebKitWebDriver's
        self.port = free_ports(1)[0]
        self.proc = subprocess.Popen(["chromedriver", f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until(self._status_ok, 10, "chromedriver")
        args = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-extensions", "--disable-sync",
                "--window-size=420,620", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {"args": args}}}}
        self.session = self.request("POST", "/session", caps)["value"]["sessionId"]

    def first_status(self, address):
        """Milliseconds from the navigation's start to the first status in the document, to the
        start of the frame that draws it, and to the state line's first paint."""
        self.request("POST", f"/session/{self.session}/url", {"url": "about:blank"})
        self.request("POST", f"/session/{self.session}/url", {"url": address})
        return self.run(FIRST_STATUS, asynchronous=True)


def bare_page(served):
    """The served page without its scripts, one that sets the page's two marks at the end of the
    body, padded to the same number of bytes."""
    page = re.sub(rb"<script[^>]*>.*?</script>\n?", b"", served, flags=re.S)
    mark = b"performance.mark('first-status'); requestAnimationFrame(() => performance.mark('first-status-frame'));"
    page = page.replace(b"</body>", b"<script>" + mark + b"</script>\n</body>")
    pad = len(served) - len(page) - len(b"<!--  -->")
    return page.replace(b"</body>", b"<!-- " + b"x" * max(pad, 0) + b" -->\n</body>") if pad > 0 else page


class BareServer:
    """GET / and POST / answer the bare page with `headers`, on a loopback port of its own."""

    def __init__(self, page, headers):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.answer()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def page_file_for(address, folder, name):
    """A page file as the program writes it, for the bare server's address."""
    path = os.path.join(folder, name + ".html")
    with open(path, "w") as f:
        f.write(f'<!doctype html>\n<html lang="zh-CN">\n<head>\n<meta charset="utf-8">\n'
                f'<meta name="referrer" content="no-referrer">\n<title>bare</title>\n</head>\n<body>\n'
                f'<form method="post" action="{address}"><input type="hidden" name="secret" value="x"></form>\n'
                f'<script>document.forms[0].submit();</script>\n</body>\n</html>\n')
    return "file://" + path


def main():
    work = tempfile.mkdtemp(prefix="qm-page-bench-")
    appdata = os.path.join(work, "appdata")
    data = os.path.join(appdata, "quillmarsh-mc")
    os.makedirs(data)
    opener = os.path.join(work, "browser.sh")  # the program's "browser": the bench opens the page itself
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(opener, 0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP")}
    env.update(APPDATA=appdata, BROWSER=opener)
    app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    lock, page_file = os.path.join(data, "instance.lock"), os.path.join(data, "page.html")
    browser = None
    try:
        wait_until(lambda: os.path.exists(page_file), 15, "the page file")
        with open(lock) as f:
            copy = json.load(f)
        request = urllib.request.Request(f"http://127.0.0.1:{copy['port']}/", data=f"secret={copy['secret']}".encode(),
                                         method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            served = answer.read()
            headers = [(k, v) for k, v in answer.getheaders() if k.lower() not in NOT_COPIED]
        bare = BareServer(bare_page(served), headers)
        plain = BareServer(bare_page(served), [])
        bare_address, plain_address = f"http://127.0.0.1:{bare.port}/", f"http://127.0.0.1:{plain.port}/"
        browser = Chromium(os.path.join(work, "profile"))
        ways = {
            "program, from its page file (first look inside)": "file://" + page_file,
            "program, its address reloaded (asks by calls)": copy["page"],
            "bare page, from a page file of its own": page_file_for(bare_address, work, "bare"),
            "bare page, its address": bare_address,
            "bare page without the headers, from a page file": page_file_for(plain_address, work, "plain"),
        }
        times = {name: [] for name in ways}
        for name, address in ways.items():  # once each before counting: the browser warms up
            browser.first_status(address)
        order = list(ways)
        shuffle = random.Random(runs).shuffle
        for _ in range(runs):
            shuffle(order)
            for name in order:
                times[name].append(browser.first_status(ways[name]))
    finally:
        if browser:
            browser.close()
        os.killpg(app.pid, 9)
        app.wait()
        shutil.rmtree(work, ignore_errors=True)

    names = list(ways)
    figures = [{name: [t[i] for t in times[name]] for name in names} for i in range(3)]
    del figures[2][names[1]]  # the reload paints its placeholder first: that paint is no status
    print(f"runs: {runs}; served page {len(served)} bytes, bare page {len(bare_page(served))} bytes")
    print(f"{'':50} {'in the document':>22} {'its frame begins':>22} {'state line painted':>22}")
    print(f"{'':50} {'median (min, max)':>22} {'median (min, max)':>22} {'median (min, max)':>22}")
    shown = lambda t: f"{statistics.median(t):6.1f} ({min(t):5.1f}, {max(t):5.1f})"
    for name in names:
        print(f"{name:50}" + "".join(f" {shown(f[name]) if name in f else '-':>22}" for f in figures))
    ratios = lambda a, b: "".join(f" {statistics.median(f[a]) / statistics.median(f[b]):22.2f}" if a in f else ""
                                  for f in figures)
    print(f"{'page file: program / bare page':50}" + ratios(names[0], names[2]))
    print(f"{'address:   program / bare page':50}" + ratios(names[1], names[3]))
    early = sum(1 for d, _, p in times[names[0]] if p < d)
    print(f"program's state line painted before its first status (its placeholder): {early} of {runs}")

if __name__ == "__main__":
    main()
