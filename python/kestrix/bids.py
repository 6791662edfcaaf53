"""Recordings as a BIDS dataset (raw; eye tracking with behaviour).

::

    kestrix.bids.write("bids", [(samples, events)], subject="01", task="picture",
                       sampling_frequency=1000)

writes, for run N of the list (from 1) and each recorded eye (eye1 left,
eye2 right)::

    bids/dataset_description.json, bids/participants.tsv, bids/README
    bids/sub-01/beh/sub-01_task-picture_run-1_recording-eye1_physio.tsv.gz  (+ .json)
    bids/sub-01/beh/sub-01_task-picture_run-1_events.tsv                    (+ .json)

The columns, units and missing values are those of the project's data
vocabulary (docs/data-format.md); ``kestrix.data`` makes the records.  The
example experiment (``--bids DIR``) and ``kestrix stream --bids DIR`` write
the same files.

write(root, runs, *, subject="01", task="task", session=None,
      acquisition=None, sampling_frequency=None, screen_size_m=(0.40, 0.30),
      screen_resolution_px=(1024, 768), screen_distance_m=0.60,
      calibration_type=None, calibration_errors=None, software_version=None,
      manufacturer="Kestrix", model_name=None, start_message=None,
      end_message=None, dataset_name=None, authors=None) -> [paths written]

- `runs`: a sequence of runs, each ``(samples, events)``: samples as
  ``Tracker.samples()`` gives them or an array of ``kestrix.data.SAMPLE_RECORD``;
  events as ``Tracker.events()`` gives them or an array of
  ``kestrix.data.EVENT_RECORD``.  A run is one recording; its time 0 is its
  first sample.
- `subject`, `task`, `session`, `acquisition`: BIDS labels (letters and
  digits); `acquisition` adds ``_acq-LABEL`` to every file name (one label
  per tracker when several record the same run).
- `sampling_frequency` (Hz): the sample rate; when None it is estimated
  from the samples' times.
- Screen geometry the library cannot know is written as given: `screen_size_m`
  (width, height in metres), `screen_distance_m` (metres, eye to screen),
  `screen_resolution_px` (width, height).
- `calibration_type` ("HV9" ...), `calibration_errors` ((average, worst) in
  degrees, from the last validation), `software_version` (the tracker's
  version text): written when given.
- `start_message`, `end_message`: message texts that open and close a trial.
- `extra_physio_columns`: physio columns after the usual ones, each
  ``(name, vocabulary column, description, units)`` (written with six
  decimals): ``kestrix.relay.record`` adds the recorder's time this way.

Writing into an existing dataset adds to it: the participant is added to
participants.tsv once; files of the same names are replaced.  Returns the
paths written.  numpy is needed.
"""
import gzip
import json
import math
import os
import re

from . import data as D
from . import records as R

try:
    import numpy as np
except ImportError:
    np = None

BIDS_VERSION = "1.10.0"
_LABEL = re.compile(r"^[A-Za-z0-9]+$")

#: Physio columns: (name, vocabulary column, description, units).
PHYSIO_COLUMNS = [
    ("timestamp", "derived_time_ms", "tracker time of the sample; below 1 ms derived from the "
     "sample rate and the order of samples within a millisecond", "ms"),
    ("x_coordinate", "gaze_x_px", "gaze position on the screen, horizontal, from the left", "pixel"),
    ("y_coordinate", "gaze_y_px", "gaze position on the screen, vertical, from the top", "pixel"),
    ("pupil_size", "pupil_area_au", "pupil area", "arbitrary"),
    ("time_ms", "time_ms", "tracker time of the sample as sent, whole milliseconds", "ms"),
    ("status", "status", "the sample's status word (a number)", None),
]

