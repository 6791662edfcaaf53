"""kestrix: Python access to libkestrix, the eye tracker link library.

::

    import kestrix
    with kestrix.connect("127.0.0.2") as tracker:
        tracker.command("sample_rate = 1000")
        with tracker.recording():
            tracker.wait_for_data(1.0)
            ...
            samples = tracker.samples()   # numpy structured array
        events = tracker.events()         # Event, Message, IOEvent, LostData

See ``kestrix.tracker`` (the connection), ``kestrix.items`` (what the data
stream delivers), ``kestrix.notices`` (the library's printed output),
``kestrix.sim`` (the simulated tracker) and ``kestrix.records`` (the C
records and constants); ``kestrix.relay`` subscribes to ``kestrix relay``
and records several trackers on one clock (it needs python3-zmq).
"""
from . import _lib, items, notices, records, sim
from .items import Event, EventType, IOEvent, LostData, Message, Sample
from .notices import KestrixAlert
from .records import *  # noqa: F401,F403  the constants of the C headers
from .tracker import KestrixError, Node, Tracker, connect, dummy, last_error_text, result_text

__version__ = "0.1.0"

#: The path of the loaded libkestrix.
library_path = _lib.path
#: The loaded library itself (a ctypes.CDLL), for calls not wrapped here.
library = _lib.lib
has = _lib.has
