#!/usr/bin/python3
"""Records a 3-second trial from the simulated tracker and plots the gaze
path with its fixations into gaze.png.  Run it inside a test network:
    scripts/netns-run.sh /usr/bin/python3 python/examples/record_trial.py
"""
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

import kestrix
import kestrix.plot

out = sys.argv[1] if len(sys.argv) > 1 else "gaze.png"
kestrix.notices.silence()  # the library's console notices; alerts still show
with kestrix.sim.start(rate=1000) as sim, kestrix.connect(sim.address) as tracker:
    tracker.command("sample_rate = 1000")
    samples, events = kestrix.plot.record_trial(tracker, 3.0)

lost = [e for e in events if isinstance(e, kestrix.LostData)]
fix = kestrix.plot.fixations(events)
print(f"{len(samples)} samples, {len(fix)} fixations, {len(lost)} lost-data reports")
ax = kestrix.plot.plot_gaze(samples, events)
ax.set_title("Gaze path, left eye")
plt.savefig(out, dpi=100)
print("plot written to", out)
