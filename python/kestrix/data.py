"""Samples and events in the project's data vocabulary (docs/data-format.md).

The same columns, units and missing values as the example experiment's CSV
files and ``kestrix stream --csv``: one table of samples, one of events,
never mixed.  The tables below are the vocabulary; one more column is one
more line in them.

::

    samples, events = tracker.samples(), tracker.events()
    srec = kestrix.data.sample_records(samples, trial=1, rate_hz=2000)
    erec = kestrix.data.event_records(events, trial=1)
    kestrix.data.write_csv("samples.csv", srec)
    df = kestrix.data.to_dataframe(srec)          # with pandas

``sample_records`` and ``event_records`` give numpy arrays of the record
form (``SAMPLE_RECORD``, ``EVENT_RECORD``): fixed little-endian layouts
whose field names are the column names, NaN (or -1 in whole-number fields)
where a value is missing.  numpy is needed here; pandas only for
``to_dataframe``.
"""
import csv
import io
import math

from . import records as R
from .items import Event, IOEvent, LostData, Message

try:
    import numpy as np
except ImportError:  # the rest of the package works without numpy
    np = None

# (column, record type, CSV format).  "d": a whole number; "": text.
SAMPLE_TABLE = [
    ("trial", "<i4", "d"),
    ("time_ms", "<u4", "d"),
    ("derived_time_ms", "<f8", ".1f"),
    ("local_time_s", "<f8", ".6f"),
    ("left_gaze_x_px", "<f4", ".2f"),
    ("left_gaze_y_px", "<f4", ".2f"),
    ("left_pupil_area_au", "<f4", ".0f"),
    ("right_gaze_x_px", "<f4", ".2f"),
    ("right_gaze_y_px", "<f4", ".2f"),
    ("right_pupil_area_au", "<f4", ".0f"),
    ("left_href_x_au", "<f4", ".0f"),
    ("left_href_y_au", "<f4", ".0f"),
    ("right_href_x_au", "<f4", ".0f"),
    ("right_href_y_au", "<f4", ".0f"),
    ("left_pupil_x_au", "<f4", ".0f"),
    ("left_pupil_y_au", "<f4", ".0f"),
    ("right_pupil_x_au", "<f4", ".0f"),
    ("right_pupil_y_au", "<f4", ".0f"),
    ("resolution_x_px_per_deg", "<f4", ".2f"),
    ("resolution_y_px_per_deg", "<f4", ".2f"),
    ("status", "<i4", "d"),
    ("input", "<i4", "d"),
    ("buttons", "<i4", "d"),
]

EVENT_TABLE = [
    ("trial", "<i4", "d"),
    ("time_ms", "<u4", "d"),
    ("type", "<i4", "type"),
    ("eye", "<i4", "eye"),
    ("start_ms", "<f8", ".0f"),
    ("end_ms", "<f8", ".0f"),
    ("duration_ms", "<f8", ".0f"),
    ("start_x_px", "<f4", ".2f"),
    ("start_y_px", "<f4", ".2f"),
    ("end_x_px", "<f4", ".2f"),
    ("end_y_px", "<f4", ".2f"),
    ("avg_x_px", "<f4", ".2f"),
    ("avg_y_px", "<f4", ".2f"),
    ("avg_pupil_area_au", "<f4", ".0f"),
    ("peak_velocity_deg_per_s", "<f4", ".2f"),
    ("data", "<i4", "d"),
    ("loss", "<i4", "loss"),
    ("text", "S260", ""),
]

SAMPLE_COLUMNS = [c for c, _, _ in SAMPLE_TABLE]
EVENT_COLUMNS = [c for c, _, _ in EVENT_TABLE]

