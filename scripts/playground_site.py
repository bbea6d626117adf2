#!/usr/bin/env python3
"""The operator's web service for the playground: serves the tunnel client archive from a
folder and records every report. Usage: playground_site.py PORT FOLDER REPORT_LOG"""
import http.server
import json
import sys
import time

port, folder, report_log = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Site(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(report_log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"time": time.strftime("%H:%M:%S"), "path": self.path,
                                  "token": self.headers.get("X-Frp-Token"),
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Site).serve_forever()
