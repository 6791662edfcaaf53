"""Subscribing to ``kestrix relay`` and recording several trackers at once.

A relay republishes one tracker's live stream on a ZeroMQ socket (layout in
``docs/relay.md``).  ``subscribe`` yields what arrives as ``Block`` objects:
samples as a numpy array with the fields of ``Tracker.samples()``, events as
the ``Event``, ``Message``, ``IOEvent`` and ``LostData`` objects of
``Tracker.events()``.  Messages a subscriber missed (it fell behind the
relay's high-water mark, or the relay restarted) show as ``LostData`` of
kind ``'relay'`` at their place, never silently.

``record`` subscribes to several relays and writes one BIDS dataset in which
every tracker's samples carry the recorder's time base next to their own::

    python3 -m kestrix.relay record tcp://hostA:5570 tcp://hostB:5570 --bids DIR

Needs python3-zmq and python3-numpy.
"""
import argparse
import collections
import json
import math
import re
import signal
import struct
import sys
import time

import numpy as np
import zmq

from . import bids as B
from . import data as D
from . import items as I
from . import records as R

SCHEMA_VERSION = 1
KIND_SAMPLES, KIND_EVENTS, KIND_STATUS = 1, 2, 3
_KINDS = {KIND_SAMPLES: "samples", KIND_EVENTS: "events", KIND_STATUS: "status"}
CLOCK_VALID, LOST_BEFORE = 0x1, 0x2
LOSS_GAP, LOSS_OVERFLOW, LOSS_RELAY = 0, 1, 2
_LOSS_NAMES = {LOSS_GAP: "gap", LOSS_OVERFLOW: "overflow", LOSS_RELAY: "relay"}

HEADER = struct.Struct("<BBHIIIQddII")

#: The data vocabulary's records (docs/data-format.md), 104 and 344 bytes.
SAMPLE_RECORD, EVENT_RECORD = D.SAMPLE_RECORD, D.EVENT_RECORD

Block = collections.namedtuple("Block", [
    "tracker", "kind", "run_id", "seq", "first_time_ms", "clock_offset_usec", "sent_usec",
    "received_usec", "records", "samples", "events", "status", "lost"])
Block.__doc__ = (
    "One message of a relay.  ``kind`` is 'samples', 'events' or 'status'; ``samples`` a numpy "
    "array with the fields of Tracker.samples() (empty for other kinds), ``events`` a list as "
    "Tracker.events() gives (a LostData of kind 'relay' first when messages were missed), "
    "``status`` the relay's status object; ``records`` the records as sent (SAMPLE_RECORD or "
    "EVENT_RECORD array); ``clock_offset_usec`` the relay host's time minus the tracker's "
    "(NaN when unknown), ``sent_usec`` the relay host's time when it sent the message and "
    "``received_usec`` this host's monotonic time when it arrived; ``lost`` the messages of "
    "this kind missed just before this one.")


def _now_usec():
    return time.monotonic_ns() / 1000.0


_GROUPS = [(("gx", "gy"), R.SF_GAZE_XY), (("pa",), R.SF_PUPIL_SIZE), (("hx", "hy"), R.SF_HEADREF_XY),
           (("px", "py"), R.SF_PUPIL_XY)]
_SRC = {"gx": "gaze_x_px", "gy": "gaze_y_px", "pa": "pupil_area_au", "hx": "href_x_au",
        "hy": "href_y_au", "px": "pupil_x_au", "py": "pupil_y_au"}


