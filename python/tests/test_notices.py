"""The library's printed notices and alerts, routed into Python."""
import time

import kestrix
from kestrix import notices


def wait_for(cond):
    end = time.monotonic() + 10
    while not cond() and time.monotonic() < end:
        notices.flush()
        time.sleep(0.01)
    return cond()


def test_notices_routed_and_silenced_alerts_never(capfd):
    got_notices, got_alerts = [], []
    notices.route(got_notices.append, got_alerts.append)
    try:
        print("from python")
        kestrix.library.set_high_priority()  # prints that it is not implemented here
        kestrix.library.alert_printf(b"%s", b"Cannot transfer test.dat")
        assert wait_for(lambda: got_notices and got_alerts)
        assert got_notices == ["set_high_priority  not implemented"]
        assert got_alerts == ["Cannot transfer test.dat"]

        notices.silence(got_alerts.append)
        kestrix.library.set_high_priority()
        kestrix.library.alert_printf(b"%s", b"Error writing file")
        assert wait_for(lambda: len(got_alerts) == 2)
        assert got_alerts[1] == "Error writing file"
    finally:
        notices.restore()
    assert got_notices == ["set_high_priority  not implemented"]
    # Python's own output went where it always goes, the library's did not
    out, err = capfd.readouterr()
    assert "from python" in out
    assert "not implemented" not in out and "Cannot transfer" not in err


def test_alerts_become_warnings_by_default(recwarn):
    notices.route()
    try:
        kestrix.library.alert_printf(b"%s", b"Connection failed")
        assert wait_for(lambda: any(w.category is kestrix.KestrixAlert for w in recwarn))
    finally:
        notices.restore()
    assert "Connection failed" in str(recwarn.pop(kestrix.KestrixAlert).message)


def test_a_normal_run_prints_none_of_the_library_lines(capfd, caplog):
    # Without any routing: notices go to the "kestrix" logger, never to the
    # console.
    caplog.set_level("INFO", logger="kestrix")
    kestrix.library.set_high_priority()
    notices.flush()
    out, err = capfd.readouterr()
    assert "not implemented" not in out + err
    assert "set_high_priority  not implemented" in caplog.text
