"""A trial recorded and its gaze path plotted, for notebooks and scripts.

::

    import kestrix.plot
    samples, events, ax = kestrix.plot.demo(seconds=3)   # runs the simulator

needs numpy and matplotlib.
"""
import time

import numpy as np

from . import items
from .tracker import connect


def record_trial(tracker, seconds, message="TRIALID 1"):
    """Records one trial of `seconds` and returns (samples, events)."""
    parts, events = [], []
    tracker.message(message)
    with tracker.recording():
        end = time.monotonic() + seconds
        while time.monotonic() < end and tracker.check_recording() == 0:
            tracker.wait_for_data(0.05)
            parts.append(tracker.samples())
            events += tracker.events()
    parts.append(tracker.samples())
    events += tracker.events()
    return np.concatenate(parts), events


def fixations(events, eye=0):
    """(x, y, duration ms) of each fixation of one eye."""
    return [(e.gavx, e.gavy, e.entime - e.sttime) for e in events
            if isinstance(e, items.Event) and e.type == items.EventType.END_FIXATION
            and e.eye == eye]


def plot_gaze(samples, events, ax=None, eye=0, screen=(1024, 768)):
    """Draws the gaze path of one eye and its fixations (circles sized by
    duration, numbered in order) in screen pixels; returns the axes."""
    if ax is None:
        import matplotlib.pyplot as plt
        ax = plt.figure(figsize=(8, 6)).add_subplot()
    ax.plot(samples["gx"][:, eye], samples["gy"][:, eye], lw=0.6, color="0.5", label="gaze")
    fx = fixations(events, eye)
    if fx:
        x, y, d = (np.array(v, float) for v in zip(*fx))
        ax.scatter(x, y, s=d, alpha=0.4, color="tab:red", label="fixations")
        for k, (xi, yi) in enumerate(zip(x, y), 1):
            ax.annotate(str(k), (xi, yi), ha="center", va="center", fontsize=8)
    ax.set_xlim(0, screen[0])
    ax.set_ylim(screen[1], 0)  # screen coordinates: y grows downwards
    ax.set_aspect("equal")
    ax.set_xlabel("x (pixels)")
    ax.set_ylabel("y (pixels)")
    ax.legend(loc="upper right")
    return ax


def demo(seconds=3.0, address=None, ax=None):
    """Records a trial -- from the simulated tracker unless `address` names
    one -- and plots it.  Returns (samples, events, axes)."""
    from . import sim as _sim
    s = _sim.start() if address is None else None
    try:
        with connect(address or s.address) as t:
            samples, events = record_trial(t, seconds)
    finally:
        if s:
            s.close()
    return samples, events, plot_gaze(samples, events, ax)
