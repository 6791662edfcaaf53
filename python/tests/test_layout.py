"""The package's records and constants are those of the C headers."""
import os
import subprocess

import pytest

from kestrix import records as R


def c_layout():
    prog = os.environ.get("KESTRIX_LAYOUT_PROGRAM")
    if not prog:
        pytest.skip("KESTRIX_LAYOUT_PROGRAM is not set (the build's python_layout)")
    return subprocess.run([prog], check=True, capture_output=True, text=True).stdout.split("\n")


def test_records_match_the_headers():
    want = [l for l in c_layout() if l and not l.startswith("=")]
    got = []
    for name, rec in R.RECORDS.items():
        import ctypes
        got.append(f"{name} {ctypes.sizeof(rec)}")
        got += [f"{name}.{f} {off} {size}" for f, off, size in R.layout(rec)]
    assert got == want


def test_constants_match_the_headers():
    for line in c_layout():
        if line.startswith("= "):
            _, name, value = line.split()
            assert getattr(R, name) == int(value), name
