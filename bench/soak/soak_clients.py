#!/usr/bin/env python3
"""Keep-alive HTTP clients for the soak (soak.sh): each of --clients
connections sends one request of a mix of endpoints, reads the answer,
pauses 20-80 ms and goes on, until --seconds pass. Reconnects when the
server closes. Prints the count of answers by status at the end."""
import argparse
import asyncio
import collections
import random
import time

PATHS = [
    "/health",
    "/ready",
    "/v1/vantages",
    "/v1/vantages/r1/peers",
    "/metrics",
]


def random_path(rnd):
    r = rnd.random()
    if r < 0.35:
        return rnd.choice(PATHS)
    v = rnd.choice(["r1", "r2", "r3", "r4"])
    if r < 0.7:
        return "/v1/vantages/%s/lpm?ip=%d.%d.%d.1" % (
            v, rnd.randint(1, 223), rnd.randint(0, 255), rnd.randint(0, 255))
    if r < 0.85:
        return "/v1/vantages/%s/routes?prefix=%d.0.0.0/8&limit=200" % (v, rnd.randint(1, 223))
    return "/v1/prefix/%d.%d.0.0/16" % (rnd.randint(1, 223), rnd.randint(0, 255))


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    return status, headers.get("connection", "").lower() == "close"


async def client(port, end, counts, seed):
    rnd = random.Random(seed)
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connect_error"] += 1
            await asyncio.sleep(1)
            continue
        try:
            while time.monotonic() < end:
                path = random_path(rnd)
                writer.write(("GET %s HTTP/1.1\r\nHost: soak\r\n\r\n" % path).encode())
                await writer.drain()
                status, close = await asyncio.wait_for(read_answer(reader), 30)
                counts[status] += 1
                if close:
                    break
                await asyncio.sleep(rnd.uniform(0.02, 0.08))
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError,
                asyncio.LimitOverrunError, ValueError):
            counts["error"] += 1
            await asyncio.sleep(0.5)
        finally:
            writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=3600)
    a = ap.parse_args()
    end = time.monotonic() + a.seconds
    counts = collections.Counter()
    await asyncio.gather(*(client(a.port, end, counts, i) for i in range(a.clients)))
    print(dict(counts))


asyncio.run(main())
