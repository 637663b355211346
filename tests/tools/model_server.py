#!/usr/bin/env python3
"""A loopback HTTPS server of model files for the local engine's download tests.

    model_server.py ROOT CERT KEY PORTFILE LOGFILE MODE

Serves the files in ROOT on 127.0.0.1 at a free port, which it writes to
PORTFILE once it listens; every request's path and Range header are appended
to LOGFILE. MODE says how it answers a request for a file:

  ok          the file, honouring "Range: bytes=N-"
  corrupt     the file with one byte changed
  truncate    the file's length announced, half of it sent, the connection closed
  stall       the length announced, half of it sent, then nothing for a minute
  redirect    a redirect to the same path on 127.0.0.2, another host
  refuse      HTTP 403
"""
import http.server
import os
import ssl
import sys
import time

root, cert, key, port_file, log_file, mode = sys.argv[1:7]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))
        path = os.path.join(root, os.path.basename(self.path))
        if mode == "refuse" or not os.path.isfile(path):
            self.send_response(403 if mode == "refuse" else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "https://127.0.0.2:%d%s" % (self.server.server_port, self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        if mode == "corrupt":
            data = data[:10] + bytes([data[10] ^ 1]) + data[11:]
        start = 0
        requested = self.headers.get("Range", "")
        if mode == "ok" and requested.startswith("bytes=") and requested.endswith("-"):
            start = int(requested[6:-1])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode in ("truncate", "stall"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "stall":
                time.sleep(60)
            self.close_connection = True
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# A client that gives up mid-transfer is part of the tests, not an error to print.
server.handle_error = lambda request, address: None
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
