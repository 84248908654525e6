#!/usr/bin/env python3
"""How long the server holds each video frame: FFmpeg's RTP into the pump against the same
frame's SRTP out to the browser, both seen on the loopback interface.

Usage: wiretap.py SECONDS PUMP_PORT  (needs CAP_NET_RAW; prints one JSON object)

SRTP leaves the RTP header readable. The pump keeps FFmpeg's timestamps and only shifts them
by a constant, so a frame going in with timestamp t goes out with t + C; C is the shift that
pairs the most frames. Each frame is timed by the first packet carrying its timestamp.
"""
import collections
import json
import socket
import struct
import sys
import time


def capture(seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind(("lo", 0))
    s.settimeout(0.2)
    flows = collections.defaultdict(dict)  # (sport, dport, pt) -> {rtp ts: first seen}
    end = time.time() + seconds
    while time.time() < end:
        try:
            pkt = s.recv(2048)
        except socket.timeout:
            continue
        t = time.time()
        kind = struct.unpack("!H", pkt[12:14])[0]
        ip = pkt[14:]
        if kind == 0x0800 and len(ip) > 20 and ip[9] == 17:
            udp = ip[(ip[0] & 15) * 4:]
        elif kind == 0x86DD and len(ip) > 40 and ip[6] == 17:
            udp = ip[40:]
        else:
            continue
        rtp = udp[8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2 or not 96 <= rtp[1] & 0x7F <= 127:
            continue
        sport, dport = struct.unpack("!HH", udp[:4])
        ts = struct.unpack("!I", rtp[4:8])[0]
        flows[(sport, dport, rtp[1] & 0x7F)].setdefault(ts, t)
    s.close()
    return flows


def pair(into, out):
    """The most frequent timestamp shift between frames seen within 10 s of each other."""
    shifts = collections.Counter()
    outs = sorted(out.items(), key=lambda x: x[1])
    for ts_in, t_in in into.items():
        for ts_out, t_out in outs:
            if t_out < t_in - 0.1:
                continue
            if t_out > t_in + 10:
                break
            shifts[(ts_out - ts_in) & 0xFFFFFFFF] += 1
    if not shifts:
        return None, 0
    shift, n = shifts.most_common(1)[0]
    return shift, n


def pct(v, p):
    return v[min(len(v) - 1, round(p * (len(v) - 1)))] if v else None


def main():
    seconds, pump_port = float(sys.argv[1]), int(sys.argv[2])
    flows = capture(seconds)
    into = next((f for k, f in flows.items() if k[1] == pump_port), None)
    if not into:
        print(json.dumps({"error": "no RTP into the pump seen"}))
        return
    best = (None, 0, None)
    for k, f in flows.items():
        if k[1] == pump_port or len(f) < 20:
            continue
        shift, n = pair(into, f)
        if n > best[1]:
            best = (shift, n, f)
    shift, n, out = best
    if not out:
        print(json.dumps({"error": "no video from the server to the browser seen", "framesIn": len(into)}))
        return
    held = sorted((out[(ts + shift) & 0xFFFFFFFF] - t) * 1000 for ts, t in into.items() if (ts + shift) & 0xFFFFFFFF in out)
    print(json.dumps({
        "framesIn": len(into), "framesOut": len(out), "paired": len(held),
        "median": pct(held, 0.5), "p90": pct(held, 0.9), "p99": pct(held, 0.99), "max": held[-1] if held else None,
    }))


if __name__ == "__main__":
    main()
