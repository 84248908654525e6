"""Floods the PC from several addresses of the test LAN while a real device asks GET /api/status
over and over; prints that device's p50/p99 and failures during each flood. Every flood is
bounded in connections, requests and seconds."""
import argparse
import asyncio
import os
import statistics
import time

REAL = "10.77.0.2"
ATTACKERS = [f"10.77.0.{i}" for i in range(3, 13)]


async def status_once(host, port):
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port, local_addr=(REAL, 0)), 5)
        w.write(f"GET /api/status HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        await w.drain()
        line = await asyncio.wait_for(r.readline(), 5)
        await asyncio.wait_for(r.read(), 5)
        w.close()
        return (time.monotonic() - start) * 1000, line.startswith(b"HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError):
        return (time.monotonic() - start) * 1000, False


async def real_client(host, port, stop):
    times, failed = [], 0
    while not stop.is_set():
        ms, ok = await status_once(host, port)
        if ok:
            times.append(ms)
        else:
            failed += 1
        await asyncio.sleep(0.05)
    return times, failed


async def hold(host, port, src, conns, stop, trickle):
    """Opens connections from `src` and keeps them; with `trickle`, sends a header byte now and
    then so each looks like a slow request instead of an idle one."""
    held = []
    for _ in range(conns):
        if stop.is_set():
            break
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(host, port, local_addr=(src, 0)), 2)
            held.append(w)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.05)
    while not stop.is_set():
        if trickle:
            for w in held:
                try:
                    w.write(b"X")
                except OSError:
                    pass
        await asyncio.sleep(1)
    for w in held:
        w.close()
    return len(held)


async def request_loop(host, port, src, stop, make):
    n = 0
    while not stop.is_set():
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(host, port, local_addr=(src, 0)), 2)
            w.write(make(host, port))
            await w.drain()
            await asyncio.wait_for(r.read(), 10)
            w.close()
            n += 1
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.05)
    return n


def login(host, port):
    body = b'{"username":"nobody-here","password":"guess-guess-guess"}'
    return (f"POST /api/login HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
            f"X-Hearthplay: 1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def long_path(host, port):
    return f"GET /api/{'x' * 60000} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode()


async def flood(name, host, port, seconds, attack):
    stop = asyncio.Event()
    real = asyncio.create_task(real_client(host, port, stop))
    tasks = [asyncio.create_task(a(stop)) for a in attack]
    await asyncio.sleep(seconds)
    stop.set()
    times, failed = await real
    done = await asyncio.gather(*tasks)
    if times:
        times.sort()
        p50 = statistics.median(times)
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"{name:<14} p50 {p50:8.1f} ms   p99 {p99:8.1f} ms   answered {len(times):5d}   failed {failed:4d}"
              f"   flood: {sum(done)}")
    else:
        print(f"{name:<14} no answer at all ({failed} failed)   flood: {sum(done)}")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--log")
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    port = int(port)
    s = a.seconds
    await flood("quiet", host, port, s, [])
    await flood("connections", host, port, s,
                [lambda st, ip=ip: hold(host, port, ip, 1500, st, False) for ip in ATTACKERS])
    await asyncio.sleep(2)
    await flood("slow headers", host, port, s,
                [lambda st, ip=ip: hold(host, port, ip, 200, st, True) for ip in ATTACKERS])
    await asyncio.sleep(2)
    await flood("sign-ins", host, port, s,
                [lambda st, ip=ip: request_loop(host, port, ip, st, login) for ip in ATTACKERS for _ in range(4)])
    before = os.path.getsize(a.log) if a.log and os.path.exists(a.log) else 0
    await flood("log (60 KB paths)", host, port, s,
                [lambda st, ip=ip: request_loop(host, port, ip, st, long_path) for ip in ATTACKERS])
    if a.log and os.path.exists(a.log):
        print(f"log grew by {(os.path.getsize(a.log) - before) / 1024:.0f} KiB during the log flood")


asyncio.run(main())