#: What each column of the events file means (the vocabulary's events
#: table after onset, duration and trial_type).
EVENT_DESCRIPTIONS = {
    "onset": ("start of the event, from the run's first sample", "s"),
    "duration": ("length of the event (end minus start; 0 for a moment)", "s"),
    "trial_type": ("what happened: trial, fixation, saccade, blink, message, buttons, inputs, "
                   "lost_data", None),
    "trial": ("number of the recording, from 1", None),
    "time_ms": ("tracker time of the item; for lost_data the time of the item before the gap",
                "ms"),
    "type": ("the item as the tracker sent it (fixation_end, message, lost_data, ...)", None),
    "eye": ("left or right", None),
    "start_ms": ("tracker time of the event's first sample", "ms"),
    "end_ms": ("tracker time of the event's last sample", "ms"),
    "duration_ms": ("end_ms minus start_ms", "ms"),
    "start_x_px": ("gaze x at the start", "pixel"),
    "start_y_px": ("gaze y at the start", "pixel"),
    "end_x_px": ("gaze x at the end", "pixel"),
    "end_y_px": ("gaze y at the end", "pixel"),
    "avg_x_px": ("average gaze x", "pixel"),
    "avg_y_px": ("average gaze y", "pixel"),
    "avg_pupil_area_au": ("average pupil area", "arbitrary"),
    "peak_velocity_deg_per_s": ("peak velocity", "degree/s"),
    "data": ("the word of a button or input item (a number)", None),
    "loss": ("kind of lost data: gap (packets lost on the way) or overflow (the queue was "
             "full)", None),
    "text": ("the message text", None),
}

#: trial_type of the items written to the events file; others are left out
#: (start events: their end event carries the whole event).
TRIAL_TYPES = {
    R.DT_END_FIX: "fixation", R.DT_END_SACC: "saccade", R.DT_END_BLINK: "blink",
    R.DT_MESSAGE: "message", R.DT_BUTTONS: "buttons", R.DT_INPUTS: "inputs",
    R.DT_LOST_DATA: "lost_data",
}


def _check_label(what, v):
    if v is not None and not _LABEL.match(str(v)):
        raise ValueError(f"BIDS {what} label {v!r}: letters and digits only")


def _as_samples(s, rate_hz):
    if isinstance(s, np.ndarray) and s.dtype == D.SAMPLE_RECORD:
        return s
    return D.sample_records(s, rate_hz=rate_hz)


def _sample_times(s):
    if isinstance(s, np.ndarray):
        return s["time_ms"] if s.dtype == D.SAMPLE_RECORD else s["time"]
    return [x.time for x in s]


def _as_events(e):
    if isinstance(e, np.ndarray) and e.dtype == D.EVENT_RECORD:
        return e
    return D.event_records(list(e))


def _num(v, fmt):
    return "n/a" if v is None or (isinstance(v, float) and math.isnan(v)) else format(v, fmt)


def _write_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f, indent=2)
        f.write("\n")


def _estimate_rate(t):
    if len(t) < 2 or t[-1] <= t[0]:
        return 0.0
    return round((len(t) - 1) * 1000.0 / (float(t[-1]) - float(t[0])))


def physio_rows(samples, eye, extra=()):
    """Text rows (lists of cells) of one eye's physio file; `extra`: more
    columns (name, vocabulary column, ...) of times in seconds."""
    side = "left" if eye == 0 else "right"
    cols = [samples["derived_time_ms"], samples[f"{side}_gaze_x_px"],
            samples[f"{side}_gaze_y_px"], samples[f"{side}_pupil_area_au"],
            samples["time_ms"], samples["status"]] + [samples[c[1]] for c in extra]
    fmts = [".1f", ".2f", ".2f", ".0f", "d", "d"] + [".6f"] * len(extra)
    lists = [c.tolist() for c in cols]
    for i in range(len(samples)):
        row = []
        for vals, f in zip(lists, fmts):
            v = vals[i]
            if f == "d":
                row.append("n/a" if v < 0 else str(int(v)))
            else:
                row.append(_num(v, f))
        yield row


def _event_at(events, k):
    """Tracker time (ms) an item of the events table happened at, or None."""
    start = float(events["start_ms"][k])
    if not math.isnan(start):
        return start
    t = int(events["time_ms"][k])
    return float(t) if t else None


