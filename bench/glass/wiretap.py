#!/usr/bin/env python3
"""How long the server holds each video frame: FFmpeg's RTP into the pump against the same
frame's SRTP out to the browser, both seen on the loopback interface.

Usage: wiretap.py SECONDS PUMP_PORT SERVER_PORTS  (SERVER_PORTS: the server's UDP ports,
comma-separated, as other streams may share the interface; needs CAP_NET_RAW; prints one JSON
object)

SRTP leaves the RTP header readable. The pump keeps FFmpeg's timestamps and only shifts them
by a constant, so a frame going in with timestamp t goes out with t + C. Timestamps step in
whole frame intervals, so a shift by a few frames pairs nearly as many timestamps as the
right one; what tells them apart is the frame's last packet: larger going out by the same few
bytes (header extensions, the SRTP tag) as every packet, while its size varies from frame to
frame. C is the shift under which the most frames agree so. Each frame is timed by the first packet carrying its timestamp.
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
    flows = collections.defaultdict(dict)  # (sport, dport, pt) -> {rtp ts: [first seen, sizes]}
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
        flows[(sport, dport, rtp[1] & 0x7F)].setdefault(ts, [t, []])[1].append(len(rtp))
    s.close()
    return flows


def pair(into, out):
    """(shift, growth of the last packet, frames agreeing) for the best shift between two flows."""
    shifts = collections.Counter()
    outs = sorted(out.items(), key=lambda x: x[1][0])
    for ts_in, (t_in, _) in into.items():
        for ts_out, (t_out, _) in outs:
            if t_out < t_in - 0.1:
                continue
            if t_out > t_in + 10:
                break
            shifts[(ts_out - ts_in) & 0xFFFFFFFF] += 1
    best = (None, 0, 0)
    for shift, _ in shifts.most_common(30):
        growth = collections.Counter()
        for ts, (_, sizes) in into.items():
            o = out.get((ts + shift) & 0xFFFFFFFF)
            if o:
                growth[o[1][-1] - sizes[-1]] += 1
        grow, agree = growth.most_common(1)[0] if growth else (0, 0)
        if agree > best[2]:
            best = (shift, grow, agree)
    return best


def pct(v, p):
    return v[min(len(v) - 1, round(p * (len(v) - 1)))] if v else None


def main():
    seconds, pump_port = float(sys.argv[1]), int(sys.argv[2])
    server_ports = {int(p) for p in sys.argv[3].split(",") if p}
    flows = capture(seconds)
    into = next((f for k, f in flows.items() if k[1] == pump_port), None)
    if not into:
        print(json.dumps({"error": "no RTP into the pump seen"}))
        return
    best = (None, 0, 0, None)
    for k, f in flows.items():
        if k[0] not in server_ports or k[1] == pump_port or len(f) < 20:
            continue
        shift, grow, n = pair(into, f)
        if n > best[2]:
            best = (shift, grow, n, f)
    shift, grow, n, out = best
    if not out:
        print(json.dumps({"error": "no video from the server to the browser seen", "framesIn": len(into)}))
        return
    # Only the frames whose last packet agrees: the others may be paired wrongly.
    held = []
    for ts, (t, sizes) in into.items():
        o = out.get((ts + shift) & 0xFFFFFFFF)
        if o and o[1][-1] - sizes[-1] == grow:
            held.append((o[0] - t) * 1000)
    held.sort()
    print(json.dumps({
        "framesIn": len(into), "framesOut": len(out), "paired": len(held),
        "median": pct(held, 0.5), "p90": pct(held, 0.9), "p99": pct(held, 0.99), "max": held[-1] if held else None,
    }))


if __name__ == "__main__":
    main()
