"""The mouse as gaze in dummy mode, with SDL's dummy video driver."""
import ctypes
import math
import os
import time

import pytest

import kestrix


@pytest.fixture
def sdl_window():
    os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
    try:
        sdl = ctypes.CDLL("libSDL-1.2.so.0")
    except OSError:
        pytest.skip("no SDL 1.2 library")
    sdl.SDL_SetVideoMode.restype = ctypes.c_void_p
    sdl.SDL_SetVideoMode.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint32]
    sdl.SDL_WarpMouse.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
    assert sdl.SDL_Init(0x20) == 0  # video
    assert sdl.SDL_SetVideoMode(400, 300, 32, 0)
    yield sdl
    sdl.SDL_Quit()


def test_samples_follow_the_mouse(sdl_window):
    if not kestrix._lib.has("kestrix_dummy_mouse_gaze"):
        pytest.skip("this library has no mouse gaze")
    with kestrix.dummy() as t:
        t.mouse_gaze(250)
        for x, y in [(50, 60), (390, 10)]:
            sdl_window.SDL_WarpMouse(x, y)
            t.samples()  # due before the warp
            end = time.monotonic() + 0.2
            got = []
            while time.monotonic() < end:
                t.wait_for_data(0.05)
                s = t.samples()
                got += [(float(r["gx"][0]), float(r["gy"][0]), float(r["pa"][0])) for r in s]
            assert len(got) > 20, "too few samples at 250 Hz"
            assert all(g[:2] == (x, y) for g in got)
            assert all(math.isnan(g[2]) for g in got)
        t.mouse_gaze(0)
        t.samples()
        time.sleep(0.02)
        assert len(t.samples()) == 0