def run_start_ms(samples, events):
    """Time 0 of a run (tracker ms): its first sample, or an earlier item
    written to the events file (an event that began before it)."""
    times = [float(samples["derived_time_ms"][0])] if len(samples) else []
    for k in range(len(events)):
        if int(events["type"][k]) in TRIAL_TYPES:
            at = _event_at(events, k)
            if at is not None:
                times.append(at)
    return min(times) if times else 0.0


def event_rows(samples, events, t0_ms):
    """Text rows of a run's events file, sorted by onset: the trial, then
    eye events (from their end events), messages, button and input items
    and lost-data reports."""
    out = []
    if len(samples):
        span = float(samples["derived_time_ms"][-1]) - t0_ms
        first = ["0.0000", f"{span / 1000.0:.4f}", "trial", str(int(samples["trial"][0])),
                 str(int(samples["time_ms"][0]))]
        out.append((0.0, 0, first + ["n/a"] * (len(D.EVENT_COLUMNS) - 2)))
    cells = list(D.rows(events, missing="n/a"))
    for k, row in enumerate(cells):
        code = int(events["type"][k])
        tt = TRIAL_TYPES.get(code)
        if tt is None:
            continue
        at = _event_at(events, k)
        if at is None:
            at = t0_ms  # a report before any item: at the run's start
        onset = (at - t0_ms) / 1000.0
        dur = events["duration_ms"][k]
        dur = 0.0 if math.isnan(dur) else float(dur) / 1000.0
        out.append((onset, k + 1, [f"{onset:.4f}", f"{dur:.4f}", tt] + row))
    out.sort(key=lambda r: (r[0], r[1]))
    return [r for _, _, r in out]


def _recorded_eyes(samples):
    eyes = []
    for e, side in enumerate(("left", "right")):
        if len(samples) and np.isfinite(samples[f"{side}_gaze_x_px"]).any() or (
                len(samples) and np.isfinite(samples[f"{side}_pupil_area_au"]).any()):
            eyes.append(e)
    return eyes


def _add_participant(root, pid):
    path = os.path.join(root, "participants.tsv")
    ids = []
    if os.path.exists(path):
        with open(path) as f:
            lines = f.read().splitlines()[1:]
        ids = [ln.split("\t")[0] for ln in lines if ln.strip()]
    if pid not in ids:
        ids.append(pid)
    with open(path, "w") as f:
        f.write("participant_id\n")
        for i in sorted(ids):
            f.write(i + "\n")
    _write_json(os.path.join(root, "participants.json"),
                {"participant_id": {"Description": "label of the participant"}})


