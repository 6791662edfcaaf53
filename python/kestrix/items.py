"""What the data stream delivers, in Python form.

Samples come as a numpy structured array (see ``SAMPLE_FIELDS``), or as a
list of ``Sample`` named tuples when numpy is not installed.  Positions are
in pixels as floats (gaze ``gx``, ``gy`` and resolution ``rx``, ``ry``
already divided by the prescaler), times in milliseconds of the tracker's
clock; every missing value is NaN: the library's missing-value markers
(-32768, 0x8000 in the pupil size), an eye the sample does not carry and a
field group the stream does not send.  Index 0 of the per-eye fields is the
left eye, index 1 the right eye.

Everything else arrives as objects, in stream order: ``Event`` (eye events
with a named ``type``), ``Message``, ``IOEvent`` (buttons, inputs, other
codes) and ``LostData``, the report that data went missing at that place in
the stream.
"""
import collections
import ctypes
import enum
import math
import operator
import struct

from . import records as R

try:
    import numpy as np
except ImportError:  # the package works without numpy
    np = None

NAN = float("nan")
_RECORD = ctypes.sizeof(R.ALLF_DATA)


class EventType(enum.IntEnum):
    START_PARSE = R.DT_START_PARSE
    END_PARSE = R.DT_END_PARSE
    START_BLINK = R.DT_START_BLINK
    END_BLINK = R.DT_END_BLINK
    START_SACCADE = R.DT_START_SACC
    END_SACCADE = R.DT_END_SACC
    START_FIXATION = R.DT_START_FIX
    END_FIXATION = R.DT_END_FIX
    FIXATION_UPDATE = R.DT_FIX_UPDATE
    EYE_EVENT_10 = 10


#: Sample fields: (name, per eye).  ``lost_before`` is True for the first
#: sample after a lost-data report.
SAMPLE_FIELDS = [("time", False), ("flags", False), ("px", True), ("py", True), ("hx", True),
                 ("hy", True), ("pa", True), ("gx", True), ("gy", True), ("rx", False),
                 ("ry", False), ("status", False), ("input", False), ("buttons", False),
                 ("lost_before", False)]
#: ``local_time_s`` is added to the samples that Tracker.samples() hands
#: out (see with_local_time).
Sample = collections.namedtuple("Sample", [f for f, _ in SAMPLE_FIELDS] + ["local_time_s"],
                                defaults=(NAN,))

_EYE_FIELDS = {"px": R.SF_PUPIL_XY, "py": R.SF_PUPIL_XY, "hx": R.SF_HEADREF_XY,
               "hy": R.SF_HEADREF_XY, "pa": R.SF_PUPIL_SIZE, "gx": R.SF_GAZE_XY,
               "gy": R.SF_GAZE_XY}

_EVENT_FIELDS = R._EVENT_VALUES
Event = collections.namedtuple("Event", ["type", "eye", "time", "sttime", "entime", "read",
                                         "status"] + _EVENT_FIELDS)
Event.__doc__ = ("An eye event.  ``type`` is an EventType, ``eye`` EYE_LEFT (0) or EYE_RIGHT "
                 "(1); a binocular recording reports each event once per eye.  Positions in "
                 "pixels, velocities in their units; NaN where the event carries no value.")
Message = collections.namedtuple("Message", ["time", "text"])
IOEvent = collections.namedtuple("IOEvent", ["time", "type", "data"])
LostData = collections.namedtuple("LostData", ["time", "kind", "sample_index"])
LostData.__doc__ = ("Data went missing here.  ``kind`` is 'gap' (packets from the tracker were "
                    "lost on the way) or 'overflow' (the queue was full and discarded items); "
                    "``time`` is that of the last item before the report, ``sample_index`` the "
                    "number of samples of this recording delivered before it.")

