#!/usr/bin/env python3
"""Stall meter: sleeps 1 ms at a time for the given seconds and prints
how many wake-ups came more than 20 ms late and the longest delay, in ms.

On a shared virtual machine the host can stop the guest's CPUs for tens of
milliseconds, and other busy processes delay a woken one too. wrk corrects its latency histogram for coordinated omission, so
one such stall with 64 connections in flight fills about 1 % of a short run's
samples with long latencies and decides its p99. Printing this beside each
run tells a server's tail from the host's.
"""
import sys
import time

seconds = float(sys.argv[1])
end = time.monotonic() + seconds
last = time.monotonic()
late = 0
longest = 0.0
while last < end:
    time.sleep(0.001)
    now = time.monotonic()
    gap = (now - last) * 1000
    last = now
    longest = max(longest, gap)
    if gap > 20:
        late += 1
print(f"{late} {longest:.0f}")