#: The one spelling of each item type (code -> word).
TYPE_WORDS = {
    **R.EVENT_NAMES,
    R.DT_MESSAGE: "message", R.DT_BUTTONS: "buttons", R.DT_INPUTS: "inputs",
    R.DT_LOST_DATA: "lost_data",
}
OTHER_WORD = "io_event"
#: 2: messages of ``kestrix relay`` that did not reach the subscriber.
LOSS_WORDS = {R.KX_LOST_GAP: "gap", R.KX_LOST_OVERFLOW: "overflow", 2: "relay"}
EYE_WORDS = {R.EYE_LEFT: "left", R.EYE_RIGHT: "right"}
#: End events: they carry an end time and a duration.
END_TYPES = frozenset({R.DT_END_PARSE, R.DT_END_BLINK, R.DT_END_SACC, R.DT_END_FIX,
                       R.DT_FIX_UPDATE})


def _record_dtype(table):
    names, formats, offsets, pos = [], [], [], 0
    for name, fmt, _ in table:
        size = int(fmt[1:]) if fmt[0] == "S" else int(fmt[2:])
        align = 1 if fmt[0] == "S" else size
        pos = (pos + align - 1) // align * align
        names.append(name)
        formats.append(fmt)
        offsets.append(pos)
        pos += size
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": (pos + 7) // 8 * 8})


if np is not None:
    SAMPLE_RECORD = _record_dtype(SAMPLE_TABLE)
    EVENT_RECORD = _record_dtype(EVENT_TABLE)
    assert SAMPLE_RECORD.itemsize == 104 and EVENT_RECORD.itemsize == 344
else:
    SAMPLE_RECORD = EVENT_RECORD = None

# A tracker value that stands for "none": its missing markers, and nothing
# a real position, size or velocity reaches.
_FAR = 30000.0


def _need_numpy():
    if np is None:
        raise RuntimeError("kestrix.data needs numpy (Debian: python3-numpy)")


def _valid(v):
    return np.isfinite(v) & (np.abs(v) < _FAR)


def derived_times(time_ms, rate_hz):
    """Sub-millisecond sample times: the k-th sample of a run sharing one
    ``time_ms`` gets ``time_ms + k * 1000 / rate_hz`` above 1000 Hz."""
    _need_numpy()
    t = np.asarray(time_ms, dtype=np.float64)
    if not rate_hz or rate_hz <= 1000 or len(t) == 0:
        return t.copy()
    new = np.empty(len(t), dtype=bool)
    new[0] = True
    np.not_equal(t[1:], t[:-1], out=new[1:])
    starts = np.flatnonzero(new)
    k = np.arange(len(t)) - starts[np.cumsum(new) - 1]
    return t + k * (1000.0 / rate_hz)


