#!/usr/bin/env python3
"""The publisher's web host as the update tests need it: HTTPS with a test
certificate authority, serving the files of one folder, plus a few paths that
misbehave on purpose. Prints "listening on PORT" to stderr once it accepts.

usage: update_server.py DIR CERT KEY
  /NAME            the file DIR/NAME (404 when missing)
  /slow            answers nothing for ten minutes
  /huge            200 with 200 KiB of JSON-looking bytes
  /away            302 to another host
  /home/NAME       302 to /NAME on this server
"""
import http.server
import ssl
import sys
import time
from pathlib import Path

root = Path(sys.argv[1])


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/slow":
            time.sleep(600)
            self.send(200, b"{}")
        elif path == "/huge":
            self.send(200, b"[" + b"1," * 100_000 + b"1]")
        elif path == "/away":
            self.send(302, headers=[("Location", "https://elsewhere.invalid/quelvar-version.json")])
        elif path.startswith("/home/"):
            port = self.server.server_address[1]
            self.send(302, headers=[("Location", f"https://localhost:{port}/{path[6:]}")])
        else:
            file = root / path.lstrip("/")
            if path.count("/") == 1 and file.is_file():
                self.send(200, file.read_bytes(), [("Content-Type", "application/json")])
            else:
                self.send(404, b"not here")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"listening on {server.server_address[1]}", file=sys.stderr, flush=True)
server.serve_forever()
