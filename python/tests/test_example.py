"""The example script records a trial and plots it."""
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.network


def test_example_script_plots_gaze_and_fixations(tmp_path):
    script = os.path.join(os.path.dirname(__file__), "..", "examples", "record_trial.py")
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."),
               MPLBACKEND="Agg")
    png = tmp_path / "gaze.png"
    out = subprocess.run([sys.executable, script, str(png)], check=True, capture_output=True,
                         text=True, env=env, cwd=tmp_path).stdout
    assert "plot written to" in out
    first = out.split("\n")[0].split()
    n_samples, n_fix = int(first[0]), int(first[2])
    assert n_samples > 2500 and n_fix > 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_draws_path_and_fixations():
    import matplotlib
    matplotlib.use("Agg")
    import numpy as np
    import kestrix
    import kestrix.plot
    s = np.zeros(3, kestrix.items.SAMPLE_DTYPE)
    s["gx"][:, 0] = [100, 200, np.nan]
    s["gy"][:, 0] = [300, 300, np.nan]
    fix = kestrix.Event(kestrix.EventType.END_FIXATION, 0, 10, 0, 250, 0, 0,
                        *[np.nan] * 12, 150.0, 300.0, *[np.nan] * 9)
    ax = kestrix.plot.plot_gaze(s, [fix])
    x, y = ax.lines[0].get_data()
    assert list(x[:2]) == [100, 200] and list(y[:2]) == [300, 300]
    assert ax.collections[0].get_offsets().tolist() == [[150.0, 300.0]]
