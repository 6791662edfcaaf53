"""Connecting, commands and their errors, dummy mode, closing."""
import time

import pytest

import kestrix
from kestrix import records as R

pytestmark = pytest.mark.network


@pytest.fixture
def failing_sim(tmp_path):
    s = kestrix.sim.start(args=["--fail", "bogus=-5:unknown command bogus",
                                "--var", "screen_pixel_coords=0 0 1023 767"],
                          workdir=str(tmp_path / "sim"))
    yield s
    s.stop()


def test_commands_replies_and_errors(failing_sim):
    with kestrix.connect(failing_sim.address) as t:
        assert t.connected == 1
        assert t.version.startswith("KESTRIX")
        t.command("sample_rate = 500")
        assert t.read("sample_rate") == "500"
        assert t.read("screen_pixel_coords") == "0 0 1023 767"
        t.message("TRIALID 7")
        assert t.wait_for_data(0.05) is False  # not recording: nothing comes
        before = t.time()
        assert t.time() >= before > 0
        with pytest.raises(kestrix.KestrixError) as e:
            t.command("bogus 1 2")
        assert (e.value.code, e.value.reply) == (-5, "unknown command bogus")
        assert "error -5 reported by the tracker" in str(e.value)
        assert "unknown command bogus" in str(e.value)
        with pytest.raises(kestrix.KestrixError) as e:
            t.command("x" * 220)
        assert e.value.code == R.KX_ERR_TOO_LONG
        assert "text or name too long" in str(e.value)
    log = failing_sim.log
    assert "sample_rate = 500" in log and "TRIALID 7" in log


def test_no_tracker_there():
    with pytest.raises(kestrix.KestrixError) as e:
        kestrix.connect("127.0.0.3")
    assert e.value.code == R.KX_ERR_TIMEOUT
    assert "connection timed out" in str(e.value)
    # the library's own words: the address, and what to check
    assert "no answer from 127.0.0.3:589 (is the tracker on" in str(e.value)
    assert e.value.words.startswith("no answer from 127.0.0.3:589")
    # nothing was left open: the next connection works
    with kestrix.dummy():
        pass


def test_dummy_mode():
    with kestrix.dummy() as t:
        assert t.connected == -1
        assert t.command("anything at all") == ""
        t.message("not sent")
        assert t.read("sample_rate") == ""
        with t.recording():
            assert t.wait_for_data(0.01) is False
            assert len(t.samples()) == 0
        assert t.events() == []


def test_context_managers_close_on_an_exception(sim):
    with pytest.raises(ZeroDivisionError):
        with kestrix.connect(sim.address) as t:
            with t.recording():
                assert t.wait_for_data(1.0)
                assert t.mode & R.MODE_FLAG_RECORD
                1 / 0
    assert t.closed and t.connected == 0
    # the recording was stopped, then the connection closed
    log = sim.log
    assert log.index("set_idle_mode") > log.index("start_recording")
    with pytest.raises(RuntimeError):
        t.command("sample_rate = 500")
    # and a new connection can be made
    with kestrix.connect(sim.address) as t2:
        assert t2.connected == 1


def test_one_connection_at_a_time(sim):
    with kestrix.connect(sim.address):
        with pytest.raises(RuntimeError):
            kestrix.connect(sim.address)


def test_result_texts():
    assert kestrix.result_text(0) == "success"
    assert kestrix.result_text(R.FILE_XFER_TIMEOUT) == "no answer from the tracker within 1000 ms"
    assert kestrix.result_text(-5) == "error -5 reported by the tracker"


def test_waiting_for_data_learns_that_the_tracker_hung(tmp_path):
    # A loop that only waits and reads: the tracker stops answering while
    # idle, and the wait raises within the link time-out.
    s = kestrix.sim.start(args=["--silent-after", "0.3"], workdir=str(tmp_path / "sim"))
    try:
        with kestrix.connect(s.address) as t:
            start = time.monotonic()
            with pytest.raises(kestrix.KestrixError) as e:
                while time.monotonic() - start < 20:
                    t.wait_for_data(0.1)
            assert e.value.code == R.KX_ERR_NOT_CONNECTED
            assert time.monotonic() - start < 0.3 + 2.2 + 1.0
    finally:
        s.stop()
