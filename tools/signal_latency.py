#!/usr/bin/env python3
"""Measures how long the daemon's event loop takes to react: SIGUSR1, timed until its log line.

    signal_latency.py PID LOG --count N --interval S [--timeout T]

Sends SIGUSR1 to PID N times, S seconds apart, and times each one from the kill() until the
daemon's log (its standard error in LOG, written unbuffered) holds one more "Processing signal
event SIGUSR1" line; the loop logs that line as soon as it takes the signal from its signalfd,
so the time is how long the loop took to come round to it, plus the log write. The log is
polled every 0.2 ms. Prints one line:
    samples N median-ms M p90-ms P max-ms X missed K
where missed counts signals without a line within T seconds (default 5). Exit status 1 when
the daemon ended.
"""

import argparse
import os
import signal
import statistics
import sys
import time

LINE = b"Processing signal event SIGUSR1"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pid", type=int)
    parser.add_argument("log")
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--interval", type=float, default=0.2)
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()

    fd = os.open(args.log, os.O_RDONLY)
    offset = os.fstat(fd).st_size
    tail = b""  # the end of what was read, in case a line arrives in two writes
    latencies = []
    missed = 0
    next_probe = time.monotonic()
    for _ in range(args.count):
        pause = next_probe - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        next_probe += args.interval
        try:
            os.kill(args.pid, signal.SIGUSR1)
        except ProcessLookupError:
            print("the daemon ended", file=sys.stderr)
            return 1
        sent = time.monotonic()
        seen = False
        while time.monotonic() - sent < args.timeout:
            chunk = os.pread(fd, 1 << 20, offset)
            if chunk:
                offset += len(chunk)
                text = tail + chunk
                if LINE in text:
                    latencies.append(time.monotonic() - sent)
                    tail = text[text.rindex(LINE) + len(LINE):][-len(LINE):]
                    seen = True
                    break
                tail = text[-len(LINE):]
                continue
            time.sleep(0.0002)
        if not seen:
            missed += 1
            # A late line must not count for the next signal.
            next_probe = max(next_probe, time.monotonic() + args.interval)

    if not latencies:
        print(f"samples 0 median-ms - p90-ms - max-ms - missed {missed}")
        return 0
    ms = sorted(1000 * value for value in latencies)
    p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
    print(f"samples {len(ms)} median-ms {statistics.median(ms):.2f} p90-ms {p90:.2f} "
          f"max-ms {ms[-1]:.2f} missed {missed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
