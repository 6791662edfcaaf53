"""Reading the relay's messages: the header, the records, and the lost-data
records a subscriber makes for messages it missed.  (The relay itself, on a
network of test hosts, is tests/test_relay.sh.)"""
import math
import struct

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("zmq")

from kestrix import relay  # noqa: E402
from kestrix import records as R  # noqa: E402


def sample_records(times, gx=100.0):
    r = np.zeros(len(times), relay.SAMPLE_RECORD)
    for n in relay.SAMPLE_RECORD.names:
        if relay.SAMPLE_RECORD[n].kind == "f":
            r[n] = np.nan
    r["trial"] = 1
    r["time_ms"] = times
    r["derived_time_ms"] = times
    r["left_gaze_x_px"], r["left_gaze_y_px"], r["left_pupil_area_au"] = gx, 200.0, 900.0
    r["status"], r["input"], r["buttons"] = 16384, -1, -1
    return r


def message(kind, seq, body, count, run_id=7, flags=0, version=1):
    head = struct.pack("<BBHIIIQddII", version, kind, 48, count, run_id, flags, seq,
                       -5000.0, 1e6, 0, 0)
    return [b"kestrix/trk/" + {1: b"samples", 2: b"events", 3: b"status"}[kind], head, body]


def test_the_stream_of_messages_keeps_every_gap_in_view():
    # (run id, seq, flags) of successive sample messages -> messages missed
    # before each, and whether its first sample says data was lost before it
    cases = [
        ([(7, 0, 0), (7, 1, 0), (7, 2, 0)], [0, 0, 0], [False, False, False]),
        ([(7, 0, 0), (7, 4, 0)], [0, 4 - 1], [False, True]),
        ([(7, 0, 0), (9, 0, 0)], [0, 1], [False, True]),                  # the relay restarted
        ([(7, 0, 0), (7, 1, relay.LOST_BEFORE)], [0, 0], [False, True]),  # lost on the link
    ]
    for msgs, lost, lost_before in cases:
        streams = relay.collections.defaultdict(relay._Stream)
        got, first = [], []
        for i, (run, seq, flags) in enumerate(msgs):
            rec = sample_records([1000 + 10 * i, 1001 + 10 * i])
            b = relay._parse(message(1, seq, rec.tobytes(), 2, run, flags), streams, None)
            got.append(b.lost)
            first.append(bool(b.samples["lost_before"][0]))
            relay_gaps = [e for e in b.events if isinstance(e, relay.I.LostData)]
            assert len(relay_gaps) == (1 if b.lost else 0), msgs
            if b.lost:
                assert relay_gaps[0].kind == "relay" and relay_gaps[0].time == 1001 + 10 * (i - 1)
        assert got == lost, msgs
        assert first == lost_before, msgs


def test_records_read_as_the_samples_and_events_of_a_tracker():
    streams = relay.collections.defaultdict(relay._Stream)
    b = relay._parse(message(1, 0, sample_records([5, 6]).tobytes(), 2), streams, None)
    s = b.samples
    assert list(s["time"]) == [5, 6]
    assert s["gx"][0][0] == 100.0 and math.isnan(s["gx"][0][1])   # right eye not carried
    assert s["flags"][0] & R.SF_LEFT and not s["flags"][0] & R.SF_RIGHT
    assert s["flags"][0] & R.SF_STATUS and not s["flags"][0] & R.SF_BUTTONS
    assert b.clock_offset_usec != b.clock_offset_usec          # not flagged valid: NaN
    ev = np.zeros(2, relay.EVENT_RECORD)
    ev["type"] = [R.DT_MESSAGE, R.DT_LOST_DATA]
    ev["time_ms"] = [7, 7]
    ev["text"][0] = b"TRIAL 1"
    ev["loss"] = [-1, relay.LOSS_GAP]
    b = relay._parse(message(2, 0, ev.tobytes(), 2, flags=relay.CLOCK_VALID), streams, None)
    assert b.events[0] == relay.I.Message(7, "TRIAL 1")
    assert b.events[1].kind == "gap" and b.events[1].sample_index == 2
    assert b.clock_offset_usec == -5000.0
    # A message of another schema version is not read.
    assert relay._parse(message(1, 1, b"", 0, version=2), streams, None) is None
