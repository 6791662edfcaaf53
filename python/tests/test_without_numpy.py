"""Without numpy the package gives lists of named tuples."""
import json
import math
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.network

SCRIPT = r"""
import json, sys, time
sys.modules["numpy"] = None          # as if numpy were not installed
sys.path.insert(0, sys.argv[2])
import kestrix
assert kestrix.items.np is None
with kestrix.connect(sys.argv[1]) as t:
    with t.recording():
        time.sleep(1.0)
        s = t.samples()
    s += t.samples()
    e = t.events()
assert isinstance(s, list) and all(isinstance(x, kestrix.Sample) for x in s)
assert any(isinstance(x, kestrix.Event) for x in e)
json.dump([[x.time, x.gx[0], x.gy[1], x.pa[0], x.rx, x.lost_before] for x in s], sys.stdout)
"""


def test_samples_as_named_tuples(sim):
    here = os.path.join(os.path.dirname(__file__), "..")
    out = subprocess.run([sys.executable, "-c", SCRIPT, sim.address, here], check=True,
                         capture_output=True, text=True).stdout
    got = json.loads(out[out.index("[["):])
    sim.stop()
    sent = {it.data.is_.time: it.data.is_ for it in sim.sent_items() if it.kind == "sample"}
    assert len(got) > 900
    for time, gx, gy, pa, rx, lost_before in got:
        s = sent[time]
        for v, raw, missing, scale in ((gx, s.gx[0], -32768, 10), (gy, s.gy[1], -32768, 10),
                                       (pa, s.pa[0], 0x8000, 1), (rx, s.rx, -32768, 10)):
            if raw == missing:
                assert math.isnan(v)
            else:
                assert v == pytest.approx(raw / scale, rel=1e-6)
        assert lost_before is False
