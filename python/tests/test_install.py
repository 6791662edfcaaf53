"""The package installs offline with pip into a virtual environment made
from Debian's interpreter, and works from there."""
import os
import shutil
import subprocess
import sys

import kestrix


def test_pip_install_offline(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(os.path.join(os.path.dirname(__file__), ".."), src,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    py = str(venv / "bin" / "python")
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    str(src)], check=True, cwd=tmp_path)
    # the library this test run uses; an installed one would do as well
    env = dict(os.environ, KESTRIX_LIBRARY=kestrix.library_path)
    out = subprocess.run([py, "-c", "import kestrix; print(kestrix.__file__); "
                                    "print(kestrix.result_text(-201))"],
                         check=True, capture_output=True, text=True, cwd=tmp_path, env=env).stdout
    where, text = out.split("\n")[:2]
    assert where.startswith(str(venv)) and text == "connection timed out"
