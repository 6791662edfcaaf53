"""The library's records as ctypes structures, and the named constants.

The structures mirror the C headers field for field (``eye_data.h``,
``eyetypes.h``); their sizes are checked when this module is imported, and
the test suite compares every field offset with a small C program built
from the headers, so the two cannot drift apart.
"""
import ctypes
from ctypes import c_byte, c_char, c_float, c_int16, c_int32, c_uint8, c_uint16, c_uint32

# ---- codes and flags (the names of eye_data.h and kestrix.h) ----
VALUE_MISSING = -32768       # missing value of every signed 16-bit field
UVALUE_MISSING = 0x8000      # the same bit pattern in the unsigned fields

EYE_NONE, EYE_LEFT, EYE_RIGHT, EYE_BOTH = -1, 0, 1, 2

DT_START_PARSE, DT_END_PARSE = 1, 2
DT_START_BLINK, DT_END_BLINK = 3, 4
DT_START_SACC, DT_END_SACC = 5, 6
DT_START_FIX, DT_END_FIX = 7, 8
DT_FIX_UPDATE = 9
DT_SAMPLES_START, DT_SAMPLES_END, DT_EVENTS_START, DT_EVENTS_END = 15, 16, 17, 18
DT_MESSAGE, DT_BUTTONS, DT_INPUTS, DT_LOST_DATA = 24, 25, 28, 63
DT_SAMPLE = 200

KX_LOST_GAP, KX_LOST_OVERFLOW = 0, 1
KX_BLOCK_MISSING_NAN = 0x0001

KX_REC_FILE_SAMPLES, KX_REC_FILE_EVENTS = 0x01, 0x02
KX_REC_LINK_SAMPLES, KX_REC_LINK_EVENTS = 0x04, 0x08

SF_LEFT, SF_RIGHT, SF_TIMESTAMP = 0x8000, 0x4000, 0x2000
SF_PUPIL_XY, SF_HEADREF_XY, SF_GAZE_XY = 0x1000, 0x0800, 0x0400
SF_RESOLUTION, SF_PUPIL_SIZE, SF_STATUS = 0x0200, 0x0100, 0x0080
SF_INPUTS, SF_BUTTONS, SF_HEAD = 0x0040, 0x0020, 0x0010

RD_START, RD_END, RD_AVG = 0x0001, 0x0002, 0x0004
RD_START_POS, RD_END_POS, RD_AVG_POS = 0x0008, 0x0010, 0x0020
RD_END_TIME, RD_PUPIL_SIZE, RD_VELOCITY = 0x0040, 0x0080, 0x0100
RD_RESOLUTION, RD_PUPIL_POS, RD_HEADREF_POS = 0x0200, 0x0400, 0x0800
RD_GAZE_POS, RD_STATUS = 0x1000, 0x2000

MODE_FLAG_IDLE, MODE_FLAG_SETUP, MODE_FLAG_RECORD = 0x0001, 0x0002, 0x0004
MODE_FLAG_TARGET, MODE_FLAG_DRIFTCORR, MODE_FLAG_IMAGE = 0x0008, 0x0010, 0x0020
MODE_FLAG_USER_MENU, MODE_FLAG_PLAYBACK = 0x0040, 0x0100
MODE_FLAG_NOT_CONNECTED = 0x4000

KX_OK, KX_ERR_FAILED, KX_ERR_TOO_LONG, KX_ERR_FILE_WRITE = 0, -1, -3, -4
KX_ERR_NOT_CONNECTED = -100
FILE_XFER_NOT_ACTIVE, FILE_XFER_TIMEOUT, FILE_XFER_BAD_OFFSET = -110, -112, -113
KX_ERR_NOT_OPEN, KX_ERR_TIMEOUT, KX_ERR_VERSION, KX_ERR_BUSY = -200, -201, -202, -203
KX_ABORTED, KX_NO_REPLY, KX_TERMINATE = 27, 1000, 0x7FFF

