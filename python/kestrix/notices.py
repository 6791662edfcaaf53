"""The library's printed output, routed into Python.

A library that has ``kestrix_set_notice_handler`` hands every notice and
alert to this module directly (nothing reaches the console); for an older
one the standard streams are taken over as described below.

libkestrix prints notices on the process's standard output with C's
``printf`` ("... not implemented", socket trouble) and shows alerts --
errors meant for the user, such as "Connection timed out" or "Cannot
transfer" -- as text on standard error followed by a bell on standard
output.  From a terminal that is fine; in a notebook the text lands in the
server's console, not in the notebook.

``route()`` takes the process's C-level standard output and standard error
over (file descriptors 1 and 2) and hands what the library writes to Python:

- notices go to ``on_notice`` (default: the ``logging`` logger "kestrix"
  at INFO level), or nowhere with ``route(notices=False)`` / ``silence()``;
- alerts always go to ``on_alert`` (default: a ``KestrixAlert`` warning
  and the logger "kestrix" at WARNING level).  Silencing notices never
  silences alerts.

Python's own ``sys.stdout`` and ``sys.stderr`` keep writing where they
wrote before (they are re-pointed at the original terminal or file), so
``print()`` is not caught.  Anything else in the process that writes to the
C-level streams is treated the same as the library's output.  ``restore()``
puts everything back; routing also ends when the interpreter exits.
"""
import atexit
import ctypes
import io
import logging
import os
import select
import sys
import threading
import warnings

log = logging.getLogger("kestrix")


class KestrixAlert(UserWarning):
    """An alert the library showed to the user."""


def _default_notice(text):
    log.info("%s", text)


def _default_alert(text):
    log.warning("%s", text)
    warnings.warn(text, KestrixAlert, stacklevel=2)


_libc = ctypes.CDLL(None)
_c_stdout = ctypes.c_void_p.in_dll(_libc, "stdout")
_c_stderr = ctypes.c_void_p.in_dll(_libc, "stderr")
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
_IOLBF = 1

_lock = threading.Lock()
_state = None

# The library hands its notices and alerts to a handler of ours when it can
# (kestrix_set_notice_handler): then nothing of it reaches the console, and
# ``route()`` below only decides where the lines go.  Without a handler
# routing set, notices go to the logger at INFO level (a normal run shows
# none of them) and alerts become warnings.
from . import _lib  # noqa: E402

_KIND_ALERT = 4
_handlers = {"notice": _default_notice, "alert": _default_alert}


def _from_library(kind, text):
    line = (text or b"").decode("utf-8", "replace")
    try:
        fn = _handlers["alert"] if kind == _KIND_ALERT else _handlers["notice"]
        if fn and line:
            fn(line)
    except Exception:  # never raise into the library
        log.exception("kestrix: a notice handler failed")


_NOTICE_FN = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p)
_callback = _NOTICE_FN(_from_library)
_has_handler = _lib.has("kestrix_set_notice_handler")
if _has_handler:
    _lib.lib.kestrix_set_notice_handler.restype = None
    _lib.lib.kestrix_set_notice_handler.argtypes = [_NOTICE_FN]
    _lib.lib.kestrix_set_notice_handler(_callback)

    @atexit.register
    def _unhook():
        _lib.lib.kestrix_set_notice_handler(_NOTICE_FN())


class _Pump(threading.Thread):
    """Reads one pipe and hands out what arrives line by line; a piece
    without a new line (an alert need not end with one) is handed out once
    nothing more has come for a moment."""

    IDLE = 0.05  # seconds

    def __init__(self, fd, handle):
        super().__init__(daemon=True, name=f"kestrix-output-{fd}")
        self.fd, self.handle = fd, handle

    def run(self):
        pending = b""
        while True:
            if pending:
                ready, _, _ = select.select([self.fd], [], [], self.IDLE)
                if not ready:
                    self.handle(pending)
                    pending = b""
                    continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.handle(line)
        if pending:
            self.handle(pending)


class _State:
    def __init__(self, on_notice, on_alert):
        self.on_notice, self.on_alert = on_notice, on_alert
        self.saved = {}
        self.pumps = []
        self.py_streams = (sys.stdout, sys.stderr)

    def notice(self, raw):
        text = raw.replace(b"\a", b"").decode("utf-8", "replace").rstrip()
        if text and self.on_notice:
            self.on_notice(text)

    def alert(self, raw):
        text = raw.decode("utf-8", "replace").rstrip()
        if text:
            self.on_alert(text)


def _python_stream_on(fd, stream):
    try:
        return stream is not None and stream.fileno() == fd
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False


def route(on_notice=_default_notice, on_alert=_default_alert, notices=True):
    """Routes the library's notices and alerts into Python (see above).
    Calling it again changes the handlers."""
    global _state
    if on_alert is None:
        on_alert = _default_alert
    with _lock:
        _handlers["notice"] = on_notice if notices else None
        _handlers["alert"] = on_alert
        if _state is not None:
            _state.on_notice = on_notice if notices else None
            _state.on_alert = on_alert
            return
        st = _State(on_notice if notices else None, on_alert)
        _libc.fflush(None)
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, handle, cfile in ((1, st.notice, _c_stdout), (2, st.alert, _c_stderr)):
            saved = os.dup(fd)
            st.saved[fd] = saved
            r, w = os.pipe()
            os.dup2(w, fd)
            os.close(w)
            _libc.setvbuf(cfile, None, _IOLBF, 0)
            pump = _Pump(r, handle)
            pump.start()
            st.pumps.append((pump, r))
        # Python's own output keeps going where it went.
        if _python_stream_on(1, sys.stdout):
            sys.stdout = io.TextIOWrapper(os.fdopen(os.dup(st.saved[1]), "wb", 0),
                                          line_buffering=True, write_through=True)
        if _python_stream_on(2, sys.stderr):
            sys.stderr = io.TextIOWrapper(os.fdopen(os.dup(st.saved[2]), "wb", 0),
                                          line_buffering=True, write_through=True)
        _state = st


def silence(on_alert=_default_alert):
    """Drops the library's notices; alerts still reach ``on_alert``."""
    route(None, on_alert, notices=False)


def restore():
    """Gives the process its standard output and error back; everything the
    library wrote until now has been handed out when this returns."""
    global _state
    with _lock:
        _handlers["notice"], _handlers["alert"] = _default_notice, _default_alert
        st, _state = _state, None
        if st is None:
            return
        _libc.fflush(None)
        for fd in (1, 2):
            os.dup2(st.saved[fd], fd)  # closes the pipe's last write end
            os.close(st.saved[fd])
        for pump, r in st.pumps:
            pump.join(timeout=5)
            os.close(r)
        out, err = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = st.py_streams
        for s, orig in ((out, st.py_streams[0]), (err, st.py_streams[1])):
            if s is not orig:
                try:
                    s.close()
                except Exception:
                    pass


def flush():
    """Makes sure that what the library printed so far has been handed out."""
    _libc.fflush(None)


atexit.register(restore)
