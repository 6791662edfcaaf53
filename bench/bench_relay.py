#!/usr/bin/python3
"""The relay on namespaced test hosts: latency, loss and CPU, as ratios and
differences against baselines measured in the same run.

Hosts on the test bridge: two simulated trackers, a display PC for each
(the controller that records at 2000 Hz, both eyes), a relay host for each
and a subscriber host that runs a latency probe and the recorder of both
relays.  It prints

- latency: a raw UDP datagram from tracker host 1 to the subscriber host
  (one way, the hosts share the machine's monotonic clock) against the
  relay's path, tracker -> subscriber, estimated per sample as the raw
  one-way time to the display PC plus the time from the display PC's
  receipt of the sample to the subscriber's: p50 and p99 of both, and the
  difference of the p99s (target: at most 100 us);
- loss: what the recorder got of both trackers against what they sent
  (target: all of it, no gaps);
- CPU: the relay's processor time per second of streaming at 2000 Hz
  (target: under 20 ms/s), against that of the display PC's kestrix stream
  reading the same stream.

Run from the top of the tree:
    scripts/netns-run.sh --fresh /usr/bin/python3 bench/bench_relay.py [BUILD] [SECONDS]
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
if os.environ.get("KX_TESTNET") != "1":
    sys.exit("bench_relay: run it inside the private test network (scripts/netns-run.sh --fresh)")
kx = os.path.join(build, "tools", "kestrix")
env = dict(os.environ, PYTHONPATH=os.path.join(top, "python"),
           KESTRIX_LIBRARY=os.path.join(build, "libkestrix.so"))
out = tempfile.mkdtemp(prefix="kx-bench-relay.")
hosts, procs = [], []


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def host(octet):
    name = "kxb%d" % octet
    veth = "kxb%dx%d" % (os.getpid() % 10000, octet)
    sh(f"ip netns add {name}")
    sh(f"ip link add {veth} type veth peer name eth0 netns {name}")
    sh(f"ip link set {veth} master kxbr0 up")
    sh(f"ip -n {name} addr add 10.231.0.{octet}/24 dev eth0")
    sh(f"ip -n {name} link set eth0 up; ip -n {name} link set lo up")
    os.makedirs(f"/etc/netns/{name}", exist_ok=True)
    with open(f"/etc/netns/{name}/hosts", "w") as f:
        f.write(f"127.0.0.1\tlocalhost\n10.231.0.{octet}\t{name}\n")
    hosts.append(name)


def on(octet, *cmd, log=None, stdin=None):
    name = "kxb%d" % octet
    p = subprocess.Popen(["ip", "netns", "exec", name, "unshare", "--uts", "sh", "-c",
                          'hostname "$0"; exec "$@"', name, *cmd], env=env,
                         stdout=open(os.path.join(out, log), "w") if log else subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.PIPE if stdin else None,
                         text=True)
    if stdin:
        p.stdin.write(stdin)
        p.stdin.close()
    procs.append(p)
    return p


def wait_log(log, pattern, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(os.path.join(out, log)) as f:
                if re.search(pattern, f.read()):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"bench_relay: waited {timeout} s for {pattern!r} in {log}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        v = f.read().rsplit(")", 1)[1].split()
    return (int(v[11]) + int(v[12])) / os.sysconf("SC_CLK_TCK")


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]


# The display PC's probe: records the stream at 2000 Hz and notes when each
# sample arrived on the monotonic clock.
DISPLAY = r"""
import sys, time, json, kestrix
from kestrix import library as L
t = kestrix.connect(sys.argv[1])
t.command("sample_rate = 2000")
t.command("binocular_enabled = YES")
arr = []
with t.recording():
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        if L.kestrix_wait_for_queued_data(100) > 0:
            now = time.monotonic_ns()
            s = t.samples()
            arr += [(int(x), now) for x in s["time"]]
t.close()
json.dump(arr, open(sys.argv[3], "w"))
"""
# The subscriber's probe.
SUBSCRIBER = r"""
import sys, time, json, kestrix.relay as r
arr = []
end = None
for b in r.subscribe(sys.argv[1], topics=["samples"], timeout=5):
    now = int(b.received_usec * 1000)  # taken as the message came off the socket
    arr += [(int(x), now) for x in b.records["time_ms"]]
    if end is None:
        end = time.monotonic() + float(sys.argv[2])
    if time.monotonic() > end:
        break
json.dump(arr, open(sys.argv[3], "w"))
"""
# Raw datagrams with the sender's monotonic time in them.
UDP_RX = r"""
import socket, sys, time, json, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 7000)); s.settimeout(5)
lat = []
try:
    while True:
        d = s.recv(64); now = time.monotonic_ns()
        if d == b"end": break
        lat.append(now - struct.unpack("<q", d[:8])[0])
except socket.timeout:
    pass
json.dump(lat, open(sys.argv[2], "w"))
"""
UDP_TX = r"""
import socket, sys, time, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[2])):
    s.sendto(struct.pack("<q", time.monotonic_ns()) + bytes(100), (sys.argv[1], 7000))
    time.sleep(0.0005)