def write(root, runs, *, subject="01", task="task", session=None, acquisition=None,
          sampling_frequency=None, screen_size_m=(0.40, 0.30), screen_resolution_px=(1024, 768),
          screen_distance_m=0.60, calibration_type=None, calibration_errors=None,
          software_version=None, manufacturer="Kestrix", model_name=None, start_message=None,
          end_message=None, dataset_name=None, authors=None, extra_physio_columns=()):
    """Writes `runs` into the BIDS dataset at `root`; see the module's text.
    `extra_physio_columns`: more physio columns after those of
    PHYSIO_COLUMNS, as (name, vocabulary column, description, units), e.g.
    the recorder's time of several trackers recorded together."""
    columns = PHYSIO_COLUMNS + list(extra_physio_columns)
    if np is None:
        raise RuntimeError("kestrix.bids needs numpy (Debian: python3-numpy)")
    for what, v in (("subject", subject), ("task", task), ("session", session),
                    ("acquisition", acquisition)):
        _check_label(what, v)
    written = []
    os.makedirs(root, exist_ok=True)
    desc = os.path.join(root, "dataset_description.json")
    if not os.path.exists(desc):
        _write_json(desc, {
            "Name": dataset_name or f"Eye tracking, task {task}",
            "BIDSVersion": BIDS_VERSION,
            "DatasetType": "raw",
            "Authors": list(authors or ["libkestrix user", "libkestrix"]),
            "GeneratedBy": [{"Name": "libkestrix", "Description": "BIDS export of recordings"}],
        })
        written.append(desc)
    readme = os.path.join(root, "README")
    if not os.path.exists(readme):
        with open(readme, "w") as f:
            f.write("Eye-tracking recordings made with libkestrix.\n\n"
                    "Per run and recorded eye, *_physio.tsv.gz holds the gaze samples (gaze on\n"
                    "the screen in pixels, pupil area, tracker time in milliseconds) described by\n"
                    "its _physio.json; *_events.tsv holds the trials, fixations, saccades, blinks,\n"
                    "messages and lost-data reports, its columns described in _events.json.\n"
                    "Missing values are n/a.\n")
        written.append(readme)
    sub = f"sub-{subject}"
    _add_participant(root, sub)
    folder = os.path.join(root, sub, *([f"ses-{session}"] if session else []), "beh")
    os.makedirs(folder, exist_ok=True)
    stem0 = sub + (f"_ses-{session}" if session else "") + f"_task-{task}"
    if acquisition:
        stem0 += f"_acq-{acquisition}"

    for n, run in enumerate(runs, start=1):
        samples, events = run[0], run[1]
        rate = sampling_frequency or _estimate_rate(_sample_times(samples))
        samples = _as_samples(samples, rate)
        events = _as_events(events)
        stem = f"{stem0}_run-{n}"
        t0 = run_start_ms(samples, events)
        start_time = (float(samples["derived_time_ms"][0]) - t0) / 1000.0 if len(samples) else 0.0
        for eye in _recorded_eyes(samples):
            base = os.path.join(folder, f"{stem}_recording-eye{eye + 1}_physio")
            with gzip.open(base + ".tsv.gz", "wt", newline="") as f:
                for row in physio_rows(samples, eye, extra_physio_columns):
                    f.write("\t".join(row) + "\n")
            side = {
                "SamplingFrequency": rate,
                "StartTime": round(start_time, 4),
                "Columns": [c for c, _, _, _ in columns],
                "PhysioType": "eyetrack",
                "RecordedEye": "left" if eye == 0 else "right",
                "SampleCoordinateUnits": "pixel",
                "SampleCoordinateSystem": "gaze-on-screen",
                "EnvironmentCoordinates": "top-left",
                "ScreenSize": [float(screen_size_m[0]), float(screen_size_m[1])],
                "ScreenResolution": [int(screen_resolution_px[0]), int(screen_resolution_px[1])],
                "ScreenDistance": float(screen_distance_m),
                "Manufacturer": manufacturer,
            }
            if model_name:
                side["ManufacturersModelName"] = model_name
            if software_version:
                side["SoftwareVersion"] = software_version
            if calibration_type:
                side["CalibrationType"] = calibration_type
            if calibration_errors:
                side["AverageCalibrationError"] = float(calibration_errors[0])
                side["MaximalCalibrationError"] = float(calibration_errors[1])
            if start_message:
                side["StartMessage"] = start_message
            if end_message:
                side["EndMessage"] = end_message
            for c, _, d, u in columns:
                side[c] = {"Description": d}
                if u:
                    side[c]["Units"] = u
            _write_json(base + ".json", side)
            written += [base + ".tsv.gz", base + ".json"]
        ev = os.path.join(folder, f"{stem}_events")
        with open(ev + ".tsv", "w", newline="") as f:
            f.write("\t".join(["onset", "duration", "trial_type"] + D.EVENT_COLUMNS) + "\n")
            for row in event_rows(samples, events, t0):
                f.write("\t".join(c.replace("\t", " ").replace("\n", " ").replace("\r", " ") for c in row) + "\n")
        meta = {}
        for c in ["onset", "duration", "trial_type"] + D.EVENT_COLUMNS:
            d, u = EVENT_DESCRIPTIONS[c]
            meta[c] = {"Description": d}
            if u:
                meta[c]["Units"] = u
        _write_json(ev + ".json", meta)
        written += [ev + ".tsv", ev + ".json"]
    return written
