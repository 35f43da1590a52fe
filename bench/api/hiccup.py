#!/usr/bin/env python3
"""Stall meter: on every CPU, a process pinned to it sleeps 1 ms at a time
for the given seconds; prints how many wake-ups came more than 20 ms late
(all CPUs together) and the longest delay, in ms.

On a shared virtual machine the host can stop a guest's CPU for tens of
milliseconds, and other busy processes delay a woken one too. A server
thread on a stopped CPU holds its connections' requests meanwhile, and wrk
corrects its latency histogram for coordinated omission, so one such stall
with 64 connections in flight fills about 1 % of a short run's samples with
long latencies and decides its p99. Printing this beside each run tells a
server's tail from the machine's. One sleeper per CPU, because a stall may
stop one CPU while the other runs on.
"""
import os
import sys
import time


def measure(seconds, out):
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
    os.write(out, f"{late} {longest:.0f}\n".encode())


seconds = float(sys.argv[1])
read_end, write_end = os.pipe()
children = []
for cpu in sorted(os.sched_getaffinity(0)):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, {cpu})
        measure(seconds, write_end)
        os._exit(0)
    children.append(pid)
os.close(write_end)
for pid in children:
    os.waitpid(pid, 0)
late, longest = 0, 0
for line in os.fdopen(read_end).read().split("\n"):
    if line:
        n, ms = line.split()
        late += int(n)
        longest = max(longest, int(ms))
print(f"{late} {longest}")
