#!/usr/bin/env python3
"""Starts an installed quillmarsh-mc through WebKitWebDriver (needs a display) and checks that
its window shows the control page: the title, the first status rendered, the main button. Saves
a screenshot of the window.

Usage: python3 tests/shells/window/installed_window_check.py PROGRAM SCREENSHOT.png
"""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

program, screenshot = sys.argv[1], sys.argv[2]


# The driver's port stays bound here (SO_REUSEADDR, never listening) while the driver runs: the
# driver listens beside it, and no other program is handed the port in between.
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("127.0.0.1", 0))
port = held.getsockname()[1]
base = f"http://127.0.0.1:{port}"
# Every wait scaled as the other tests' are (scripts/test.sh raises it on small machines).
scale = float(os.environ.get("QM_TEST_TIME_SCALE", "1"))


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60 * scale) as answer:
        return json.load(answer)["value"]


def fail(why):
    print(f"installed window check: {why}", file=sys.stderr)
    sys.exit(1)


with tempfile.TemporaryDirectory() as appdata:
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=dict(os.environ, APPDATA=appdata))
    try:
        deadline = time.monotonic() + 10 * scale
        while True:
            try:
                call("GET", "/status")
                break
            except OSError:
                if time.monotonic() > deadline:
                    fail("WebKitWebDriver did not start")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
        session = call("POST", "/session", caps)["sessionId"]
        s = f"/session/{session}"

        def text(css):
            element = call("POST", s + "/element", {"using": "css selector", "value": css})
            return call("GET", s + f"/element/{next(iter(element.values()))}/text")

        deadline = time.monotonic() + 15 * scale
        while text("#state") != "未开服":
            if time.monotonic() > deadline:
                fail(f"the page never rendered its first status (state: {text('#state')!r})")
            time.sleep(0.1)
        title = call("GET", s + "/title")
        if title != "quillmarsh 我的世界 · 一键开服":
            fail(f"the window shows {title!r}")
        if text("#main-btn") != "▶ 一键开服":
            fail("no main button")
        time.sleep(0.4)  # the light's colour change
        # The picture is for people to look at; the checks above are what must hold. On a starved
        # machine WebKit's snapshot once outlasted its minute: that is said, not failed.
        try:
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(call("GET", s + "/screenshot")))
            picture = f"picture: {screenshot}"
        except OSError as e:
            picture = f"no picture, the window's snapshot failed: {e}"
        try:
            call("DELETE", s)
        except OSError:
            pass
        print(f"installed window check: {program} shows its page ({picture})")
    finally:
        driver.kill()
        driver.wait()
