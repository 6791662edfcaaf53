"""Recordings from the simulator, compared item for item with what it sent."""
import math
import time

import numpy as np
import pytest

import kestrix
from kestrix import records as R

pytestmark = pytest.mark.network


def record(t, seconds, pause=None):
    """Records for `seconds`, reading as a trial loop would (or every
    `pause` seconds, many samples at a time)."""
    parts, events = [], []
    with t.recording():
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if pause:
                time.sleep(pause)
            else:
                t.wait_for_data(0.05)
            parts.append(t.samples())
            events += t.events()
    parts.append(t.samples())
    events += t.events()
    return np.concatenate(parts), events


def nan_or(v, missing, scale=1):
    return math.nan if v == missing else np.float32(v) / np.float32(scale)


def check_samples(sent, got, lost):
    """Every sample received is the next one sent that reached the
    receiver; where samples went missing the next one received says so,
    and a lost-data report sits right there."""
    reports = {l.sample_index: l for l in lost}
    pre = 10
    i = 0           # next received sample
    skipped = False
    for it in sent:
        if it.kind != "sample":
            continue
        if i == len(got):
            break
        s = it.data.is_
        if it.fate == "dropped" or s.time != got["time"][i]:
            # not received: only a dropped packet or a full queue does that
            assert it.fate == "dropped" or any(l.kind == "overflow" for l in lost), s.time
            skipped = True
            continue
        g = got[i]
        assert bool(g["lost_before"]) == (i in reports), s.time
        if skipped:
            assert g["lost_before"], f"samples missing before {s.time} were not reported"
        skipped = False
        for e in (0, 1):
            for name in ("gx", "gy"):
                np.testing.assert_equal(g[name][e], nan_or(getattr(s, name)[e], -32768, pre))
            for name in ("px", "py", "hx", "hy"):
                np.testing.assert_equal(g[name][e], nan_or(getattr(s, name)[e], -32768))
            np.testing.assert_equal(g["pa"][e], nan_or(s.pa[e], 0x8000))
        np.testing.assert_equal(g["rx"], nan_or(s.rx, -32768, pre))
        assert (g["flags"], g["status"], g["buttons"]) == (s.flags, s.status, s.buttons)
        i += 1
    assert i == len(got), "received samples the simulator never sent"


def check_events(sent, got):
    got = [e for e in got if not isinstance(e, kestrix.LostData)]
    want = [it for it in sent if it.kind in ("eye_event", "message", "io_event")
            and it.fate != "dropped"]
    assert got, "no events arrived"
    for g, it in zip(got, want):
        if it.kind == "eye_event":
            e = it.data.ie
            assert isinstance(g, kestrix.Event)
            assert (g.type, g.eye, g.time, g.sttime, g.entime) == \
                (e.type, e.eye, e.time, e.sttime, e.entime)
            np.testing.assert_equal(g.gstx, nan_or(e.gstx, -32768, 10))
        elif it.kind == "message":
            assert g == kestrix.Message(it.data.im.time, bytes(it.data.im.text[:it.data.im.length]).decode())
        else:
            assert (g.type, g.data) == (it.data.io.type, it.data.io.data)


def test_five_seconds_at_1000_hz_sample_for_sample(tmp_path):
    with kestrix.sim.start(rate=1000, workdir=str(tmp_path / "sim")) as sim:
        with kestrix.connect(sim.address) as t:
            samples, events = record(t, 5.0)
            assert t.link_state.prescaler == 10
    sent = sim.sent_items()
    lost = [e for e in events if isinstance(e, kestrix.LostData)]
    assert [l for l in lost if l.kind == "gap"] == []
    # 5 s at 1000 Hz, less what was still on its way at the stop
    assert len(samples) > 4500
    # the simulated participant blinks: missing gaze is NaN, not -3276.8
    assert np.isnan(samples["gx"][:, 0]).any()
    check_samples(sent, samples, lost)
    check_events(sent, events)
    kinds = {e.type for e in events if isinstance(e, kestrix.Event)}
    assert {kestrix.EventType.START_FIXATION, kestrix.EventType.END_FIXATION,
            kestrix.EventType.END_SACCADE} <= kinds


def test_lost_packets_reported_in_stream_order(tmp_path):
    with kestrix.sim.start(rate=1000, drop=0.02, fault_seed=3, workdir=str(tmp_path / "sim")) as sim:
        with kestrix.connect(sim.address) as t:
            samples, events = record(t, 3.0)
    sent = sim.sent_items()
    lost = [e for e in events if isinstance(e, kestrix.LostData)]
    assert any(it.fate == "dropped" for it in sent)
    assert lost and all(l.kind == "gap" for l in lost)
    check_samples(sent, samples, lost)
    check_events(sent, events)
    # a report sits between the items around it in time
    for l in lost:
        if l.sample_index < len(samples):
            assert l.time < samples["time"][l.sample_index]
        if l.sample_index > 0:
            assert l.time >= samples["time"][l.sample_index - 1]


def test_samples_carry_their_local_time(tmp_path):
    """local_time_s is the moment of time.monotonic() at which the tracker
    took the sample, by the library's clock model: checked against the
    simulator's log of its true clock (a tracker clock running 100 ppm
    fast, 1 ms +- 0.5 ms on the link each way)."""
    log = tmp_path / "clock.log"
    args = ["--clock-drift", "100", "--link-delay", "1:0.5", "--clock-log", str(log)]
    with kestrix.sim.start(rate=500, args=args, workdir=str(tmp_path / "sim")) as sim:
        with kestrix.connect(sim.address) as t:
            t.local_time_s(0)  # asks for the model: its probes start
            time.sleep(3.0)
            samples, _ = record(t, 1.0)
            arrived = time.monotonic()
    assert len(samples) > 400
    assert samples.dtype.names[-1] == "local_time_s"
    # The log: wall-clock microseconds and the tracker clock's reading then.
    rows = np.loadtxt(log, comments="#")
    assert len(rows) >= 3
    # the mapping is a straight line through the logged points
    slope = (rows[-1, 0] - rows[0, 0]) / (rows[-1, 1] - rows[0, 1])
    assert abs(slope - 1 / 1.0001) < 1e-6
    wall_s = (rows[0, 0] + (samples["time"] * 1000.0 - rows[0, 1]) * slope) / 1e6
    truth = wall_s - (time.time() - time.monotonic())
    err = np.abs(samples["local_time_s"] - truth)
    assert np.percentile(err, 99) < 200e-6, f"p99 error {np.percentile(err, 99) * 1e6:.0f} us"
    assert samples["local_time_s"][-1] < arrived
    assert np.all(np.diff(samples["local_time_s"]) > 0)


def test_arrays_kept_are_never_written_again(tmp_path):
    # Reads of many samples hand out the array the library wrote them into;
    # the next read writes into it again only when nobody holds it.
    with kestrix.sim.start(rate=1000, workdir=str(tmp_path / "sim")) as sim:
        with kestrix.connect(sim.address) as t:
            samples, events = record(t, 3.0, pause=0.6)
            with t.recording():
                for _ in range(3):
                    time.sleep(0.6)
                    assert len(t.samples()) > 500  # dropped at once
                    t.events()
    lost = [e for e in events if isinstance(e, kestrix.LostData)]
    assert len(samples) > 2500 and not lost
    check_samples(sim.sent_items(), samples, lost)
