#!/usr/bin/env python3
"""Sends a paced burst of new UDP flows to one destination: one datagram per source port.

    flow_burst.py DESTINATION PORT --rate R --count N [--first-port P] [--workers W]

Every datagram goes from a different source port (P, P+1, ...) to DESTINATION:PORT, so that a
router forwarding them creates one connection-tracking entry, and one NEW event, per datagram.
The datagrams leave through a raw socket, so that no socket per flow has to be opened and the
pace holds at tens of thousands of flows per second. The pace is kept against the clock: the
datagrams due by now are sent, then the sender sleeps for a fraction of a millisecond. One
Python process sends some 45000 datagrams per second at most: W worker processes (default:
one per 25000/s) share the ports and the rate, each sending every W-th port.
Prints "sent N in S s (R/s)" at the end. Needs root (the raw socket).
"""

import argparse
import math
import os
import socket
import struct
import sys
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("destination")
    parser.add_argument("port", type=int)
    parser.add_argument("--rate", type=float, required=True, help="new flows per second")
    parser.add_argument("--count", type=int, required=True, help="flows in all")
    parser.add_argument("--first-port", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=0, help="sending processes")
    args = parser.parse_args()
    if args.first_port + args.count - 1 > 65535:
        parser.error("--first-port + --count goes beyond port 65535")

    workers = args.workers or max(1, math.ceil(args.rate / 25000))
    payload = b"vornel-flow-burst"
    # A UDP header and data for each source port; a UDP checksum of 0 means none over IPv4.
    datagrams = [struct.pack("!HHHH", source, args.port, 8 + len(payload), 0) + payload
                 for source in range(args.first_port, args.first_port + args.count)]
    start = time.monotonic() + 0.05  # every worker is up by then
    children = []
    for worker in range(workers):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = send(args.destination, datagrams[worker::workers], args.rate / workers,
                            start)
            finally:
                os._exit(code)
        children.append(pid)
    failed = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        failed += os.waitstatus_to_exitcode(status) != 0
    elapsed = time.monotonic() - start
    if failed:
        print(f"{failed} of {workers} senders failed", file=sys.stderr)
        return 1
    print(f"sent {len(datagrams)} in {elapsed:.3f} s ({len(datagrams) / elapsed:.0f}/s)",
          flush=True)
    return 0


def send(destination: str, datagrams: list, rate: float, start: float) -> int:
    """Sends the datagrams to destination, rate per second from start on."""
    # The kernel writes the IP header in front of what is handed over.
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    target = (destination, 0)
    while time.monotonic() < start:
        time.sleep(0.001)
    sent = 0
    while sent < len(datagrams):
        due = min(len(datagrams), int((time.monotonic() - start) * rate) + 1)
        while sent < due:
            try:
                sock.sendto(datagrams[sent], target)
            except (BlockingIOError, InterruptedError):
                break  # the next round sends it
            sent += 1
        if sent < len(datagrams):
            time.sleep(0.0002)
    return 0


if __name__ == "__main__":
    sys.exit(main())
