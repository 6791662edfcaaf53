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

Relay 1 has four subscribers: the recorder and three latency probes, each
noting when a message was taken off its socket -- bench/relay_probe (C++,
nothing else per message, on a processor of its own) and the Python
package's subscribe() on a processor of its own and anywhere.  Relay 2 has
the recorder alone.  The relays run with --cpu any; KX_RELAY_CPU=own gives
each a processor of its own (--cpu N), which only pays where nothing else
runs on it.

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
probe = os.path.join(build, "bench", "relay_probe")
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
import os, sys, time, json
if sys.argv[4] != "any":  # this process and ZeroMQ's I/O thread on one processor
    os.sched_setaffinity(0, {int(sys.argv[4])})
import kestrix.relay as r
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
    time.sleep(float(sys.argv[3]))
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


# Processors of their own for the relays and the subscribers that keep
# their threads on one, from the top of those this process may use; "any"
# where there are too few.
_cpus = sorted(os.sched_getaffinity(0))
CPU = {k: (str(_cpus[-1 - i]) if len(_cpus) >= 8 else "any")
       for i, k in enumerate(("relay5", "relay6", "cpp", "python"))}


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
                       "--cpu", CPU[f"relay{n}"] if os.environ.get("KX_RELAY_CPU") == "own" else "any",
                       log=f"relay{n}.log")
    for n in (5, 6):
        wait_log(f"relay{n}.log", "publishing")

    # Raw one-way datagrams: tracker host 1 -> subscriber host, and -> display host 1.
    # To the subscriber host also one every 4 ms, as the simulated tracker
    # sends its datagrams at 2000 Hz (8 samples each): a processor that
    # idles longer between two wakes up more slowly.
    raw = {}
    for dst, count, gap in ((70, 4000, 0.0005), (52, 4000, 0.0005), ("70s", 1000, 0.004)):
        ip = f"10.231.0.{str(dst)[:2]}"
        rx = on(int(str(dst)[:2]), "/usr/bin/python3", "-", ip, os.path.join(out, f"udp{dst}.json"),
                stdin=UDP_RX)
        time.sleep(0.5)
        on(51, "/usr/bin/python3", "-", ip, str(count), str(gap), stdin=UDP_TX).wait()
        rx.wait()
        with open(os.path.join(out, f"udp{dst}.json")) as f:
            raw[dst] = [v / 1000.0 for v in json.load(f)]

    rec = on(70, kx, "record", "tcp://10.231.0.53:5570", "tcp://10.231.0.63:5570", "--bids",
             os.path.join(out, "bids"), "--idle", "3", "--seconds", str(seconds + 30),
             "--summary", os.path.join(out, "summary.json"), log="record.log")
    # Subscribers of relay 1 on the subscriber host: the Python package's,
    # with its threads on one processor and left to the scheduler, and the
    # bare C++ one (on one processor too).
    subs = {"python, one processor": on(70, "/usr/bin/python3", "-", "tcp://10.231.0.53:5570", str(seconds),
                                        os.path.join(out, "sub-one.json"), CPU["python"], stdin=SUBSCRIBER),
            "python, any processor": on(70, "/usr/bin/python3", "-", "tcp://10.231.0.53:5570", str(seconds),
                                        os.path.join(out, "sub-any.json"), "any", stdin=SUBSCRIBER),
            "c++, one processor": on(70, probe, "tcp://10.231.0.53:5570", str(seconds),
                                     os.path.join(out, "sub-cpp.json"), CPU["cpp"], log="probe.log")}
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
    for p in subs.values():
        p.wait()
    rec.wait()
    for p in relays.values():
        p.send_signal(2)
        p.wait()

    with open(os.path.join(out, "disp.json")) as f:
        d = by_sample(json.load(f))
    raw_med = statistics.median(raw[52])
    raw_p50, raw_p99 = pct(raw[70], 0.5), pct(raw[70], 0.99)
    print(f"latency, raw UDP datagram tracker host -> subscriber host: p50 {raw_p50:.0f} us, "
          f"p99 {raw_p99:.0f} us ({len(raw[70])} datagrams, 0.5 ms apart)")
    print(f"latency, raw UDP datagram tracker host -> subscriber host: p50 {pct(raw['70s'], 0.5):.0f} us, "
          f"p99 {pct(raw['70s'], 0.99):.0f} us ({len(raw['70s'])} datagrams, 4 ms apart)")
    for what, log in (("c++, one processor", "sub-cpp.json"), ("python, one processor", "sub-one.json"),
                      ("python, any processor", "sub-any.json")):
        with open(os.path.join(out, log)) as f:
            s = by_sample(json.load(f))
        common = sorted(set(d) & set(s))
        relay_path = [(s[k] - d[k]) / 1000.0 + raw_med for k in common]
        if not relay_path:
            print(f"latency, {what}: NO SAMPLES")
            continue
        rel_p50, rel_p99 = pct(relay_path, 0.5), pct(relay_path, 0.99)
        print(f"latency, tracker -> relay -> subscriber ({what}): p50 {rel_p50:.0f} us, p99 {rel_p99:.0f} us "
              f"({len(common)} samples); p99 - raw p99 = {rel_p99 - raw_p99:+.0f} us (target <= +100 us), "
              f"ratio {rel_p99 / raw_p99:.2f}")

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
        who = "4 subscribers" if n == 5 else "1 subscriber"
        where = "its own processor" if os.environ.get("KX_RELAY_CPU") == "own" else "any processor"
        print(f"cpu, relay {n - 4} at 2000 Hz ({who}, {where}): {ms:.1f} ms per second (target < 20){extra}")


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