def sample_records(samples, trial=1, rate_hz=0, local_time_s=None):
    """The samples of ``Tracker.samples()`` (a numpy array, or a list of
    Sample tuples) as an array of SAMPLE_RECORD.  `rate_hz` is the sample
    rate (for ``derived_time_ms``); `local_time_s` an optional array of
    display-PC times, one per sample."""
    _need_numpy()
    if not isinstance(samples, np.ndarray):
        from .items import SAMPLE_DTYPE
        arr = np.zeros(len(samples), SAMPLE_DTYPE)
        for i, s in enumerate(samples):
            for f in SAMPLE_DTYPE.names:
                arr[f][i] = getattr(s, f)
        samples = arr
    n = len(samples)
    out = np.zeros(n, SAMPLE_RECORD)
    names = set(samples.dtype.names)
    flags = samples["flags"].astype(np.uint32)
    out["trial"] = trial
    out["time_ms"] = samples["time"]
    out["derived_time_ms"] = derived_times(samples["time"], rate_hz)
    if local_time_s is not None:
        out["local_time_s"] = local_time_s
    elif "local_time_s" in names:
        out["local_time_s"] = samples["local_time_s"]
    else:
        out["local_time_s"] = np.nan
    eyes = ((flags & R.SF_LEFT) != 0, (flags & R.SF_RIGHT) != 0)

    def put(col, values, present):
        v = values.astype(np.float32)
        out[col] = np.where(present & _valid(v), v, np.float32("nan"))

    for e, side in enumerate(("left", "right")):
        gaze = eyes[e] & ((flags & R.SF_GAZE_XY) != 0)
        gx, gy = samples["gx"][:, e], samples["gy"][:, e]
        ok = gaze & _valid(gx) & _valid(gy)
        put(f"{side}_gaze_x_px", gx, ok)
        put(f"{side}_gaze_y_px", gy, ok)
        pa = samples["pa"][:, e]
        put(f"{side}_pupil_area_au", pa, eyes[e] & ((flags & R.SF_PUPIL_SIZE) != 0) & (pa > 0))
        for f, group, col in (("hx", R.SF_HEADREF_XY, "href_x"), ("hy", R.SF_HEADREF_XY, "href_y"),
                              ("px", R.SF_PUPIL_XY, "pupil_x"), ("py", R.SF_PUPIL_XY, "pupil_y")):
            put(f"{side}_{col}_au", samples[f][:, e], eyes[e] & ((flags & group) != 0))
    res = (flags & R.SF_RESOLUTION) != 0
    ok = res & _valid(samples["rx"]) & _valid(samples["ry"])
    put("resolution_x_px_per_deg", samples["rx"], ok)
    put("resolution_y_px_per_deg", samples["ry"], ok)
    for col, flag in (("status", R.SF_STATUS), ("input", R.SF_INPUTS), ("buttons", R.SF_BUTTONS)):
        w = samples[col].astype(np.int32)
        ok = (flags & flag) != 0
        if col == "input":
            ok &= w != R.UVALUE_MISSING
        out[col] = np.where(ok, w, -1)
    return out


def _num(v, fallback=math.nan):
    return fallback if v is None else v


def _pos(v, present):
    return v if present and math.isfinite(v) and abs(v) < _FAR else math.nan


def event_records(events, trial=1):
    """The items of ``Tracker.events()`` (Event, Message, IOEvent,
    LostData) as an array of EVENT_RECORD, in their order."""
    _need_numpy()
    out = np.zeros(len(events), EVENT_RECORD)
    nan = math.nan
    for i, ev in enumerate(events):
        r = out[i]
        r["trial"] = trial
        r["eye"] = -1
        r["data"] = -1
        r["loss"] = -1
        for c in ("start_ms", "end_ms", "duration_ms", "start_x_px", "start_y_px", "end_x_px",
                  "end_y_px", "avg_x_px", "avg_y_px", "avg_pupil_area_au",
                  "peak_velocity_deg_per_s"):
            r[c] = nan
        if isinstance(ev, Event):
            t, rd = int(ev.type), ev.read
            r["type"], r["time_ms"] = t, ev.time
            r["eye"] = ev.eye if ev.eye in (R.EYE_LEFT, R.EYE_RIGHT) else -1
            r["start_ms"] = ev.sttime
            if t in END_TYPES and ev.entime:
                r["end_ms"] = ev.entime
                r["duration_ms"] = float(ev.entime) - float(ev.sttime)
            for c, (x, y), flag in (("start", (ev.gstx, ev.gsty), R.RD_START_POS),
                                    ("end", (ev.genx, ev.geny), R.RD_END_POS),
                                    ("avg", (ev.gavx, ev.gavy), R.RD_AVG_POS)):
                ok = bool(rd & flag) and not math.isnan(_pos(x, True)) and not math.isnan(
                    _pos(y, True))
                r[f"{c}_x_px"] = _pos(x, ok)
                r[f"{c}_y_px"] = _pos(y, ok)
            ava = ev.ava
            r["avg_pupil_area_au"] = _pos(ava, bool(rd & R.RD_PUPIL_SIZE) and ava > 0)
            r["peak_velocity_deg_per_s"] = _pos(ev.pvel, bool(rd & R.RD_VELOCITY))
        elif isinstance(ev, Message):
            r["type"], r["time_ms"] = R.DT_MESSAGE, ev.time
            r["text"] = ev.text.encode("utf-8")[:260]
        elif isinstance(ev, LostData):
            r["type"], r["time_ms"] = R.DT_LOST_DATA, ev.time
            r["loss"] = R.KX_LOST_OVERFLOW if ev.kind == "overflow" else R.KX_LOST_GAP
        elif isinstance(ev, IOEvent):
            r["type"], r["time_ms"], r["data"] = ev.type, ev.time, ev.data
        else:
            raise TypeError(f"not a data stream item: {ev!r}")
    return out


