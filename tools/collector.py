#!/usr/bin/env python3
"""Stand-in for the cloud API that Vornel uploads its reports to.

Serves HTTPS (TLS 1.2 or later) with a server certificate and demands a client certificate
signed by the given CA. A POST to /v1/uploaddevices or /v1/uploadstats is stored as
<dir>/<n>-<name>.json and answered 200; other paths get 404, other methods 405. Every request
that gets through the handshake is also logged in <dir>/requests.log as one line
"METHOD PATH CONTENT-TYPE USER-AGENT".

Modes for testing the client:
  normal    as above
  redirect  answers every request with 301 to another path
  silent    accepts TCP connections and never says anything (no TLS at all)

Prints "listening on ADDRESS:PORT" once the socket is bound.
"""

import argparse
import http.server
import os
import socket
import ssl
import sys
import threading

UPLOAD_PATHS = {"/v1/uploaddevices": "uploaddevices", "/v1/uploadstats": "uploadstats"}


def make_handler(directory, mode):
    counter = {"n": 0}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_request_line(self):
            with lock:
                with open(os.path.join(directory, "requests.log"), "a") as log:
                    log.write(f"{self.command} {self.path} "
                              f"{self.headers.get('Content-Type', '-')} "
                              f"{self.headers.get('User-Agent', '-')}\n")

        def answer(self, status, body=b"", headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0"))
            return self.rfile.read(length) if length > 0 else b""

        def do_POST(self):
            self.log_request_line()
            body = self.read_body()
            if mode == "redirect":
                self.answer(301, headers={"Location": "/v1/elsewhere"})
                return
            name = UPLOAD_PATHS.get(self.path)
            if name is None:
                self.answer(404)
                return
            with lock:
                counter["n"] += 1
                number = counter["n"]
            with open(os.path.join(directory, f"{number}-{name}.json"), "wb") as out:
                out.write(body)
            self.answer(200, b'{"status":"ok"}')

        def not_allowed(self):
            self.log_request_line()
            if mode == "redirect":
                self.answer(301, headers={"Location": "/v1/elsewhere"})
                return
            self.answer(405 if self.path in UPLOAD_PATHS else 404)

        do_GET = do_PUT = do_DELETE = do_PATCH = not_allowed

        def do_HEAD(self):
            self.log_request_line()
            self.send_response(405)
            self.end_headers()

        def log_message(self, format, *args):
            sys.stderr.write("collector: " + (format % args) + "\n")

    return Handler


def serve_silent(address, port):
    """Accepts connections and holds them open without a word."""
    listener = socket.create_server((address, port))
    print(f"listening on {address}:{port}", flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="where the received bodies are stored")
    parser.add_argument("--listen", default="0.0.0.0", help="address to listen on")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--ca", help="CA that client certificates must be signed by (PEM)")
    parser.add_argument("--mode", choices=["normal", "redirect", "silent"], default="normal")
    args = parser.parse_args()

    os.makedirs(args.directory, exist_ok=True)
    if args.mode == "silent":
        serve_silent(args.listen, args.port)
        return
    if not (args.cert and args.key and args.ca):
        parser.error("--cert, --key and --ca are needed unless --mode silent")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    server = http.server.ThreadingHTTPServer(
        (args.listen, args.port), make_handler(args.directory, args.mode))
    server.daemon_threads = True
    # The handshake runs when a connection is accepted; one that fails (say, a client
    # certificate from another CA) is dropped and the server goes on.
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on {args.listen}:{args.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