s.sendto(b"end", (sys.argv[1], 7000))
"""


def by_sample(arr):
    """(time_ms, k-th sample of that ms) -> arrival ns."""
    d, last, k = {}, None, 0
    for tm, ns in arr:
        k = k + 1 if tm == last else 0
        last = tm
        d[(tm, k)] = ns
    return d


def main():
    for o in (51, 52, 53, 61, 62, 63, 70):
        host(o)
    for n in (5, 6):
        on(n * 10 + 1, kx, "sim", "--listen", f"10.231.0.{n}1:589", "--name", f"bench{n}",
           log=f"sim{n}.log")
    for n in (5, 6):
        wait_log(f"sim{n}.log", "listening")
    relays = {}
    for n in (5, 6):
        relays[n] = on(n * 10 + 3, kx, "relay", f"10.231.0.{n}1", "--pub", f"tcp://10.231.0.{n}3:5570",
                       log=f"relay{n}.log")
    for n in (5, 6):
        wait_log(f"relay{n}.log", "publishing")

    # Raw one-way datagrams: tracker host 1 -> subscriber host, and -> display host 1.
    raw = {}
    for dst in (70, 52):
        rx = on(dst, "/usr/bin/python3", "-", f"10.231.0.{dst}", os.path.join(out, f"udp{dst}.json"),
                stdin=UDP_RX)
        time.sleep(0.5)
        on(51, "/usr/bin/python3", "-", f"10.231.0.{dst}", "4000", stdin=UDP_TX).wait()
        rx.wait()
        with open(os.path.join(out, f"udp{dst}.json")) as f:
            raw[dst] = [v / 1000.0 for v in json.load(f)]

    rec = on(70, kx, "record", "tcp://10.231.0.53:5570", "tcp://10.231.0.63:5570", "--bids",
             os.path.join(out, "bids"), "--idle", "3", "--seconds", str(seconds + 30),
             "--summary", os.path.join(out, "summary.json"), log="record.log")
    sub = on(70, "/usr/bin/python3", "-", "tcp://10.231.0.53:5570", str(seconds),
             os.path.join(out, "sub.json"), stdin=SUBSCRIBER)
    time.sleep(1.0)
    # Tracker 2's display PC: kestrix stream, the C reader of the same rate.
    on(62, kx, "cmd", "10.231.0.61", "binocular_enabled = YES", log="cmd6.log").wait()
    disp2 = on(62, kx, "stream", "10.231.0.61", "--rate", "2000", "--seconds", str(seconds),
               "--csv", "/dev/null", log="stream6.log")
    disp1 = on(52, "/usr/bin/python3", "-", "10.231.0.51", str(seconds), os.path.join(out, "disp.json"),
               stdin=DISPLAY)
    wait_log("sim5.log", "recording starts", 10)
    time.sleep(1.0)
    c0 = {n: cpu_seconds(relays[n].pid) for n in (5, 6)}
    b0 = cpu_seconds(disp2.pid)
    t0 = time.monotonic()
    time.sleep(max(1.0, seconds - 3.0))
    c1 = {n: cpu_seconds(relays[n].pid) for n in (5, 6)}
    b1 = cpu_seconds(disp2.pid)
    dt = time.monotonic() - t0
    disp1.wait()
    disp2.wait()
    sub.wait()
    rec.wait()
    for p in relays.values():
        p.send_signal(2)
        p.wait()

    with open(os.path.join(out, "disp.json")) as f:
        d = by_sample(json.load(f))
    with open(os.path.join(out, "sub.json")) as f:
        s = by_sample(json.load(f))
    common = sorted(set(d) & set(s))
    hop = [(s[k] - d[k]) / 1000.0 for k in common]
    raw_med = statistics.median(raw[52])
    relay_path = [h + raw_med for h in hop]
    raw_p50, raw_p99 = pct(raw[70], 0.5), pct(raw[70], 0.99)
    rel_p50, rel_p99 = pct(relay_path, 0.5), pct(relay_path, 0.99)
    print(f"latency, raw UDP datagram tracker host -> subscriber host: p50 {raw_p50:.0f} us, "
          f"p99 {raw_p99:.0f} us ({len(raw[70])} datagrams)")
    print(f"latency, tracker -> relay -> subscriber:                     p50 {rel_p50:.0f} us, "
          f"p99 {rel_p99:.0f} us ({len(hop)} samples)")
    print(f"latency: relay p99 - raw p99 = {rel_p99 - raw_p99:+.0f} us (target <= +100 us); "
          f"ratio of the p99s {rel_p99 / raw_p99:.2f}")

    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    ok = True
    for n in (5, 6):
        with open(os.path.join(out, f"sim{n}.log")) as f:
            sent = sum(int(m) for m in re.findall(r"recording ends: sent (\d+) samples", f.read()))
        got = summary.get(f"bench{n}", {})
        ok = ok and got.get("samples") == sent and got.get("gaps") == 0
        print(f"loss, tracker {n - 4} at 2000 Hz, both eyes: sent {sent}, recorded {got.get('samples')}, "
              f"gaps {got.get('gaps')}")
    print("loss through one recorder at 2 x 2000 Hz: " + ("none" if ok else "DATA LOST"))
    for n in (5, 6):
        ms = (c1[n] - c0[n]) / dt * 1000.0
        base = (b1 - b0) / dt * 1000.0
        extra = f", {ms / base:.2f} x kestrix stream's {base:.1f} ms/s" if n == 6 and base > 0 else ""
        print(f"cpu, relay {n - 4} at 2000 Hz: {ms:.1f} ms per second (target < 20){extra}")


try:
    main()
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    for h in hosts:
        subprocess.run(["ip", "netns", "del", h], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", f"/etc/netns/{h}"])
    if os.environ.get("KX_KEEP") != "1":
        subprocess.run(["rm", "-rf", out])