def type_word(code):
    """The vocabulary's word for an item type code."""
    return TYPE_WORDS.get(int(code), OTHER_WORD)


def _cell(value, fmt):
    if fmt == "":
        return value.rstrip(b"\0").decode("utf-8", "replace") if isinstance(value, bytes) else value
    if fmt == "type":
        return type_word(value)
    if fmt == "eye":
        return EYE_WORDS.get(int(value), "")
    if fmt == "loss":
        return LOSS_WORDS.get(int(value), "")
    if fmt == "d":
        v = int(value)
        return "" if v < 0 else str(v)
    v = float(value)
    if math.isnan(v):
        return ""
    return format(v, fmt)


def _table_of(records):
    return SAMPLE_TABLE if records.dtype == SAMPLE_RECORD else EVENT_TABLE


def rows(records, missing=""):
    """Rows of text cells of an array of records, in the vocabulary's
    number formats; `missing` stands for a missing value."""
    table = _table_of(records)
    cols = [(records[c].tolist(), f) for c, _, f in table]
    for i in range(len(records)):
        row = [_cell(vals[i], f) for vals, f in cols]
        yield [c if c != "" else missing for c in row] if missing else row


def write_csv(path_or_file, records):
    """Writes an array of SAMPLE_RECORD or EVENT_RECORD as the
    vocabulary's CSV: a header of the column names, one row per record,
    empty fields for missing values."""
    table = _table_of(records)
    own = isinstance(path_or_file, (str, bytes)) or hasattr(path_or_file, "__fspath__")
    f = open(path_or_file, "w", newline="") if own else path_or_file
    try:
        w = csv.writer(f, lineterminator="\n")
        w.writerow([c for c, _, _ in table])
        w.writerows(rows(records))
    finally:
        if own:
            f.close()


def to_dataframe(records):
    """An array of SAMPLE_RECORD or EVENT_RECORD (or what
    ``Tracker.samples()`` / ``Tracker.events()`` returned) as a pandas
    DataFrame with the vocabulary's columns: NaN for missing values, the
    event type, eye and loss as their words, whole-number columns as
    pandas' nullable integers."""
    import pandas as pd
    _need_numpy()
    if not isinstance(records, np.ndarray) or records.dtype not in (SAMPLE_RECORD, EVENT_RECORD):
        if isinstance(records, np.ndarray) or (records and not hasattr(records[0], "read")
                                               and hasattr(records[0], "flags")):
            records = sample_records(records)
        else:
            records = event_records(list(records))
    table = _table_of(records)
    data = {}
    for c, _, f in table:
        v = records[c]
        if f == "type":
            data[c] = [type_word(x) for x in v.tolist()]
        elif f in ("eye", "loss"):
            words = EYE_WORDS if f == "eye" else LOSS_WORDS
            data[c] = pd.array([words.get(x) for x in v.tolist()], dtype="string")
        elif f == "":
            data[c] = [x.rstrip(b"\0").decode("utf-8", "replace") for x in v.tolist()]
        elif f == "d" and c not in ("trial", "time_ms"):
            data[c] = pd.array(np.where(v < 0, None, v).tolist(), dtype="Int64")
        else:
            data[c] = v
    return pd.DataFrame(data, columns=[c for c, _, _ in table])


def csv_text(records):
    """The CSV of `records` as one string (for tests and small tables)."""
    b = io.StringIO()
    write_csv(b, records)
    return b.getvalue()