if np is not None:
    # A sample array row is the library's FSAMPLE (time, flags, the floats,
    # status, input, buttons at their offsets; 96 bytes), with lost_before
    # in the high byte of its type, which is 0 in a sample (DT_SAMPLE,
    # 0x00C8): the library writes the rows in place, without a copy per
    # field.
    _ROW = ctypes.sizeof(R.FSAMPLE)              # 96 bytes
    _offsets = {f: getattr(R.FSAMPLE, f).offset for f, _ in SAMPLE_FIELDS if f != "lost_before"}
    _offsets["lost_before"] = _LOST = R.FSAMPLE.type.offset + 1
    _TYPE_AT = R.IOEVENT.type.offset
    _formats = {"time": "<u4", "flags": "<u2", "status": "<u2", "input": "<u2",
                "buttons": "<u2", "lost_before": "?"}
    SAMPLE_DTYPE = np.dtype({
        "names": [f for f, _ in SAMPLE_FIELDS],
        "formats": [("<f4", (2,)) if eye else _formats.get(f, "<f4") for f, eye in SAMPLE_FIELDS],
        "offsets": [_offsets[f] for f, _ in SAMPLE_FIELDS],
        "itemsize": _ROW})
    # The block as an array of records: each one's first 96 bytes (the
    # sample row when it is a sample; as plain bytes, which numpy copies
    # many times faster than a row of fields), and the time and type every
    # record has at the same place.
    _BLOCK_VIEW = np.dtype({"names": ["row", "time", "type"],
                            "formats": [f"V{_ROW}", "<u4", "<i2"],
                            "offsets": [0, R.IOEVENT.time.offset, R.IOEVENT.type.offset],
                            "itemsize": ctypes.sizeof(R.ALLF_DATA)})
    # The same row with local_time_s in the place of the record's head data
    # (htype 0 in what trackers stream, and no field of a sample array): the
    # time is written into the rows themselves, not into a copy of them.
    _LOCAL_AT = R.FSAMPLE.hdata.offset
    if _LOCAL_AT % 8 or R.FSAMPLE.hdata.size < 8 or _LOCAL_AT + 8 > _ROW:
        raise ImportError("kestrix: FSAMPLE layout differs from the library's")
    LOCAL_SAMPLE_DTYPE = np.dtype({
        "names": list(SAMPLE_DTYPE.names) + ["local_time_s"],
        "formats": [SAMPLE_DTYPE.fields[f][0] for f in SAMPLE_DTYPE.names] + ["<f8"],
        "offsets": [SAMPLE_DTYPE.fields[f][1] for f in SAMPLE_DTYPE.names] + [_LOCAL_AT],
        "itemsize": _ROW})
else:
    SAMPLE_DTYPE = LOCAL_SAMPLE_DTYPE = None


def with_local_time(samples, to_local_s, in_place=False):
    """The samples with their ``local_time_s``: `to_local_s` maps tracker
    times in milliseconds (a number, or a numpy array) to display-PC
    seconds.  An array comes back as a LOCAL_SAMPLE_DTYPE array (with
    `in_place`, a SAMPLE_DTYPE array's own rows viewed so; else a copy), a
    list of Sample tuples as the same tuples with the field filled in."""
    if np is not None and isinstance(samples, np.ndarray):
        if samples.dtype == SAMPLE_DTYPE and samples.flags.c_contiguous:
            out = (samples if in_place else samples.copy()).view(LOCAL_SAMPLE_DTYPE)
        else:
            out = np.zeros(len(samples), LOCAL_SAMPLE_DTYPE)
            for name in samples.dtype.names:
                if name in out.dtype.names:
                    out[name] = samples[name]
        if len(out):
            out["local_time_s"] = to_local_s(out["time"])
        return out
    return [s._replace(local_time_s=to_local_s(s.time)) for s in samples]


def _nan(v, missing):
    return NAN if v == missing else v


_ETYPES = {int(t): t for t in EventType}


# An eye event as it lies in a record (FEVENT), and its fields put in the
# order of Event: one C call each to read and to reorder.
_FEVENT = struct.Struct("<IhHh2xII23fH2x")
if (_FEVENT.size, struct.calcsize("<IhHh2xII23f")) != (ctypes.sizeof(R.FEVENT),
                                                      R.FEVENT.status.offset):
    raise ImportError("kestrix: FEVENT layout differs from the library's")
_EVENT_ORDER = operator.itemgetter(1, 3, 0, 4, 5, 2, 29, *range(6, 29))


def _event(fe):
    vals = []
    for name in _EVENT_FIELDS:
        v = getattr(fe, name)
        vals.append(_nan(v, 32768.0 if name in R._EVENT_UNSIGNED else -32768.0))
    try:
        etype = EventType(fe.type)
    except ValueError:
        etype = fe.type
    return Event(etype, fe.eye, fe.time, fe.sttime, fe.entime, fe.read, fe.status, *vals)


