"""The connection to a tracker, the Pythonic way."""
import contextlib
import ctypes
import os
import sys
import time as _time

from . import _lib
from . import records as R
from . import items as _items
from .items import LOCAL_SAMPLE_DTYPE, SAMPLE_DTYPE, Collector, np

L = _lib.lib
_BLOCK = 2048  # items taken from the library's queue per call (a full queue holds fewer)
_OTHERS = 256  # items other than samples per call


def _shift():
    # The link clock counts wall-clock microseconds from its zero point;
    # the wall clock leads the monotonic one by a constant.
    z = _lib.clock_zero
    return z.tv_sec + z.tv_usec / 1e6 - (_time.time() - _time.monotonic())


def _local_line(first_ms):
    """(a, b) with local seconds = tracker ms * a + b near tracker time
    `first_ms`, or None when the library cannot map times."""
    if "kestrix_tracker_to_local_usec" not in _lib.available:
        return None
    f = L.kestrix_tracker_to_local_usec
    shift = _shift()
    t0 = float(first_ms) * 1000.0
    c0 = f(t0)
    slope = (f(t0 + 1e6) - c0) / 1e6
    # (c0 + (ms * 1000 - t0) * slope) / 1e6 + shift
    return slope / 1000.0, (c0 - t0 * slope) / 1e6 + shift


def local_time_s(tracker_ms):
    """Maps tracker times in milliseconds (a number, or a numpy array such as
    a sample array's ``time``) to this PC's clock: seconds of
    time.monotonic(), through the library's clock model (the round trips to
    the connected tracker; see kestrix_clock_model in kestrix.h).  The
    mapping is a straight line, so an array costs two library calls."""
    if "kestrix_tracker_to_local_usec" not in _lib.available:
        return tracker_ms * float("nan")
    if hasattr(tracker_ms, "dtype"):
        if not len(tracker_ms):
            return tracker_ms.astype("f8")
        a, b = _local_line(tracker_ms[0])
        out = tracker_ms.astype("f8")  # one multiply and one add over the array
        out *= a
        out += b
        return out
    return L.kestrix_tracker_to_local_usec(float(tracker_ms) * 1000.0) / 1e6 + _shift()


def result_text(code):
    """The library's short text for a result code."""
    return L.kestrix_result_text(int(code)).decode()


class KestrixError(Exception):
    """A call failed.  ``code`` is the library's result code, ``reply`` the
    tracker's reply text when it gave one."""

    def __init__(self, call, code, reply="", text=None, words=""):
        self.call, self.code, self.reply, self.text = call, code, reply, text
        #: the library's own sentence for the failure, when it gave one
        self.words = words
        msg = f"{call}"
        if text is not None:
            msg += f" {text!r}"
        if words:
            msg += f": {words} ({result_text(code)}, {code})"
        else:
            msg += f": {result_text(code)} ({code})"
        if reply:
            msg += f"; tracker says: {reply}"
        super().__init__(msg)


def last_error_text():
    """The library's sentence for the last failure on this thread: what
    failed (with the address and port) and what to do; "" when none."""
    if not _lib.has("kestrix_last_error_text"):
        return ""
    fn = L.kestrix_last_error_text
    fn.restype, fn.argtypes = ctypes.c_char_p, []
    return (fn() or b"").decode("utf-8", "replace")


def _b(s):
    return s.encode() if isinstance(s, str) else s


class Node:
    """A tracker or display PC that answered a poll."""

    def __init__(self, rec):
        a = bytes(rec.addr)
        self.name = rec.name.decode(errors="replace")
        self.address = ".".join(str(x) for x in a[:4])
        self.port = a[4] << 8 | a[5]

    def __repr__(self):
        return f"Node({self.name!r}, {self.address!r}, {self.port})"


_open = None


