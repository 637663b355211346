"""What the loopback servers of the cloud tests share: a threaded HTTP server on
127.0.0.1 with an optional TLS certificate, its port announced through a file, and a
lifetime after which it exits by itself should its test be unable to stop it."""

import http.server
import os
import socketserver
import ssl
import threading


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive, no log lines on standard error."""

    protocol_version = "HTTP/1.1"
    # Headers and body leave in two writes; with Nagle's algorithm the second waits for
    # the client's delayed acknowledgement of the first, some 40 ms per reply.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 32


def serve(handler, folder, cert=None, key=None, lifetime=300, **attributes):
    server = Server(("127.0.0.1", 0), handler)
    server.folder = folder
    for name, value in attributes.items():
        setattr(server, name, value)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake happens in each connection's own thread, not one at a time in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    server.serve_forever()