def samples_from_records(rec, lost_before_first=False):
    """Sample records as the array Tracker.samples() gives (SAMPLE_DTYPE)."""
    out = np.zeros(len(rec), I.SAMPLE_DTYPE)
    out["time"] = rec["time_ms"]
    flags = np.zeros(len(rec), np.uint16)
    for e, side in enumerate(("left", "right")):
        seen = np.zeros(len(rec), bool)
        for names, bit in _GROUPS:
            for n in names:
                v = rec[f"{side}_{_SRC[n]}"]
                out[n][:, e] = v
                have = ~np.isnan(v)
                flags |= np.where(have, bit, 0).astype(np.uint16)
                seen |= have
        flags |= np.where(seen, R.SF_LEFT if e == 0 else R.SF_RIGHT, 0).astype(np.uint16)
    out["rx"] = rec["resolution_x_px_per_deg"]
    out["ry"] = rec["resolution_y_px_per_deg"]
    flags |= np.where(~np.isnan(out["rx"]), R.SF_RESOLUTION, 0).astype(np.uint16)
    for n, bit in (("status", R.SF_STATUS), ("input", R.SF_INPUTS), ("buttons", R.SF_BUTTONS)):
        v = rec[n]
        out[n] = np.where(v >= 0, v, 0)
        flags |= np.where(v >= 0, bit, 0).astype(np.uint16)
    out["flags"] = flags
    if len(out) and lost_before_first:
        out["lost_before"][0] = True
    return out


def _f(v):
    return float(v)


def events_from_records(rec, sample_index):
    """Event records as the objects Tracker.events() gives."""
    out = []
    nan = float("nan")
    for r in rec:
        t = int(r["type"])
        if 1 <= t <= 10:
            try:
                et = I.EventType(t)
            except ValueError:
                et = t
            vals = {n: nan for n in I._EVENT_FIELDS}
            vals.update(gstx=_f(r["start_x_px"]), gsty=_f(r["start_y_px"]), genx=_f(r["end_x_px"]),
                        geny=_f(r["end_y_px"]), gavx=_f(r["avg_x_px"]), gavy=_f(r["avg_y_px"]),
                        ava=_f(r["avg_pupil_area_au"]), pvel=_f(r["peak_velocity_deg_per_s"]))
            st, en = r["start_ms"], r["end_ms"]
            out.append(I.Event(et, int(r["eye"]), int(r["time_ms"]),
                               0 if math.isnan(st) else int(st), 0 if math.isnan(en) else int(en),
                               0, 0, *[vals[n] for n in I._EVENT_FIELDS]))
        elif t == R.DT_MESSAGE:
            out.append(I.Message(int(r["time_ms"]), bytes(r["text"]).decode("utf-8", "replace")))
        elif t == R.DT_LOST_DATA:
            out.append(I.LostData(int(r["time_ms"]), _LOSS_NAMES.get(int(r["loss"]), "gap"),
                                  sample_index))
        else:
            out.append(I.IOEvent(int(r["time_ms"]), t, int(r["data"])))
    return out


def _lost_record(trial, time_ms):
    r = np.zeros(1, EVENT_RECORD)
    for n in EVENT_RECORD.names:
        if EVENT_RECORD[n].kind == "f":
            r[n] = np.nan
    r["trial"], r["time_ms"], r["type"], r["eye"] = trial, time_ms, R.DT_LOST_DATA, -1
    r["data"], r["loss"] = -1, LOSS_RELAY
    return r


class _Stream:
    """What a subscriber remembers of one tracker and kind."""
    __slots__ = ("run_id", "seq", "samples", "last_time", "trial")

    def __init__(self):
        self.run_id, self.seq, self.samples, self.last_time, self.trial = None, 0, 0, 0, 1


def _topic_filters(topics):
    """ZeroMQ prefixes, and the kinds to keep when a topic names a kind only."""
    if not topics:
        return [b"kestrix/"], None
    if isinstance(topics, str):
        topics = [topics]
    prefixes, kinds = [], set()
    for t in topics:
        if t in ("samples", "events", "status"):
            kinds.add(t)
            prefixes.append(b"kestrix/")
        else:
            prefixes.append(t.encode())
    return sorted(set(prefixes)), (kinds or None)


def subscribe(endpoint, topics=None, timeout=None, hwm=None, rcvbuf=None, context=None):
    """Yields a Block for every message of the relay(s) at `endpoint` (a
    ZeroMQ endpoint such as "tcp://host:5570", or a list of them).

    `topics`: None for everything; otherwise topic prefixes
    ("kestrix/left-tracker/") or kinds ("samples", "events", "status").
    `timeout` (seconds): the generator ends when nothing arrived for that
    long (None: it waits for ever).  `hwm`, `rcvbuf`: the socket's
    receive high-water mark (messages) and kernel buffer (bytes)."""
    idle = None if timeout is None else timeout
    for b in _blocks(endpoint, topics, idle, hwm, rcvbuf, context):
        if b is None:
            return
        yield b


