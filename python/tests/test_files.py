"""Copying the tracker's data file home."""
import time

import pytest

import kestrix

pytestmark = pytest.mark.network


def test_receive_file_with_progress(sim, tmp_path):
    with kestrix.connect(sim.address) as t:
        t.command("open_data_file 'trial.dat'")
        with t.recording():
            time.sleep(0.5)
        t.message("END OF SESSION")
        t.command("close_data_file")
        calls = []
        dest = tmp_path / "results" / "copy.dat"
        n = t.receive_file("trial.dat", dest, progress=lambda got, size: calls.append((got, size)))
        with pytest.raises(kestrix.KestrixError) as e:
            t.receive_file("no-such-file.dat", tmp_path / "x.dat")
        assert e.value.code < 0
    want = open(sim.file("trial.dat"), "rb").read()
    assert len(want) > 5000 and b"END OF SESSION" in want
    assert dest.read_bytes() == want and n == len(want)
    # one call per block, counting up to the size announced
    assert [got for got, _ in calls] == [min(len(want), 512 * (k + 1)) for k in range(len(calls))]
    assert {size for _, size in calls} == {len(want)}