def connect(address="127.0.0.2", dummy=False, queue_bytes=60000, numpy=True):
    """Opens the link and connects to the tracker at `address` (or, with
    ``dummy=True``, runs without one).  Returns a Tracker; use it as a
    context manager so that the connection is closed on exit and on
    exceptions.  `queue_bytes` (1000 to 60000) is the size of the
    library's data queue; see ``Tracker.queue_seconds``."""
    global _open
    if _open is not None:
        raise RuntimeError("kestrix: a connection is open already (one per process)")
    if not dummy:
        r = L.set_kestrix_address(_b(address))
        if r:
            raise KestrixError("set_kestrix_address", r, text=address)
    # The system opens first without a connection, so that the connection's
    # own result code (timed out, busy, version) reaches the exception.
    r = L.open_kestrix_connection(1 if dummy else -1)
    if r:
        words = last_error_text()
        L.close_kestrix_connection()
        raise KestrixError("connect", R.KX_ERR_NOT_OPEN, words=words)
    if not dummy:
        if queue_bytes != 30000:
            # the queue's memory block is sized when it is first set up
            L.kestrix_data_init(0)
            if L.kestrix_data_init(int(queue_bytes)) != 0:
                L.close_kestrix_connection()
                raise KestrixError("kestrix_data_init", R.KX_ERR_FAILED, text=str(queue_bytes))
        r = L.kestrix_open()
        if r:
            words = last_error_text()
            L.close_kestrix_connection()
            raise KestrixError("connect", r, text=address, words=words)
    t = Tracker(dummy, numpy)
    _open = t
    return t


def dummy(numpy=True):
    """A Tracker in dummy mode: no tracker; commands succeed, no data."""
    return connect(dummy=True, numpy=numpy)


