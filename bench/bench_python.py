#!/usr/bin/python3
"""Samples per second taken from a full data queue into Python: through
the package's Tracker.samples() (a numpy structured array), against a C
loop calling kestrix_get_float_data on the same queue (context), and
against a naive loop of ctypes calls that builds one tuple per sample.

Each round lets the simulated tracker (2000 Hz) fill the queue, then
empties it one way; the methods take turns and the medians are compared.
A fourth way, the library's split read alone into a numpy array, shows
how much of the package's time is the library's.
Run inside the private test network, from the top of the tree:
    scripts/netns-run.sh /usr/bin/python3 bench/bench_python.py [BUILD]
"""
import ctypes
import os
import statistics
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build"))
os.environ.setdefault("KESTRIX_LIBRARY", os.path.join(build, "libkestrix.so"))
os.environ.setdefault("KESTRIX_TRACKERSIM", os.path.join(build, "sim", "kestrix-trackersim"))
sys.path.insert(0, os.path.join(top, "python"))

import kestrix  # noqa: E402
import numpy as np  # noqa: E402
from kestrix import records as R  # noqa: E402

if os.environ.get("KX_TESTNET") != "1":
    sys.exit("bench_python: run it inside the private test network (scripts/netns-run.sh)")

L = kestrix.library
cloop = ctypes.CDLL(os.path.join(build, "bench", "libkx_bench_cloop.so"))
cloop.kx_cloop_drain.restype = ctypes.c_long


def naive(t):
    """One ctypes call per item and per conversion, a tuple per sample."""
    item, f = R.ALL_DATA(), R.ALLF_DATA()
    out = []
    while True:
        typ = L.kestrix_get_next_data(ctypes.byref(item))
        if typ == 0:
            return len(out)
        L.kestrix_get_float_data(ctypes.byref(f))
        if typ == R.DT_SAMPLE:
            s = f.fs
            out.append((s.time, s.gx[0], s.gy[0], s.gx[1], s.gy[1], s.pa[0], s.pa[1]))


def package(t):
    return len(t.samples())


_split_arrays = None


def split_only(t):
    """The library's split read alone, into a numpy array that is used again
    from round to round, as samples() uses its own (what samples() costs
    before any Python work): where the package's time goes."""
    global _split_arrays
    if _split_arrays is None:
        arr = np.empty(2048, kestrix.items.SAMPLE_DTYPE)
        _split_arrays = (arr, arr.ctypes.data, (R.ALLF_DATA * 256)(), (ctypes.c_int32 * 256)(),
                         ctypes.c_int32())
    _, address, others, before, n = _split_arrays
    return L.kestrix_get_float_data_split(address, 2048, others, 256, before,
                                          ctypes.byref(n), R.KX_BLOCK_MISSING_NAN)


def c_loop(t):
    return cloop.kx_cloop_drain()


def main(rounds=7):
    kestrix.notices.silence()
    rates = {"package": [], "c_loop": [], "naive": [], "split": []}
    with kestrix.sim.start(rate=2000) as sim, kestrix.connect(sim.address) as t:
        with t.recording():
            for _ in range(rounds):
                for name, fn in (("package", package), ("c_loop", c_loop), ("naive", naive),
                                 ("split", split_only)):
                    t.samples()
                    t.events()
                    # let the queue fill up: it holds well under 1 s at 2000 Hz
                    while t.link_state.queue_free > 1000:
                        time.sleep(0.05)
                    queued = t.link_state.queued_samples
                    t0 = time.perf_counter()
                    n = fn(t)
                    dt = time.perf_counter() - t0
                    if n >= queued * 0.9:
                        rates[name].append(n / dt)
        print(f"queue: {t.link_state.queue_size} bytes, about {queued} binocular samples")
    med = {k: statistics.median(v) for k, v in rates.items()}
    for k in ("package", "c_loop", "naive", "split"):
        print(f"{k:8s} {med[k]:12.0f} samples/s  {queued / med[k] * 1e6:7.0f} us a queue"
              f"  ({len(rates[k])} rounds)")
    print(f"package / naive ctypes loop  {med['package'] / med['naive']:6.1f}x (target >= 10)")
    print(f"package / C loop             {med['package'] / med['c_loop']:6.2f}x (target >= 0.5)")
    print(f"split read alone / C loop    {med['split'] / med['c_loop']:6.2f}x (the library's part)")


main()
