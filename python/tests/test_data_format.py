"""One recording, three writers: the example experiment's files, kestrix
stream's files and this package's (kestrix.data, kestrix.bids) must agree
field by field, CSV and BIDS alike; and the BIDS samples read back with
pandas are the CSV's."""
import csv
import ctypes
import gzip
import json
import math
import os
import subprocess

import pytest

np = pytest.importorskip("numpy")

import kestrix  # noqa: E402
from kestrix import bids, data
from kestrix import records as R
from kestrix.items import Collector

RATE = 2000
NAN = float("nan")


def _sample(t, lx=512.3, ly=384.1, lpa=1032.0, rx=515.5, ry=383.25, rpa=1029.0, status=0x4000,
            inp=3):
    d = R.ALLF_DATA()
    s = d.fs
    s.time, s.type = t, R.DT_SAMPLE
    s.flags = (R.SF_LEFT | R.SF_RIGHT | R.SF_GAZE_XY | R.SF_PUPIL_SIZE | R.SF_RESOLUTION | R.SF_STATUS
               | R.SF_BUTTONS | R.SF_INPUTS | R.SF_HEADREF_XY | R.SF_PUPIL_XY)
    s.gx[0], s.gy[0], s.pa[0], s.gx[1], s.gy[1], s.pa[1] = lx, ly, lpa, rx, ry, rpa
    s.hx[0], s.hy[0], s.hx[1], s.hy[1] = -1200.0, 340.0, -1100.0, 350.0
    s.px[0], s.py[0], s.px[1], s.py[1] = 812.0, -95.0, 790.0, -90.0
    s.rx, s.ry = 37.5, 36.25
    s.status, s.input, s.buttons = status, inp, 1
    return d


def _event(code, eye, st, en, x=500.0, y=380.0, read=None):
    d = R.ALLF_DATA()
    e = d.fe
    e.type, e.eye, e.sttime, e.entime = code, eye, st, en
    e.time = st if code in (R.DT_START_FIX, R.DT_START_SACC, R.DT_START_BLINK) else en
    e.read = read if read is not None else (R.RD_START_POS | R.RD_END_POS | R.RD_AVG_POS
                                            | R.RD_PUPIL_SIZE | R.RD_VELOCITY)
    for f in R._EVENT_VALUES:
        setattr(e, f, NAN)
    e.gstx, e.gsty, e.genx, e.geny, e.gavx, e.gavy = x, y, x + 1.5, y - 0.25, x + 0.5, y
    e.ava, e.pvel = 1031.0, 412.25
    return d


def _io(code, time, value):
    d = R.ALLF_DATA()
    d.io.type, d.io.time, d.io.data = code, time, value
    return d


def _message(time, text):
    d = R.ALLF_DATA()
    b = text.encode()
    d.im.type, d.im.time, d.im.length = R.DT_MESSAGE, time, len(b)
    ctypes.memmove(d.im.text, b, len(b))
    return d


def recording():
    """Stream order, as the block read delivers it (missing values NaN)."""
    out = [_io(R.DT_LOST_DATA, 0, R.KX_LOST_OVERFLOW)]  # before any item
    t = 10000
    for i in range(40):
        t = 10000 + i // 2  # two samples a millisecond
        if i == 7:
            out.append(_sample(t, lx=NAN, ly=NAN, lpa=0.0))  # left eye lost
        elif i == 8:
            out.append(_sample(t, rpa=0.0, status=0))  # no right pupil
        else:
            out.append(_sample(t, lx=512.3 + i, ly=384.1 - i * 0.5, inp=0x8000 if i == 1 else 3))
        if i == 3:
            out.append(_event(R.DT_START_FIX, R.EYE_LEFT, 9990, 0, read=R.RD_START_POS))
        if i == 10:
            out.append(_message(t, 'STIM "dot", 3'))
            out.append(_message(t, "tab\there"))
        if i == 12:
            out.append(_event(R.DT_END_FIX, R.EYE_LEFT, 9990, t))
            out.append(_event(R.DT_END_FIX, R.EYE_RIGHT, 9991, t))
        if i == 20:
            out.append(_io(R.DT_LOST_DATA, 0, R.KX_LOST_GAP))
        if i == 25:
            out.append(_event(R.DT_END_BLINK, R.EYE_RIGHT, t - 9, t, NAN, NAN,
                              read=0))
            out.append(_io(R.DT_BUTTONS, t, 0x0101))
            out.append(_io(R.DT_INPUTS, t, 7))
        if i == 30:
            out.append(_event(R.DT_END_SACC, R.EYE_LEFT, t - 20, t, 100.0, 200.0))
    return out


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    prog = os.environ.get("KESTRIX_DATA_REPLAY")
    if not prog:
        pytest.skip("KESTRIX_DATA_REPLAY is not set (the build's data_replay)")
    d = tmp_path_factory.mktemp("replay")
    items = recording()
    buf = (R.ALLF_DATA * len(items))(*items)
    (d / "records.bin").write_bytes(bytes(buf))
    subprocess.run([prog, str(d / "records.bin"), str(d), str(RATE)], check=True, timeout=60)

    # This package: the block as Tracker.samples() / events() hand it over.
    c = Collector()
    c.add(buf, len(items))
    samples, events = c.take_samples(), c.take_events()
    sr = data.sample_records(samples, trial=1, rate_hz=RATE)
    er = data.event_records(events, trial=1)
    py = d / "python"
    py.mkdir()
    data.write_csv(py / "samples.csv", sr)
    data.write_csv(py / "events.csv", er)
    bids.write(str(py / "bids"), [(samples, events)], task="replay", sampling_frequency=RATE)
    return d


def _csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