#: Names of the eye event codes: the data vocabulary's one spelling
#: (docs/data-format.md), as in every file the project writes.
EVENT_NAMES = {
    DT_START_PARSE: "parse_start", DT_END_PARSE: "parse_end",
    DT_START_BLINK: "blink_start", DT_END_BLINK: "blink_end",
    DT_START_SACC: "saccade_start", DT_END_SACC: "saccade_end",
    DT_START_FIX: "fixation_start", DT_END_FIX: "fixation_end",
    DT_FIX_UPDATE: "fixation_update", 10: "eye_event",
}

# ---- records ----
KXADDR = c_uint8 * 16


class MICRO(ctypes.Structure):
    _fields_ = [("msec", c_int32), ("usec", c_int16)]


class ISAMPLE(ctypes.Structure):
    _fields_ = [
        ("time", c_uint32), ("type", c_int16), ("flags", c_uint16),
        ("px", c_int16 * 2), ("py", c_int16 * 2), ("hx", c_int16 * 2), ("hy", c_int16 * 2),
        ("pa", c_uint16 * 2), ("gx", c_int16 * 2), ("gy", c_int16 * 2),
        ("rx", c_int16), ("ry", c_int16),
        ("status", c_uint16), ("input", c_uint16), ("buttons", c_uint16),
        ("htype", c_int16), ("hdata", c_int16 * 8),
    ]


class FSAMPLE(ctypes.Structure):
    _fields_ = [
        ("time", c_uint32), ("type", c_int16), ("flags", c_uint16),
        ("px", c_float * 2), ("py", c_float * 2), ("hx", c_float * 2), ("hy", c_float * 2),
        ("pa", c_float * 2), ("gx", c_float * 2), ("gy", c_float * 2),
        ("rx", c_float), ("ry", c_float),
        ("status", c_uint16), ("input", c_uint16), ("buttons", c_uint16),
        ("htype", c_int16), ("hdata", c_int16 * 8),
    ]


_EVENT_VALUES = ["hstx", "hsty", "gstx", "gsty", "sta", "henx", "heny", "genx", "geny", "ena",
                 "havx", "havy", "gavx", "gavy", "ava", "avel", "pvel", "svel", "evel",
                 "supd_x", "eupd_x", "supd_y", "eupd_y"]
_EVENT_UNSIGNED = {"sta", "ena", "ava"}


class IEVENT(ctypes.Structure):
    _fields_ = ([("time", c_uint32), ("type", c_int16), ("read", c_uint16), ("eye", c_int16),
                 ("sttime", c_uint32), ("entime", c_uint32)]
                + [(n, c_uint16 if n in _EVENT_UNSIGNED else c_int16) for n in _EVENT_VALUES]
                + [("status", c_uint16)])


class FEVENT(ctypes.Structure):
    _fields_ = ([("time", c_uint32), ("type", c_int16), ("read", c_uint16), ("eye", c_int16),
                 ("sttime", c_uint32), ("entime", c_uint32)]
                + [(n, c_float) for n in _EVENT_VALUES]
                + [("status", c_uint16)])


class IMESSAGE(ctypes.Structure):
    _fields_ = [("time", c_uint32), ("type", c_int16), ("length", c_uint16),
                ("text", c_uint8 * 260)]


class IOEVENT(ctypes.Structure):
    _fields_ = [("time", c_uint32), ("type", c_int16), ("data", c_uint16)]


class ALL_DATA(ctypes.Union):
    _fields_ = [("ie", IEVENT), ("im", IMESSAGE), ("io", IOEVENT), ("is_", ISAMPLE)]


class ALLF_DATA(ctypes.Union):
    _fields_ = [("fe", FEVENT), ("im", IMESSAGE), ("io", IOEVENT), ("fs", FSAMPLE)]


class KXNODE(ctypes.Structure):
    _fields_ = [("addr", KXADDR), ("name", c_char * 40)]


