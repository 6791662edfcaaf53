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

from . import records as R

try:
    import numpy as np
except ImportError:  # the package works without numpy
    np = None

NAN = float("nan")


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
Sample = collections.namedtuple("Sample", [f for f, _ in SAMPLE_FIELDS])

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
    # A sample array row is the first 80 bytes of the library's FSAMPLE
    # (time, flags, the floats, status, input, buttons at their offsets),
    # with lost_before in the byte where FSAMPLE has its type: the rows are
    # made in place, without a copy per field.
    _F32 = ctypes.sizeof(R.ALLF_DATA) // 4       # 67 floats per record
    _ROW = R.FSAMPLE.htype.offset + 2            # 80 bytes
    _offsets = {f: getattr(R.FSAMPLE, f).offset for f, _ in SAMPLE_FIELDS if f != "lost_before"}
    _offsets["lost_before"] = R.FSAMPLE.type.offset
    _formats = {"time": "<u4", "flags": "<u2", "status": "<u2", "input": "<u2",
                "buttons": "<u2", "lost_before": "?"}
    SAMPLE_DTYPE = np.dtype({
        "names": [f for f, _ in SAMPLE_FIELDS],
        "formats": [("<f4", (2,)) if eye else _formats.get(f, "<f4") for f, eye in SAMPLE_FIELDS],
        "offsets": [_offsets[f] for f, _ in SAMPLE_FIELDS],
        "itemsize": _ROW})
    _TYPE = R.FSAMPLE.type.offset // 2
    _NPT = {ctypes.c_uint32: "<u4", ctypes.c_int16: "<i2", ctypes.c_uint16: "<u2",
            ctypes.c_float: "<f4"}
    # An ALLF_DATA array seen as eye events: (time, type, read, eye, sttime,
    # entime, the 23 values, status) per record.
    _FEVENT_VIEW = np.dtype({"names": [f for f, _ in R.FEVENT._fields_],
                             "formats": [_NPT[t] for _, t in R.FEVENT._fields_],
                             "offsets": [getattr(R.FEVENT, f).offset for f, _ in R.FEVENT._fields_],
                             "itemsize": ctypes.sizeof(R.ALLF_DATA)})
else:
    SAMPLE_DTYPE = None


def _nan(v, missing):
    return NAN if v == missing else v


_ETYPES = {int(t): t for t in EventType}


def _event_from_row(r):
    # r: a row of _FEVENT_VIEW, whose missing values the library made NaN
    return Event(_ETYPES.get(r[1], r[1]), r[3], r[0], r[4], r[5], r[2], r[-1], *r[6:-1])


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
        f32 = np.frombuffer(buf, np.float32, count=n * _F32).reshape(n, _F32)
        u16 = f32.view(np.uint16)
        types = u16[:, _TYPE]
        is_sample = types == R.DT_SAMPLE
        idx = np.flatnonzero(is_sample)
        m = len(idx)
        lost_at = []  # stream sample index of each lost-data report
        if m < n:
            times = f32.view(np.uint32)[:, 0]
            others = np.flatnonzero(~is_sample)
            before = (np.cumsum(is_sample)[others] + self.sample_count).tolist()
            t_others = types[others]
            eye = others[(t_others >= 1) & (t_others <= 10)]
            ev_rows = {}
            if len(eye):
                view = np.frombuffer(buf, _FEVENT_VIEW, count=n)
                ev_rows = dict(zip(eye.tolist(), view[eye].tolist()))
            for i, k in zip(others.tolist(), before):
                if i in ev_rows:
                    self.events.append(_event_from_row(ev_rows[i]))
                    continue
                j = i - 1  # the last item before that is not itself a report
                while j >= 0 and types[j] == R.DT_LOST_DATA:
                    j -= 1
                item = _other(buf[i], int(times[j]) if j >= 0 else self.last_time, k)
                if isinstance(item, LostData):
                    lost_at.append(k)
                self.events.append(item)
            j = n - 1
            while j >= 0 and types[j] == R.DT_LOST_DATA:
                j -= 1
            if j >= 0:
                self.last_time = int(times[j])
        elif m:
            self.last_time = int(f32.view(np.uint32)[n - 1, 0])
        lb = np.zeros(m, bool)
        if m and self.lost_pending:
            lb[0] = True
            self.lost_pending = False
        for k in lost_at:
            j = k - self.sample_count
            if j < m:
                lb[j] = True
            else:
                self.lost_pending = True
        if not m:
            return
        # the library has made every missing value NaN already
        rows = f32[:, :_ROW // 4].copy() if m == n else f32[idx, :_ROW // 4]
        b = rows.view(np.uint8)
        b[:, _TYPE * 2] = lb
        b[:, _TYPE * 2 + 1] = 0
        self.samples.append(rows)
        self.sample_count += m

    def take_samples(self):
        s, self.samples = self.samples, []
        if not self.use_numpy:
            return s
        if not s:
            return np.empty(0, SAMPLE_DTYPE)
        rows = s[0] if len(s) == 1 else np.concatenate(s)
        return rows.view(SAMPLE_DTYPE).reshape(len(rows))

    def take_events(self):
        e, self.events = self.events, []
        return e