class Tracker:
    def __init__(self, dummy, use_numpy):
        self.dummy = dummy
        self.closed = False
        self._items = Collector(use_numpy)
        self._buf = (R.ALLF_DATA * _BLOCK)()
        # With numpy the library writes the samples straight into an array
        # that samples() hands out, and everything else apart.
        self._split = self._items.use_numpy and "kestrix_get_float_data_split" in _lib.available
        if self._split:
            self._others = (R.ALLF_DATA * _OTHERS)()
            self._before = (ctypes.c_int32 * _OTHERS)()
            self._nothers = ctypes.c_int32()
            self._sbuf = None
        self._recording = False

    # ---- life ----
    def close(self):
        """Closes the connection (the tracker goes idle and closes its data
        file) and the link."""
        global _open
        if self.closed:
            return
        self.closed = True
        try:
            if self._recording:
                self._stop_recording()
        finally:
            L.close_kestrix_connection()
            if _open is self:
                _open = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _check_open(self):
        if self.closed:
            raise RuntimeError("kestrix: the connection is closed")

    # ---- state ----
    @property
    def connected(self):
        """1 connected, -1 dummy mode, 2 listening, 0 not connected."""
        return L.kestrix_is_connected()

    @property
    def mode(self):
        """The tracker's mode flags (MODE_FLAG_*)."""
        return L.kestrix_current_mode() & 0xFFFF

    @property
    def version(self):
        buf = ctypes.create_string_buffer(40)
        L.kestrix_get_tracker_version(buf)
        return buf.value.decode(errors="replace")

    @property
    def link_state(self):
        """The library's link state (an ILINKDATA), refreshed."""
        L.kestrix_data_status()
        return _lib.link_state

    def queue_seconds(self, rate_hz=None, binocular=True):
        """About how many seconds of samples the data queue holds, at the
        stream's rate (or `rate_hz`): read at least that often.  A
        binocular sample with the usual fields takes about 44 bytes of
        queue, a monocular one about 28."""
        st = self.link_state
        rate = rate_hz or (st.samrate / 10.0 if st.samrate else 1000.0)
        per = 44 if binocular else 28
        return st.queue_size / (per * rate)

    # ---- commands ----
    def command(self, text, timeout=1.0):
        """Sends a command and waits for the tracker's result; raises
        KestrixError with the tracker's reply when it fails or no answer
        comes.  Returns the tracker's reply text."""
        self._check_open()
        r = L.kestrix_timed_command(int(timeout * 1000), _b(text))
        reply = self._last_reply()
        if r != 0:
            raise KestrixError("command", r, reply, text)
        return reply

    def _last_reply(self):
        buf = ctypes.create_string_buffer(200)
        n = L.kestrix_last_message(buf)
        return buf.value.decode(errors="replace") if n > 0 else ""

    def message(self, text):
        """Writes a message into the tracker's data file (time-stamped by
        the tracker; a recording also returns it as a Message)."""
        self._check_open()
        r = L.kestrix_send_message(_b(text))
        if r:
            raise KestrixError("message", r, text=text)

    def read(self, variable, timeout=1.0):
        """The value of a tracker variable, as text."""
        self._check_open()
        if self.dummy:
            return ""
        r = L.kestrix_read_request(_b(variable))
        if r:
            raise KestrixError("read", r, text=variable)
        buf = ctypes.create_string_buffer(200)
        end = _time.monotonic() + timeout
        while True:
            if L.kestrix_read_reply(buf) != R.KX_NO_REPLY:
                return buf.value.decode(errors="replace")
            if _time.monotonic() > end:
                raise KestrixError("read", R.KX_NO_REPLY, text=variable)
            self._pause()

    def time(self, timeout=1.0):
        """The tracker's clock in milliseconds, asked of the tracker (in
        dummy mode the local link clock)."""
        self._check_open()
        if self.dummy:
            return L.current_time()
        r = L.kestrix_request_time()
        if r:
            raise KestrixError("time", r)
        end = _time.monotonic() + timeout
        while True:
            t = L.kestrix_read_time()
            if t:
                return t
            if _time.monotonic() > end:
                raise KestrixError("time", R.KX_NO_REPLY)
            self._pause()

    def tracker_time(self):
        """The tracker's clock now in milliseconds (float), estimated from
        the last packet header and the local clock."""
        return L.kestrix_tracker_time() / 1000.0

    def local_time_s(self, tracker_ms):
        """Tracker times in milliseconds (a number or a numpy array) as
        times of this PC's time.monotonic() clock, in seconds: see
        kestrix.tracker.local_time_s."""
        return local_time_s(tracker_ms)

    def _pause(self):
        if "kestrix_wait_for_link_event" in _lib.available:
            L.kestrix_wait_for_link_event(1)
        else:
            _time.sleep(0.0005)

    # ---- recording ----
    @contextlib.contextmanager
    def recording(self, samples=True, events=True, file_samples=True, file_events=True):
        """Records while the block runs: samples and events over the link
        (and into the data file).  What arrived is read with samples() and
        events(), inside the block and after it; the block's end stops the
        recording, also on an exception."""
        self._check_open()
        self._items.reset()
        self._start_recording(file_samples, file_events, samples, events)
        self._recording = True
        try:
            yield self
        finally:
            self._recording = False
            self._stop_recording()

    def _start_recording(self, fs, fe, ls, le):
        if "start_recording" in _lib.available:
            r = L.start_recording(int(bool(fs)), int(bool(fe)), int(bool(ls)), int(bool(le)))
            if r:
                raise KestrixError("start_recording", r)
            return
        flags = ((R.KX_REC_FILE_SAMPLES if fs else 0) | (R.KX_REC_FILE_EVENTS if fe else 0)
                 | (R.KX_REC_LINK_SAMPLES if ls else 0) | (R.KX_REC_LINK_EVENTS if le else 0))
        r = L.kestrix_data_start(flags, 1)
        if r:
            raise KestrixError("kestrix_data_start", r)
        if self.dummy:
            return
        if L.kestrix_wait_for_mode_ready(500) == 0:
            L.kestrix_data_stop()
            raise KestrixError("start_recording", R.KX_ERR_FAILED)
        end = _time.monotonic() + 0.3
        while not ((not ls or L.kestrix_data_count(1, 0)) and (not le or L.kestrix_data_count(0, 1))):
            if _time.monotonic() > end:
                L.kestrix_data_stop()
                raise KestrixError("start_recording", R.KX_ERR_FAILED)
            self._pause()

    def _stop_recording(self):
        self._drain()  # what is queued stays readable after the stop
        if "stop_recording" in _lib.available:
            L.stop_recording()
        else:
            L.kestrix_data_stop()
            if not self.dummy:
                L.kestrix_wait_for_mode_ready(500)

    def check_recording(self):
        """0 while recording runs; else the trial result of the library
        (-1 stopped, 1 to 3 the operator's choice)."""
        if "check_recording" in _lib.available:
            return L.check_recording()
        if self.dummy:
            return 0
        return 0 if self.mode & R.MODE_FLAG_RECORD else -1

    # ---- data ----
    def _drain(self):
        if self._split:
            return self._drain_split()
        buf = self._buf
        while True:
            n = L.kestrix_get_float_data_block(buf, _BLOCK, R.KX_BLOCK_MISSING_NAN)
            self._items.add(buf, n)
            if n < _BLOCK:
                return

    def _drain_split(self):
        split, nothers = L.kestrix_get_float_data_split, self._nothers
        line = None
        while True:
            arr = self._sbuf
            # The array handed out last time is written again when nobody
            # holds it (or a view of it) any more: its memory is warm.  Held
            # here: self._sbuf, arr, getrefcount's argument and the two
            # field views of self._sviews.
            if arr is None or sys.getrefcount(arr) > 5:
                arr = np.empty(_BLOCK, LOCAL_SAMPLE_DTYPE)
                # its address, and the fields the local times are worked out
                # of and into
                self._sviews = (arr.ctypes.data, arr["time"], arr["local_time_s"])
            address, times, local = self._sviews
            m = split(address, _BLOCK, self._others, _OTHERS, self._before,
                      ctypes.byref(nothers), R.KX_BLOCK_MISSING_NAN)
            no = nothers.value
            self._sbuf = arr
            if m:
                # local_time_s of each row, in place: one multiply, one add
                if line is None:
                    line = _local_line(times[0]) or (np.nan, np.nan)
                np.multiply(times[:m], line[0], out=local[:m])
                local[:m] += line[1]
            if m < _BLOCK // 4:
                arr = arr[:m].copy()  # a few samples: a small array of their own
            self._items.add_split(arr, m, self._others, no, self._before, times)
            if m < _BLOCK and no < _OTHERS:
                return

    def samples(self):
        """The samples that arrived since the last call: a numpy structured
        array (fields in kestrix.items.SAMPLE_FIELDS; floats in pixels, NaN
        for missing values), or a list of Sample tuples without numpy."""
        self._check_open()
        self._drain()
        s = self._items.take_samples()
        if np is not None and isinstance(s, np.ndarray) and s.dtype == LOCAL_SAMPLE_DTYPE:
            return s  # the split read's rows, their local times filled in as read
        # Rows copied out of a block: the local times go into them.
        return _items.with_local_time(s, local_time_s, in_place=True)

    def events(self):
        """Everything else that arrived since the last call, in stream
        order: Event, Message, IOEvent and LostData objects."""
        self._check_open()
        self._drain()
        return self._items.take_events()

    def mouse_gaze(self, rate_hz):
        """Dummy mode only: samples at `rate_hz` (1 to 2000) whose gaze is
        the mouse position in the library's SDL window (NaN outside it; no
        pupil, no resolution), read with samples() as from a tracker; 0
        turns them off.  A gaze-contingent program can so be tried with no
        tracker and no simulator."""
        self._check_open()
        if not self.dummy:
            raise KestrixError("mouse_gaze", R.KX_ERR_FAILED, text="only in dummy mode")
        if "kestrix_dummy_mouse_gaze" not in _lib.available:
            raise KestrixError("mouse_gaze", R.KX_ERR_FAILED, text="this library has no mouse gaze")
        r = L.kestrix_dummy_mouse_gaze(int(rate_hz))
        if r:
            raise KestrixError("mouse_gaze", r)

    def wait_for_data(self, timeout):
        """Sleeps up to `timeout` seconds until data is queued; True when
        there is some, False when the time ran out.  Raises KestrixError
        when the tracker is not connected (or the connection ends)."""
        self._check_open()
        ms = max(0, int(timeout * 1000))
        if "kestrix_wait_for_queued_data" in _lib.available:
            r = L.kestrix_wait_for_queued_data(ms)
            if r < 0:
                raise KestrixError("wait_for_data", r)
            return r > 0
        end = _time.monotonic() + timeout
        while L.kestrix_data_count(1, 1) == 0:
            if _time.monotonic() >= end:
                return False
            self._pause()
        return True

    # ---- files ----
    def open_data_file(self, name):
        self.command(f"open_data_file {name}")

    def receive_file(self, src, dest, progress=None, retries=6):
        """Copies the tracker's data file `src` into the local file `dest`
        (directories are created), calling ``progress(received, size)``
        after every block.  Returns the number of bytes received."""
        self._check_open()
        if self.dummy or not self.connected:
            raise KestrixError("receive_file", R.KX_ERR_NOT_CONNECTED, text=src)
        L.set_offline_mode()
        name = ctypes.create_string_buffer(50)
        size = L.start_file_receive(_b(src), name, 0)
        if size < 0 or (size == 0 and not name.value):
            L.kestrix_end_file_transfer()
            raise KestrixError("receive_file", size if size < 0 else R.FILE_XFER_NOT_ACTIVE,
                               text=src, words=last_error_text())
        dest = os.fspath(dest)
        d = os.path.dirname(dest)
        if d:
            os.makedirs(d, exist_ok=True)
        block = ctypes.create_string_buffer(512)
        total = 0
        try:
            with open(dest, "wb") as f:
                while True:
                    for _attempt in range(retries + 1):
                        n = L.receive_file_block(total, block)
                        if n >= 0:
                            break
                    else:
                        raise KestrixError("receive_file", n, text=src, words=last_error_text())
                    f.write(block.raw[:n])
                    total += n
                    if progress:
                        progress(total, size)
                    # a file whose size is a multiple of 512 ends with its size
                    if n < 512 or total >= size:
                        return total
        finally:
            L.kestrix_end_file_transfer()

    # ---- network ----
    def _poll(self, start, wait):
        r = start()
        if r:
            raise KestrixError("poll", r)
        _time.sleep(wait)
        out = []
        for i in range(1, L.kestrix_poll_responses() + 1):
            rec = R.KXNODE()
            if L.kestrix_get_node(i, ctypes.byref(rec)) == 0:
                out.append(Node(rec))
        return out

    def poll_trackers(self, wait=0.3):
        """The trackers that answer a poll on the local network (at most 4)."""
        return self._poll(L.kestrix_poll_trackers, wait)

    def poll_remotes(self, wait=0.3):
        """The other display PCs that answer a poll (at most 4)."""
        return self._poll(L.kestrix_poll_remotes, wait)

    # ---- the toolkit, where this library has it ----
    def _toolkit(self, name):
        if name not in _lib.available:
            raise NotImplementedError(f"this libkestrix ({_lib.path}) has no {name}")
        return getattr(L, name)

    def setup(self):
        """The tracker's setup procedure (calibration, validation, camera
        image) on the display set up for the toolkit.  Returns its result."""
        return self._toolkit("do_tracker_setup")()

    def drift_correct(self, x, y, draw=True, allow_setup=True):
        """One drift correction at (x, y) pixels; returns the result (0 ok,
        27 aborted)."""
        return self._toolkit("do_drift_correct")(int(x), int(y), int(bool(draw)),
                                                 int(bool(allow_setup)))