class ILINKDATA(ctypes.Structure):
    _fields_ = [
        ("time", c_uint32), ("version", c_uint32),
        ("samrate", c_uint16), ("samdiv", c_uint16), ("prescaler", c_uint16),
        ("vprescaler", c_uint16), ("pprescaler", c_uint16), ("hprescaler", c_uint16),
        ("sample_data", c_uint16), ("event_data", c_uint16), ("event_types", c_uint16),
        ("in_sample_block", c_uint8), ("in_event_block", c_uint8),
        ("have_left_eye", c_uint8), ("have_right_eye", c_uint8),
        ("last_data_gap_types", c_uint16), ("last_data_buffer_type", c_uint16),
        ("last_data_buffer_size", c_uint16), ("control_read", c_uint16),
        ("first_in_block", c_uint16),
        ("last_data_item_time", c_uint32), ("last_data_item_type", c_uint16),
        ("last_data_item_contents", c_uint16), ("last_data_item", ALL_DATA),
        ("block_number", c_uint32), ("block_sample", c_uint32), ("block_event", c_uint32),
        ("last_resx", c_uint16), ("last_resy", c_uint16), ("last_pupil", c_uint16 * 2),
        ("last_status", c_uint16), ("queued_samples", c_uint16), ("queued_events", c_uint16),
        ("queue_size", c_uint16), ("queue_free", c_uint16), ("last_rcve_time", c_uint32),
        ("samples_on", c_uint8), ("events_on", c_uint8), ("packet_flags", c_uint16),
        ("link_flags", c_uint16), ("state_flags", c_uint16),
        ("link_dstatus", c_uint8), ("link_pendcmd", c_uint8), ("reserved", c_uint16),
        ("our_name", c_char * 40), ("our_address", KXADDR),
        ("eye_name", c_char * 40), ("eye_address", KXADDR),
        ("ebroadcast_address", KXADDR), ("rbroadcast_address", KXADDR),
        ("polling_remotes", c_uint16), ("poll_responses", c_uint16), ("nodes", KXNODE * 4),
    ]


#: Every record with its C name, for the layout checks.
RECORDS = {
    "MICRO": MICRO, "ISAMPLE": ISAMPLE, "FSAMPLE": FSAMPLE, "IEVENT": IEVENT,
    "FEVENT": FEVENT, "IMESSAGE": IMESSAGE, "IOEVENT": IOEVENT, "ALL_DATA": ALL_DATA,
    "ALLF_DATA": ALLF_DATA, "KXNODE": KXNODE, "ILINKDATA": ILINKDATA,
}

# The sizes the library's interface fixes; a mismatch here means this
# module no longer describes the library and nothing it reads can be trusted.
_SIZES = {"MICRO": 8, "ISAMPLE": 64, "FSAMPLE": 96, "IEVENT": 68, "FEVENT": 116,
          "IMESSAGE": 268, "IOEVENT": 8, "ALL_DATA": 268, "ALLF_DATA": 268, "KXNODE": 56,
          "ILINKDATA": 736}
for _name, _size in _SIZES.items():
    if ctypes.sizeof(RECORDS[_name]) != _size:
        raise ImportError(f"kestrix: {_name} is {ctypes.sizeof(RECORDS[_name])} bytes here, "
                          f"the library's is {_size}")
if (ILINKDATA.last_data_item.offset, ILINKDATA.nodes.offset, FSAMPLE.rx.offset,
        FEVENT.status.offset) != (48, 512, 64, 112):
    raise ImportError("kestrix: record layout differs from the library's")


def c_field_name(py_name):
    """The C name of a structure field (``is_`` stands for ``is``)."""
    return "is" if py_name == "is_" else py_name


def layout(record):
    """[(C field name, offset, size)] of a record's fields."""
    out = []
    for f in record._fields_:
        d = getattr(record, f[0])
        out.append((c_field_name(f[0]), d.offset, d.size))
    return out
