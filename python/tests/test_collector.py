"""The numpy path and the plain path turn the same blocks of records into
the same samples and events, whatever the mix and however it is split."""
import ctypes
import math
import random

import numpy as np
import pytest

import kestrix
from kestrix import records as R
from kestrix.items import Collector

NAN = float("nan")


def stream(seed, n=600):
    """Records as kestrix_get_float_data_block hands them out with
    KX_BLOCK_MISSING_NAN: samples (some monocular, some with missing
    values), eye events, messages, button and other events, and lost-data
    reports, single and in a row, at the start and at the end."""
    rnd = random.Random(seed)
    out = []
    t = 1000

    def lost():
        r = R.ALLF_DATA()
        r.io.type, r.io.data = R.DT_LOST_DATA, rnd.choice((R.KX_LOST_GAP, R.KX_LOST_OVERFLOW))
        out.append(r)

    lost()
    for _ in range(n):
        t += 1
        r = R.ALLF_DATA()
        c = rnd.random()
        if c < 0.8:
            s = r.fs
            s.time, s.type = t, R.DT_SAMPLE
            s.flags = rnd.choice((0xFF80 | R.SF_RESOLUTION, R.SF_LEFT | R.SF_GAZE_XY,
                                  R.SF_RIGHT | R.SF_GAZE_XY | R.SF_PUPIL_SIZE))
            for name in ("px", "py", "hx", "hy", "pa", "gx", "gy"):
                getattr(s, name)[:] = [NAN if rnd.random() < 0.2 else rnd.uniform(-50, 1000)
                                       for _ in (0, 1)]
            s.rx, s.ry = rnd.choice(((NAN, NAN), (38.5, 37.25)))
            # what the sample does not carry the library hands out as NaN
            for name, group in kestrix.items._EYE_FIELDS.items():
                for e, eye in enumerate((R.SF_LEFT, R.SF_RIGHT)):
                    if not (s.flags & eye and s.flags & group):
                        getattr(s, name)[e] = NAN
            if not s.flags & R.SF_RESOLUTION:
                s.rx = s.ry = NAN
            s.status, s.input, s.buttons = rnd.randrange(1 << 16), rnd.randrange(256), t & 7
            s.htype = 0x7F
        elif c < 0.9:
            e = r.fe
            e.time, e.type, e.read = t, rnd.randint(1, 10), rnd.randrange(1 << 16)
            e.eye, e.sttime, e.entime, e.status = rnd.choice((0, 1)), t - 40, t, 0x1234
            for name in R._EVENT_VALUES:
                setattr(e, name, NAN if rnd.random() < 0.3 else rnd.uniform(-10, 900))
        elif c < 0.94:
            m = r.im
            text = f"TRIAL {t} \u00e9".encode()
            m.time, m.type, m.length = t, R.DT_MESSAGE, len(text)
            m.text[:len(text)] = list(text)
        elif c < 0.97:
            r.io.time, r.io.type, r.io.data = t, rnd.choice((R.DT_BUTTONS, R.DT_INPUTS, 17)), 5
        else:
            for _ in range(rnd.randint(1, 3)):
                lost()
            continue
        out.append(r)
    lost()
    return out


def split(c, records):
    """Hands records to the Collector as kestrix_get_float_data_split
    would: the samples in a numpy array, the rest apart."""
    arr = np.zeros(len(records) + 1, kestrix.items.SAMPLE_DTYPE)
    others = (R.ALLF_DATA * (len(records) + 1))()
    before = (ctypes.c_int32 * (len(records) + 1))()
    m = no = 0
    for r in records:
        if r.io.type == R.DT_SAMPLE:
            ctypes.memmove(arr.ctypes.data + m * arr.itemsize, ctypes.addressof(r), ctypes.sizeof(R.FSAMPLE))
            m += 1
        else:
            others[no], before[no] = r, m
            no += 1
    c.add_split(arr, m, others, no, before)


def collect(records, use_numpy, cuts, how="block"):
    c = Collector(use_numpy)
    samples, events = [], []
    for a, b in zip(cuts, cuts[1:]):
        if how == "split":
            split(c, records[a:b])
        else:
            buf = (R.ALLF_DATA * max(1, b - a))()
            for i, r in enumerate(records[a:b]):
                buf[i] = r
            c.add(buf, b - a)
        samples.append(c.take_samples())
        events += c.take_events()
    return samples, events


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, tuple) and isinstance(b, tuple):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("seed,how", [(1, "block"), (2, "block"), (3, "block"), (1, "split"),
                                      (4, "split")])
def test_numpy_and_plain_give_the_same(seed, how):
    records = stream(seed)
    n = len(records)
    rnd = random.Random(seed)
    # one block; blocks of one item; cuts at random places
    for cuts in ([0, n], list(range(n + 1)), sorted({0, n, *rnd.sample(range(n), 40)})):
        arrays, events_np = collect(records, True, cuts, how)
        tuples, events_plain = collect(records, False, cuts)
        assert all(a.dtype == kestrix.items.SAMPLE_DTYPE for a in arrays)
        # the column Tracker.samples() adds comes out the same in both forms
        to_local = lambda t: t / 1000.0 + 0.25  # noqa: E731
        got = kestrix.items.with_local_time(np.concatenate(arrays), to_local)
        want = kestrix.items.with_local_time([s for part in tuples for s in part], to_local)
        assert len(got) == len(want)
        for row, s in zip(got.tolist(), want):
            assert same(tuple(_plain(row)), tuple(s)), (row, s)
        assert len(events_np) == len(events_plain)
        for a, b in zip(events_np, events_plain):
            assert same(a, b), (a, b)
        assert {type(e).__name__ for e in events_np} == {"Event", "Message", "IOEvent", "LostData"}
        assert got["lost_before"].sum() > 3


def _plain(row):
    # a row of the array in the form of a Sample tuple
    return tuple(tuple(v.tolist()) if isinstance(v, np.ndarray) else v for v in row)