def _other(rec, last_time, sample_index):
    t = rec.io.type
    if 1 <= t <= 10:
        return _event(rec.fe)
    if t == R.DT_MESSAGE:
        n = min(rec.im.length, 260)
        return Message(rec.im.time, bytes(rec.im.text[:n]).decode("utf-8", "replace"))
    if t == R.DT_LOST_DATA:
        kind = "overflow" if rec.io.data == R.KX_LOST_OVERFLOW else "gap"
        return LostData(last_time, kind, sample_index)
    return IOEvent(rec.io.time, t, rec.io.data)


def _sample_tuple(fs, lost_before):
    flags = fs.flags
    eyes = (bool(flags & R.SF_LEFT), bool(flags & R.SF_RIGHT))
    out = {}
    for name, group in _EYE_FIELDS.items():
        missing = 32768.0 if name == "pa" else -32768.0
        v = getattr(fs, name)
        out[name] = tuple(_nan(v[e], missing) if eyes[e] and flags & group else NAN
                          for e in (0, 1))
    for name in ("rx", "ry"):
        out[name] = _nan(getattr(fs, name), -32768.0) if flags & R.SF_RESOLUTION else NAN
    return Sample(fs.time, flags, out["px"], out["py"], out["hx"], out["hy"], out["pa"],
                  out["gx"], out["gy"], out["rx"], out["ry"], fs.status, fs.input, fs.buttons,
                  lost_before)


