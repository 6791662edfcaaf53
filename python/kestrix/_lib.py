"""Finding and loading libkestrix.so, and the prototypes of its calls.

Where the library comes from, first match wins:

1. ``KESTRIX_LIBRARY``: the path of the library to load (nothing else is
   tried when it is set);
2. a build tree next to this package's source tree (``build/libkestrix.so``
   at the top of the checkout), so the package works straight from the
   source tree after ``scripts/build.sh``;
3. the installed library (``libkestrix.so.0`` through the dynamic linker).
"""
import ctypes
import ctypes.util
import os
from ctypes import (POINTER, c_char_p, c_double, c_int, c_int16, c_int32, c_uint16, c_uint32,
                    c_void_p)
from pathlib import Path

from .records import ALLF_DATA, ILINKDATA

_SOURCE_TREE = Path(__file__).resolve().parent.parent.parent


def _candidates():
    env = os.environ.get("KESTRIX_LIBRARY")
    if env:
        return [env]
    out = []
    for build in ("build", "build-asan", "build-tsan"):
        p = _SOURCE_TREE / build / "libkestrix.so"
        if p.exists() and (_SOURCE_TREE / "corefiles" / "kestrix.h").exists():
            out.append(str(p))
            break
    out.append("libkestrix.so.0")
    found = ctypes.util.find_library("kestrix")
    if found:
        out.append(found)
    return out


def _load():
    errors = []
    for c in _candidates():
        try:
            return ctypes.CDLL(c)
        except OSError as e:
            errors.append(f"{c}: {e}")
    raise ImportError("kestrix: cannot load libkestrix (set KESTRIX_LIBRARY to its path)\n  "
                      + "\n  ".join(errors))


lib = _load()
path = getattr(lib, "_name", "")

# name: (result type, argument types).  Every one of these must exist.
_REQUIRED = {
    "kestrix_result_text": (c_char_p, [c_int32]),
    "set_kestrix_address": (c_int16, [c_char_p]),
    "open_kestrix_connection": (c_int16, [c_int16]),
    "kestrix_open": (c_int16, []),
    "close_kestrix_connection": (None, []),
    "kestrix_is_connected": (c_int16, []),
    "kestrix_current_mode": (c_int16, []),
    "kestrix_get_tracker_version": (c_int16, [c_char_p]),
    "kestrix_data_init": (c_int16, [c_uint16]),
    "kestrix_timed_command": (c_int16, [c_uint32, c_char_p]),
    "kestrix_last_message": (c_int16, [c_char_p]),
    "kestrix_send_message": (c_int16, [c_char_p]),
    "kestrix_read_request": (c_int16, [c_char_p]),
    "kestrix_read_reply": (c_int16, [c_char_p]),
    "kestrix_request_time": (c_uint32, []),
    "kestrix_read_time": (c_uint32, []),
    "kestrix_tracker_time": (c_double, []),
    "current_time": (c_uint32, []),
    "kestrix_data_start": (c_int16, [c_uint16, c_int16]),
    "kestrix_data_stop": (c_int16, []),
    "kestrix_wait_for_mode_ready": (c_int16, [c_uint32]),
    "kestrix_data_count": (c_int16, [c_int16, c_int16]),
    "kestrix_data_status": (c_void_p, []),
    "kestrix_eye_available": (c_int16, []),
    "kestrix_get_next_data": (c_int16, [c_void_p]),
    "kestrix_get_float_data": (c_int16, [c_void_p]),
    "kestrix_get_float_data_block": (c_int32, [POINTER(ALLF_DATA), c_int32, c_uint16]),
    "set_offline_mode": (None, []),
    "start_file_receive": (c_int32, [c_char_p, c_char_p, c_int]),
    "receive_file_block": (c_int32, [c_int32, c_void_p]),
    "kestrix_end_file_transfer": (c_int16, []),
    "kestrix_poll_trackers": (c_int16, []),
    "kestrix_poll_remotes": (c_int16, []),
    "kestrix_poll_responses": (c_int16, []),
    "kestrix_get_node": (c_int16, [c_int16, c_void_p]),
    "alert_printf": (None, [c_char_p, c_char_p]),
    "set_high_priority": (None, []),
}

# Calls that this library may or may not have: looked up when loaded, and
# wrapped only when present.
_OPTIONAL = {
    "kestrix_wait_for_link_event": (c_int32, [c_uint32]),
    "kestrix_wait_for_queued_data": (c_int32, [c_uint32]),
    "kestrix_dummy_mouse_gaze": (c_int16, [c_uint32]),
    "start_recording": (c_int16, [c_int16, c_int16, c_int16, c_int16]),
    "check_recording": (c_int16, []),
    "stop_recording": (None, []),
    "do_tracker_setup": (c_int16, []),
    "do_drift_correct": (c_int16, [c_int16, c_int16, c_int16, c_int16]),
    "kestrix_tracker_to_local_usec": (c_double, [c_double]),
    "kestrix_get_float_data_split": (c_int32, [c_void_p, c_int32, POINTER(ALLF_DATA), c_int32,
                                               POINTER(c_int32), POINTER(c_int32), c_uint16]),
}


def _bind(name, spec):
    fn = getattr(lib, name)
    fn.restype, fn.argtypes = spec[0], spec[1]
    return fn


for _n, _s in _REQUIRED.items():
    _bind(_n, _s)

available = set()
for _n, _s in _OPTIONAL.items():
    try:
        _bind(_n, _s)
        available.add(_n)
    except AttributeError:
        pass

link_state = ILINKDATA.in_dll(lib, "current_link_state")


class _Timeval(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


# The zero point of the library's link clock (a wall-clock time).
clock_zero = _Timeval.in_dll(lib, "clock_zero_time")


def has(name):
    """True when the loaded library has the call `name`."""
    try:
        getattr(lib, name)
        return True
    except AttributeError:
        return False
