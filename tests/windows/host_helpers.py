#!/usr/bin/env python3
"""Starts programs on the Linux host for the Windows tests running under wine.

Wine runs a Linux program started by a Windows process, but hands it none of that process's
standard streams and no handle to it, so the tests' helpers (node with minecraft-protocol, frps)
are started here instead. One loopback connection per program: the test sends one JSON line
{"argv": [...], "cwd": "..."}; this answers "pid N" (or "error TEXT"), then relays the program's
standard output as "out N" lines each followed by N bytes, and "exit CODE" when it has ended
(128 + the signal when a signal ended it). When the test sends "stop" or closes the connection,
the program's standard input is closed and the program is killed; "exit" follows once it has
been reaped, then the connection closes.

    host_helpers.py PORT_FILE     listens on 127.0.0.1, writes its port into PORT_FILE
"""
import json
import os
import socket
import subprocess
import sys
import threading


def serve(conn):
    with conn:
        reader = conn.makefile("rb")
        request = json.loads(reader.readline() or b"{}")
        try:
            process = subprocess.Popen(request["argv"], cwd=request.get("cwd") or None,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        except (OSError, KeyError) as e:
            conn.sendall(b"error %s\n" % str(e).encode())
            return
        conn.sendall(b"pid %d\n" % process.pid)
        lock = threading.Lock()

        def relay():
            while True:
                data = os.read(process.stdout.fileno(), 65536)
                if not data:
                    break
                with lock:
                    try:
                        conn.sendall(b"out %d\n" % len(data) + data)
                    except OSError:
                        break
            code = process.wait()
            with lock:
                try:
                    conn.sendall(b"exit %d\n" % (code if code >= 0 else 128 - code))
                except OSError:
                    pass

        relaying = threading.Thread(target=relay, daemon=True)
        relaying.start()
        while True:  # nothing but "stop" is asked after the start
            line = reader.readline()
            if not line or line.strip() == b"stop":
                break
        try:
            process.stdin.close()
        except OSError:
            pass
        process.kill()
        process.wait()
        relaying.join(timeout=5)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