class Collector:
    """Takes blocks of ALLF_DATA records in stream order, as
    kestrix_get_float_data_block delivers them with KX_BLOCK_MISSING_NAN,
    and keeps what has not been handed out yet."""

    def __init__(self, use_numpy=True):
        self.use_numpy = use_numpy and np is not None
        self.reset()

    def reset(self):
        self.samples = []        # numpy arrays, or Sample tuples
        self.events = []
        self._pending = []       # blocks' other items not decoded yet (numpy)
        self.sample_count = 0    # samples delivered since the reset
        self.last_time = 0
        self.lost_pending = False

    def add(self, buf, n):
        if n <= 0:
            return
        if self.use_numpy:
            self._add_numpy(buf, n)
        else:
            self._add_plain(buf, n)

    def _add_plain(self, buf, n):
        for i in range(n):
            rec = buf[i]
            if rec.io.type == R.DT_SAMPLE:
                self.samples.append(_sample_tuple(rec.fs, self.lost_pending))
                self.lost_pending = False
                self.sample_count += 1
                self.last_time = rec.fs.time
                continue
            item = _other(rec, self.last_time, self.sample_count)
            if isinstance(item, LostData):
                self.lost_pending = True
            else:
                self.last_time = item.time
            self.events.append(item)

    def _add_numpy(self, buf, n):
        # The samples' rows are taken out of the block in one copy; the
        # other items stay records, as bytes, until events() asks for them
        # (a few numpy calls a block, whatever it holds).
        rec = np.frombuffer(buf, _BLOCK_VIEW, count=n)
        types = rec["type"]
        is_sample = types == R.DT_SAMPLE
        m = int(np.count_nonzero(is_sample))
        if m == n:
            rows = rec["row"].copy()
            self.last_time = int(rec["time"][n - 1])
            lost_at = ()
        else:
            others = np.flatnonzero(~is_sample)
            otypes = types[others].tolist()
            before = (others - np.arange(len(others)) + self.sample_count).tolist()
            times = rec["time"]
            lost_at, lost_times = [], {}
            if R.DT_LOST_DATA in otypes:
                # a report's time: that of the last item before it that is
                # not itself a report
                for rank, t in enumerate(otypes):
                    if t != R.DT_LOST_DATA:
                        continue
                    j = int(others[rank]) - 1
                    while j >= 0 and types[j] == R.DT_LOST_DATA:
                        j -= 1
                    lost_times[rank] = int(times[j]) if j >= 0 else self.last_time
                    lost_at.append(before[rank])
            j = n - 1
            while j >= 0 and types[j] == R.DT_LOST_DATA:
                j -= 1
            if j >= 0:
                self.last_time = int(times[j])
            raw = np.frombuffer(buf, np.dtype((np.void, ctypes.sizeof(R.ALLF_DATA))), count=n)[others]
            self._pending.append((False, raw, otypes, before, lost_times))
            rows = rec["row"][is_sample] if m else None
        if not m:
            if lost_at:
                self.lost_pending = True
            return
        self._mark_lost(rows, m, lost_at)
        self.samples.append(rows)
        self.sample_count += m

    def _mark_lost(self, rows, m, lost_at):
        """lost_before of the first sample after each report (the stream
        sample indices in lost_at; a report after the last sample marks the
        next block's first)."""
        lb = rows.view(np.uint8)  # lost_before of row j: lb[j * _ROW + _LOST]
        if self.lost_pending:
            lb[_LOST] = 1
            self.lost_pending = False
        for k in lost_at:
            j = k - self.sample_count
            if j < m:
                lb[j * _ROW + _LOST] = 1
            else:
                self.lost_pending = True

    def add_split(self, samples, m, others, no, before, times=None):
        """Takes what kestrix_get_float_data_split delivered: m samples at
        the start of the numpy array `samples` (of SAMPLE_DTYPE or
        LOCAL_SAMPLE_DTYPE, written in place by the library; kept, not
        copied), no other items in the ctypes array `others`, before[k]
        samples ahead of others[k].  `times`: the samples' ``time`` field
        when the caller has it at hand."""
        lost_at = []
        if m and times is None:
            times = samples["time"]
        if no:
            size = _RECORD
            raw = ctypes.string_at(others, no * size)
            b = before[:no]
            # the low byte of each item's type (every code but a sample's is
            # below 256)
            tbytes = raw[_TYPE_AT::size]
            lost_times = {}
            if R.DT_LOST_DATA in tbytes:
                # A report's time: that of the last item before it that is
                # not a report (a sample, another item, or the last block's).
                last, prev = self.last_time, 0
                for k, t in enumerate(tbytes):
                    if b[k] > prev:
                        last, prev = int(times[b[k] - 1]), b[k]
                    if t == R.DT_LOST_DATA:
                        lost_times[k] = last
                        lost_at.append(b[k] + self.sample_count)
                    else:
                        last = others[k].io.time
            k = no - 1
            while k >= 0 and tbytes[k] == R.DT_LOST_DATA:
                k -= 1
            if k >= 0 and b[k] >= m:  # no sample after it
                self.last_time = others[k].io.time
            elif m:
                self.last_time = int(times[m - 1])
            self._pending.append((True, raw, b, self.sample_count, lost_times))
        elif m:
            self.last_time = int(times[m - 1])
        if m:
            rows = samples[:m]
            if self.lost_pending or lost_at:
                self._mark_lost(rows, m, lost_at)
            self.samples.append(rows)
            self.sample_count += m
        elif lost_at:
            self.lost_pending = True

    def _decode_pending(self):
        size = ctypes.sizeof(R.ALLF_DATA)
        new, unpack, etypes = tuple.__new__, _FEVENT.unpack_from, _ETYPES
        events = self.events
        for from_split, raw, otypes, before, lost_times in self._pending:
            if from_split:
                # (raw bytes, before[] of the call, samples ahead of the call)
                b, base = otypes, before
                otypes = [int.from_bytes(raw[k * size + _TYPE_AT:k * size + _TYPE_AT + 2], "little",
                                         signed=True) for k in range(len(b))]
                before = [x + base for x in b]
            mv = memoryview(raw).cast("B")
            for rank, t in enumerate(otypes):
                if 1 <= t <= 10:
                    # an eye event, whose missing values the library made NaN
                    r = _EVENT_ORDER(unpack(mv, rank * size))
                    events.append(new(Event, (etypes.get(t, t), *r[1:])))
                    continue
                rec = R.ALLF_DATA.from_buffer_copy(mv[rank * size:(rank + 1) * size])
                events.append(_other(rec, lost_times.get(rank, 0), before[rank]))
        self._pending = []

    def take_samples(self):
        s, self.samples = self.samples, []
        if not self.use_numpy:
            return s
        if not s:
            return np.empty(0, SAMPLE_DTYPE)
        # the split read's rows come with their local times (LOCAL_SAMPLE_DTYPE)
        want = LOCAL_SAMPLE_DTYPE if s[0].dtype == LOCAL_SAMPLE_DTYPE else SAMPLE_DTYPE
        s = [a if a.dtype == want else a.view(want) for a in s]
        return s[0] if len(s) == 1 else np.concatenate(s)

    def take_events(self):
        if self._pending:
            self._decode_pending()
        e, self.events = self.events, []
        return e
