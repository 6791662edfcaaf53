"""Checks what tests/test_relay.sh left in its folder (argument 1)."""
import csv
import gzip
import json
import os
import re
import sys

out = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def sim_sent(t):
    with open(os.path.join(out, t, "sim.log")) as f:
        return sum(int(m.group(1)) for m in re.finditer(r"recording ends: sent (\d+) samples", f.read()))


def experiment_times(t):
    with open(os.path.join(out, t, "demo", "samples.csv")) as f:
        return [(int(r["trial"]), int(r["time_ms"])) for r in csv.DictReader(f)]


def recorded(t):
    """The recorder's samples of tracker t, all runs in order: (timestamp,
    time_ms, recorder_time_s); and the tracker times of its lost-data rows."""
    folder = os.path.join(out, "bids", "sub-tracker%s" % t, "beh")
    runs = sorted((int(m.group(1)), f) for f in os.listdir(folder)
                  for m in [re.search(r"_run-(\d+)_recording-eye1_physio\.tsv\.gz$", f)] if m)
    rows, lost = [], []
    for n, name in runs:
        with gzip.open(os.path.join(folder, name), "rt") as f:
            for line in f:
                c = line.rstrip("\n").split("\t")
                rows.append((float(c[0]), int(c[4]), float(c[6]) if c[6] != "n/a" else float("nan")))
        with open(os.path.join(folder, name.replace("_recording-eye1_physio.tsv.gz", "_events.tsv"))) as f:
            for r in csv.DictReader(f, delimiter="\t"):
                if r["trial_type"] == "lost_data":
                    lost.append(int(r["time_ms"]))
    return rows, lost


with open(os.path.join(out, "summary.json")) as f:
    summary = json.load(f)
rec_time = {}
for t in ("A", "B"):
    sent = sim_sent(t)
    exp = experiment_times(t)
    check(sent > 0 and len(exp) == sent,
          "tracker %s: the experiment got all %d samples the tracker sent (%d)" % (t, sent, len(exp)))
    rows, lost = recorded(t)
    times = [r[1] for r in rows]
    check(all(b > a for a, b in zip(times, times[1:])), "tracker %s: recorded in order, once each" % t)
    have = set(times)
    exp_times = [tm for _, tm in exp]
    check(have <= set(exp_times), "tracker %s: nothing recorded that the tracker did not send" % t)
    # Each run of missing samples must have a lost-data record at its place:
    # at the time of the last sample recorded before it.
    uncovered, missing, prev = 0, 0, None
    lost_at = set(lost)
    in_gap = False
    for tm in exp_times:
        if tm in have:
            prev, in_gap = tm, False
            continue
        missing += 1
        if not in_gap and (prev is None or prev not in lost_at):
            uncovered += 1
        in_gap = True
    check(uncovered == 0, "tracker %s: %d samples missing, every gap covered by a lost-data record "
          "(%d uncovered)" % (t, missing, uncovered))
    s = summary.get("tracker-%s" % t, {})
    check(s.get("samples") == len(rows), "tracker %s: the summary counts the %d samples" % (t, len(rows)))
    rt = [r[2] for r in rows]
    check(all(x == x for x in rt), "tracker %s: every sample has the recorder's time" % t)
    # The recorder's clock follows the tracker's: no more than 5 ms apart over the run.
    if rows:
        d = [r[2] * 1000.0 - r[0] for r in rows]
        check(max(d) - min(d) < 5.0, "tracker %s: recorder time follows tracker time (spread %.2f ms)"
              % (t, max(d) - min(d)))
        rec_time[t] = (rt[0], rt[-1])
    if t == "A":
        check(s.get("relay_restarts", 0) >= 1 and missing > 0 and lost,
              "tracker A: the restarted relay was picked up again (%s restarts, %d samples missed)"
              % (s.get("relay_restarts"), missing))
    else:
        # The relay went on publishing to the recorder while the other
        # subscriber stalled (what it could not take is covered above).
        check(missing <= sent // 20, "tracker B: the recorder kept up while a subscriber stalled "
              "(%d of %d samples missing)" % (missing, sent))

if len(rec_time) == 2:
    a, b = rec_time["A"], rec_time["B"]
    check(a[0] < b[1] and b[0] < a[1], "both trackers on one time base: their recordings overlap")
with open(os.path.join(out, "stall.log")) as f:
    m = re.search(r"stalled subscriber: (\d+) samples, (\d+) relay gaps", f.read())
check(m is not None and int(m.group(2)) > 0, "the stalled subscriber got lost-data records (%s)"
      % (m.group(0) if m else "no report"))
sys.exit(1 if failures else 0)