def _blocks(endpoint, topics, tick, hwm, rcvbuf, context):
    """Blocks as they come, and None after every `tick` seconds without any."""
    ctx = context or zmq.Context.instance()
    sock = ctx.socket(zmq.SUB)
    sock.setsockopt(zmq.LINGER, 0)
    if hwm is not None:
        sock.setsockopt(zmq.RCVHWM, int(hwm))
    if rcvbuf is not None:
        sock.setsockopt(zmq.RCVBUF, int(rcvbuf))
    prefixes, kinds = _topic_filters(topics)
    for p in prefixes:
        sock.setsockopt(zmq.SUBSCRIBE, p)
    for ep in ([endpoint] if isinstance(endpoint, str) else endpoint):
        sock.connect(ep)
    # The receive waits itself (no poll before it: a poll is a second call
    # and a Poller made per message, tens of microseconds in Python).
    sock.setsockopt(zmq.RCVTIMEO, -1 if tick is None else max(1, int(tick * 1000)))
    streams = collections.defaultdict(_Stream)
    try:
        while True:
            try:
                frames = sock.recv_multipart(copy=True)
            except zmq.Again:
                yield None
                continue
            b = _parse(frames, streams, kinds)
            if b is not None:
                yield b
    finally:
        sock.close(0)


def _parse(frames, streams, kinds):
    received = _now_usec()
    if len(frames) != 3 or len(frames[1]) < HEADER.size:
        return None
    topic = frames[0].decode("utf-8", "replace")
    (version, kind, hbytes, count, run_id, flags, seq, offset, sent, first_time,
     _lost_total) = HEADER.unpack_from(frames[1])
    if version != SCHEMA_VERSION or kind not in _KINDS:
        return None
    kname = _KINDS[kind]
    if kinds is not None and kname not in kinds:
        return None
    parts = topic.split("/")
    tracker = "/".join(parts[1:-1]) if len(parts) >= 3 else topic
    st = streams[(tracker, kind)]
    lost = 0
    if st.run_id is None:
        st.run_id = run_id
    elif run_id != st.run_id:  # the relay restarted: what it had not sent is gone
        lost = 1
        st.run_id = run_id
    elif seq > st.seq:
        lost = seq - st.seq
    st.seq = seq + 1
    body = frames[2]
    samples = np.empty(0, I.SAMPLE_DTYPE)
    events, status, records = [], None, None
    lost_before = bool(flags & LOST_BEFORE)
    if kind == KIND_SAMPLES:
        n = min(count, len(body) // SAMPLE_RECORD.itemsize)
        records = np.frombuffer(body, SAMPLE_RECORD, count=n)
        if lost:
            events.append(I.LostData(st.last_time, "relay", st.samples))
        samples = samples_from_records(records, lost_before or lost > 0)
        st.samples += n
        if n:
            st.last_time = int(records["time_ms"][-1])
            st.trial = int(records["trial"][-1])
    elif kind == KIND_EVENTS:
        n = min(count, len(body) // EVENT_RECORD.itemsize)
        records = np.frombuffer(body, EVENT_RECORD, count=n)
        delivered = streams[(tracker, KIND_SAMPLES)].samples  # samples handed out before these
        if lost:
            events.append(I.LostData(st.last_time, "relay", delivered))
        events += events_from_records(records, delivered)
        if n:
            st.last_time = int(records["time_ms"][-1])
    else:
        try:
            status = json.loads(bytes(body).decode("utf-8"))
        except ValueError:
            status = None
    return Block(tracker, kname, run_id, seq, first_time, offset if flags & CLOCK_VALID else math.nan,
                 sent, received, records, samples, events, status, lost)


# ---- the recorder ----

class _Track:
    """One tracker in a recording."""

    def __init__(self, name):
        self.name = name
        self.samples = []       # SAMPLE_RECORD arrays
        self.sample_runs = []   # run id of each array
        self.events = []        # EVENT_RECORD arrays, in arrival order
        self.relay_offsets = {}  # run id -> min(received - sent): relay host -> recorder, us
        self.clock_offsets = collections.defaultdict(list)  # run id -> relay host minus tracker, us
        self.restarts = 0
        self.relay_lost = 0
        self.link_lost = 0
        self.status = None
        self.runs = set()
        self.last_time = 0
        self.trial = 1

    def note_clock(self, b):
        d = b.received_usec - b.sent_usec
        if b.run_id not in self.relay_offsets or d < self.relay_offsets[b.run_id]:
            self.relay_offsets[b.run_id] = d
        if b.run_id not in self.runs:
            if self.runs:
                self.restarts += 1
            self.runs.add(b.run_id)
        if not math.isnan(b.clock_offset_usec):
            self.clock_offsets[b.run_id].append(b.clock_offset_usec)


def _label(name):
    s = re.sub(r"[^A-Za-z0-9]", "", name)
    return s or "tracker"


def record(endpoints, bids=None, seconds=None, task="relay", stop=None, quiet=False,
           hwm=None, idle_timeout=None):
    """Subscribes to the relays at `endpoints` and keeps every tracker's
    samples and events until `seconds` have passed (recorder time), `stop()`
    returns true, nothing arrived for `idle_timeout` seconds, or the process
    is interrupted (Ctrl-C, SIGTERM).  Writes a BIDS dataset into `bids` when
    given.  Returns the summary: per tracker samples, events, gaps and clock
    figures."""
    tracks = {}
    start = _now_usec()
    last_data = None  # the idle time counts from the first data
    stopping = []
    old = signal.getsignal(signal.SIGTERM)
    if old is not None:
        signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
    try:
        for b in _blocks(endpoints, None, 0.1, hwm, None, None):
            now = _now_usec()
            if b is not None:
                _take(tracks, b)
                if b.kind != "status":
                    last_data = now
            if stopping or (stop and stop()):
                break
            if seconds is not None and now - start >= seconds * 1e6:
                break
            if idle_timeout is not None and last_data is not None and \
                    now - last_data >= idle_timeout * 1e6:
                break
    except KeyboardInterrupt:
        pass
    finally:
        if old is not None:
            signal.signal(signal.SIGTERM, old)
    summary = _summary(tracks, start)
    if bids:
        _write_bids(bids, tracks, start, task)
    if not quiet:
        _print_summary(summary)
    return summary


def _take(tracks, b):
    tr = tracks.get(b.tracker)
    if tr is None:
        tr = tracks[b.tracker] = _Track(b.tracker)
    tr.note_clock(b)
    if b.kind == "status":
        tr.status = b.status
        return
    if b.lost:
        tr.relay_lost += 1
        tr.events.append(_lost_record(tr.trial, tr.last_time))
    if b.kind == "samples":
        tr.samples.append(b.records.copy())
        tr.sample_runs.append(b.run_id)
        if len(b.records):
            tr.last_time = int(b.records["time_ms"][-1])
            tr.trial = int(b.records["trial"][-1])
    else:
        rec = b.records.copy()
        tr.link_lost += int(np.count_nonzero((rec["type"] == R.DT_LOST_DATA) & (rec["loss"] != LOSS_RELAY)))
        tr.events.append(rec)


def _recorder_times(tr, start):
    """Each sample's time on the recorder's clock, seconds from the recording's start."""
    out = []
    for rec, run in zip(tr.samples, tr.sample_runs):
        off = tr.relay_offsets.get(run, math.nan)
        out.append((rec["local_time_s"] * 1e6 + off - start) / 1e6)
    return np.concatenate(out) if out else np.empty(0)


def _summary(tracks, start):
    s = {}
    for name, tr in tracks.items():
        n = sum(len(r) for r in tr.samples)
        ne = sum(int(np.count_nonzero(r["type"] != R.DT_LOST_DATA)) for r in tr.events)
        # Each run of a relay has its own clock: the spread is that within a run.
        runs = [np.array(v) for v in tr.clock_offsets.values() if v]
        s[name] = {
            "samples": n, "events": ne,
            "gaps": tr.link_lost + tr.relay_lost, "link_gaps": tr.link_lost,
            "relay_gaps": tr.relay_lost, "relay_restarts": tr.restarts,
            "tracker_clock_offset_ms": float(np.median(runs[-1])) / 1000.0 if runs else None,
            "tracker_clock_spread_ms": max(float(v.max() - v.min()) for v in runs) / 1000.0
            if runs else None,
            "relay_to_recorder_ms": {str(k): v / 1000.0 for k, v in tr.relay_offsets.items()},
            "clock_model": (tr.status or {}).get("clock_model"),
        }
    return s


def _print_summary(summary):
    for name, s in summary.items():
        clock = ("tracker clock offset %+.3f ms (spread %.3f ms)" % (
            s["tracker_clock_offset_ms"], s["tracker_clock_spread_ms"])
            if s["tracker_clock_offset_ms"] is not None else "no clock estimate")
        cm = s.get("clock_model")
        if cm and cm.get("valid"):
            clock += ", clock model bound %.0f us, drift %+.2f ppm" % (cm["bound_usec"], cm["drift_ppm"])
        print("record: %s: %d samples, %d events, %d gaps (%d on the link, %d at the relay), "
              "%d relay restarts, %s" % (name, s["samples"], s["events"], s["gaps"], s["link_gaps"],
                                         s["relay_gaps"], s["relay_restarts"], clock))
    if not summary:
        print("record: nothing arrived")
    sys.stdout.flush()


def _join(arrays, dtype):
    """Arrays of records as one, keeping the record layout (concatenate
    would give a packed form of it)."""
    out = np.empty(sum(len(a) for a in arrays), dtype)
    at = 0
    for a in arrays:
        out[at:at + len(a)] = a
        at += len(a)
    return out


def _write_bids(root, tracks, start, task):
    """One subject per tracker, one run per recording (the records' trial),
    written by kestrix.bids; the physio files add the recorder's time of
    every sample (recorder_time_s), shared by all trackers of the dataset."""
    labels = set()
    for name in sorted(tracks):
        tr = tracks[name]
        lab = _label(name)
        while lab in labels:
            lab += "x"
        labels.add(lab)
        rec = _join(tr.samples, SAMPLE_RECORD)
        rec["local_time_s"] = _recorder_times(tr, start)
        ev = _join(tr.events, EVENT_RECORD)
        trials = sorted(set(rec["trial"].tolist()) | set(ev["trial"].tolist()))
        runs = [(rec[rec["trial"] == n], ev[ev["trial"] == n]) for n in trials]
        B.write(root, runs, subject=lab, task=task, dataset_name="Gaze of several trackers on one clock",
                model_name=name, extra_physio_columns=[(
                    "recorder_time_s", "local_time_s",
                    "the recorder's clock, shared by every tracker of this dataset, in seconds "
                    "from the recording's start", "s")])


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="kestrix record", description="subscribe to relays and write one BIDS dataset "
        "(message layout and files: docs/relay.md)",
        epilog="Exit status: 0 done; 2 bad command line; 3 nothing arrived; 6 data lost.")
    ap.add_argument("command", choices=["record"])
    ap.add_argument("endpoints", nargs="+", help="relay endpoints, e.g. tcp://host:5570")
    ap.add_argument("--bids", required=True, help="folder of the BIDS dataset to write")
    ap.add_argument("--seconds", type=float, help="stop after this many seconds (default: Ctrl-C)")
    ap.add_argument("--idle", type=float, help="stop when nothing arrived for this many seconds")
    ap.add_argument("--task", default="relay", help="task label of the files")
    ap.add_argument("--summary", help="also write the summary as JSON to this file")
    a = ap.parse_args(argv)
    s = record(a.endpoints, bids=a.bids, seconds=a.seconds, task=a.task, idle_timeout=a.idle)
    if a.summary:
        with open(a.summary, "w") as f:
            json.dump(s, f, indent=2)
    if not s:
        return 3
    return 6 if any(v["gaps"] for v in s.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
