#!/usr/bin/env python3
"""Both ends of a long-lived, mostly idle TCP connection, such as a camera's cloud channel.

  trickle-peer.py serve PORT        accepts connections; sends each a byte every second and
                                    prints "echo N" for every byte that comes back (N counts
                                    all of them)
  trickle-peer.py hold ADDRESS PORT connects, prints "connected", and sends back every byte it
                                    gets; prints "closed: REASON" and exits 1 when the
                                    connection fails
  trickle-peer.py probe ADDRESS PORT  a new connection: exits 0 when it opens within 2 s, else 1
"""
import socket
import sys
import threading
import time

echoes = 0
lock = threading.Lock()


def say(text):
    print(text, flush=True)


def feed(conn):
    conn.settimeout(1.0)
    global echoes
    try:
        while True:
            conn.sendall(b"x")
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                try:
                    data = conn.recv(16)
                except socket.timeout:
                    break
                if not data:
                    return
                with lock:
                    echoes += len(data)
                    say(f"echo {echoes}")
    except OSError:
        return
    finally:
        conn.close()


def serve(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(8)
    say("listening")
    while True:
        conn, _ = server.accept()
        threading.Thread(target=feed, args=(conn,), daemon=True).start()


def hold(address, port):
    conn = socket.create_connection((address, port), timeout=3)
    say("connected")
    # Longer than the peer's pause: a stalled connection shows as a time-out.
    conn.settimeout(30)
    try:
        while True:
            data = conn.recv(16)
            if not data:
                say("closed: by the peer")
                return 1
            conn.sendall(data)
    except OSError as error:
        say(f"closed: {error}")
        return 1


def probe(address, port):
    try:
        socket.create_connection((address, port), timeout=2).close()
    except OSError as error:
        say(f"refused: {error}")
        return 1
    say("opened")
    return 0


def main():
    mode = sys.argv[1]
    if mode == "serve":
        serve(int(sys.argv[2]))
        return 0
    if mode == "hold":
        return hold(sys.argv[2], int(sys.argv[3]))
    return probe(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    sys.exit(main())