WRITERS = ["experiment", "stream", "python"]


@pytest.mark.parametrize("name", ["samples.csv", "events.csv"])
def test_the_three_writers_agree_field_by_field(written, name):
    tables = {w: _csv(written / w / name) for w in WRITERS}
    header = tables["python"][0]
    assert header == (data.SAMPLE_COLUMNS if name == "samples.csv" else data.EVENT_COLUMNS)
    n = len(tables["python"])
    assert n > 10
    for w in ("experiment", "stream"):
        t = tables[w]
        assert t[0] == header, w
        assert len(t) == n, w
        for i in range(1, n):
            for col, a, b in zip(header, t[i], tables["python"][i]):
                assert a == b, f"{w} {name} row {i} {col}: {a!r}, python {b!r}"


def test_the_vocabulary_is_as_written_down(written):
    s = _csv(written / "python" / "samples.csv")
    h = s[0]
    row = dict(zip(h, s[1]))
    assert row["time_ms"] == "10000" and row["derived_time_ms"] == "10000.0"
    assert dict(zip(h, s[2]))["derived_time_ms"] == "10000.5"  # derived, 2000 Hz
    assert row["local_time_s"] == ""
    assert row["status"] == "16384"  # a decimal number
    assert row["input"] == "3" and dict(zip(h, s[2]))["input"] == ""  # 0x8000: missing
    lost = dict(zip(h, s[8]))
    assert lost["left_gaze_x_px"] == lost["left_pupil_area_au"] == ""
    assert dict(zip(h, s[9]))["right_pupil_area_au"] == ""  # pupil area 0: no pupil

    e = _csv(written / "python" / "events.csv")
    rows = [dict(zip(e[0], r)) for r in e[1:]]
    types = [r["type"] for r in rows]
    assert types[0] == "lost_data" and rows[0]["loss"] == "overflow"
    gap = rows[types.index("lost_data", 1)]
    assert gap["loss"] == "gap" and gap["time_ms"] == "10010"  # the sample before it
    fix = rows[types.index("fixation_end")]
    assert (fix["start_ms"], fix["end_ms"], fix["duration_ms"]) == ("9990", "10006", "16")
    start = rows[types.index("fixation_start")]
    assert start["end_ms"] == start["duration_ms"] == start["end_x_px"] == ""
    assert rows[types.index("message")]["text"] == 'STIM "dot", 3'
    assert {"blink_end", "saccade_end", "buttons", "inputs"} <= set(types)


def _tree(root):
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            rel = os.path.relpath(p, root)
            if f.endswith(".gz"):
                with gzip.open(p, "rt") as g:
                    out[rel] = g.read()
            elif f.endswith(".json"):
                with open(p) as g:
                    out[rel] = json.load(g)
            else:
                with open(p) as g:
                    out[rel] = g.read()
    return out


def test_the_three_bids_datasets_agree(written):
    trees = {w: _tree(written / w / "bids") for w in WRITERS}
    names = sorted(trees["python"])
    assert "sub-01/beh/sub-01_task-replay_run-1_recording-eye1_physio.tsv.gz" in names
    assert "sub-01/beh/sub-01_task-replay_run-1_events.tsv" in names
    for w in ("experiment", "stream"):
        assert sorted(trees[w]) == names, w
        for n in names:
            a, b = trees[w][n], trees["python"][n]
            if isinstance(b, str):
                for i, (la, lb) in enumerate(zip(a.splitlines(), b.splitlines())):
                    assert la == lb, f"{w} {n} line {i + 1}"
                assert len(a.splitlines()) == len(b.splitlines()), f"{w} {n}"
            else:
                assert a == b, f"{w} {n}"


def test_bids_samples_read_back_with_pandas_are_the_csv(written):
    pd = pytest.importorskip("pandas")
    s = pd.read_csv(written / "experiment" / "samples.csv")
    side = json.load(open(written / "experiment" / "bids" / "sub-01" / "beh"
                          / "sub-01_task-replay_run-1_recording-eye1_physio.json"))
    p = pd.read_csv(written / "experiment" / "bids" / "sub-01" / "beh"
                    / "sub-01_task-replay_run-1_recording-eye1_physio.tsv.gz",
                    sep="\t", header=None, names=side["Columns"], na_values="n/a")
    assert side["SamplingFrequency"] == RATE and side["RecordedEye"] == "left"
    assert len(p) == len(s)
    for bcol, ccol in (("timestamp", "derived_time_ms"), ("x_coordinate", "left_gaze_x_px"),
                       ("y_coordinate", "left_gaze_y_px"), ("pupil_size", "left_pupil_area_au"),
                       ("time_ms", "time_ms"), ("status", "status")):
        assert np.array_equal(p[bcol].to_numpy(float), s[ccol].to_numpy(float), equal_nan=True), bcol
    df = data.to_dataframe(data.sample_records(np.zeros(0, kestrix.items.SAMPLE_DTYPE)))
    assert list(df.columns) == data.SAMPLE_COLUMNS


def test_record_form_matches_the_c_layout():
    assert data.SAMPLE_RECORD.itemsize == 104 and data.EVENT_RECORD.itemsize == 344
    f = data.SAMPLE_RECORD.fields
    assert (f["derived_time_ms"][1], f["left_gaze_x_px"][1], f["resolution_x_px_per_deg"][1],
            f["status"][1]) == (8, 24, 80, 88)
    g = data.EVENT_RECORD.fields
    assert (g["start_ms"][1], g["start_x_px"][1], g["data"][1], g["text"][1]) == (16, 40, 72, 80)
    assert math.isnan(data.sample_records(np.zeros(1, kestrix.items.SAMPLE_DTYPE))["left_gaze_x_px"][0])
