"""The simulated tracker, run from Python for tests and notebooks.

``kestrix.sim.start()`` runs ``kestrix-trackersim`` on 127.0.0.2 (a
loopback address: the library ignores datagrams from the machine's own
address 127.0.0.1) in the caller's network namespace and returns a
Simulator; use it as a context manager, or call ``stop()``::

    with kestrix.sim.start(rate=1000) as sim, kestrix.connect(sim.address) as t:
        ...

The simulator is found through ``KESTRIX_TRACKERSIM``, then the build tree
of this source tree (``build/sim/kestrix-trackersim``), then ``PATH``.
"""
import collections
import ipaddress
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from . import records as R

_SOURCE_TREE = Path(__file__).resolve().parent.parent.parent

#: One data item the simulator sent: kind ('sample', 'eye_event', 'message',
#: 'io_event', 'control'), fate of its packet ('sent', 'dropped',
#: 'duplicated', 'late'), type code, reported size, packet sequence number
#: and index, and the record as a receiver decodes it (an ALL_DATA).
SentItem = collections.namedtuple("SentItem", "kind fate type size sernum packet data")
_KINDS = ("sample", "eye_event", "message", "io_event", "control")
_FATES = ("sent", "dropped", "duplicated", "late")


def executable():
    env = os.environ.get("KESTRIX_TRACKERSIM")
    if env:
        return env
    p = _SOURCE_TREE / "build" / "sim" / "kestrix-trackersim"
    if p.exists():
        return str(p)
    found = shutil.which("kestrix-trackersim")
    if not found:
        raise FileNotFoundError("kestrix-trackersim not found (set KESTRIX_TRACKERSIM)")
    return found


class Simulator:
    def __init__(self, args, address, port, workdir, keep, netns=None):
        self.address, self.port = address, port
        self._dir = workdir
        self._keep = keep
        self.data_dir = os.path.join(workdir, "tracker")
        os.makedirs(self.data_dir, exist_ok=True)
        self._sent_path = os.path.join(workdir, "sent-items")
        self._log_path = os.path.join(workdir, "trackersim.log")
        self._log = open(self._log_path, "wb")
        prefix = ["ip", "netns", "exec", netns] if netns else []
        cmd = prefix + [executable(), "--listen", f"{address}:{port}", "--data-dir", self.data_dir,
               "--sent-items", self._sent_path] + args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, close_fds=True)
        end = time.monotonic() + 10
        while b"listening on" not in self._read_log():
            if self.proc.poll() is not None or time.monotonic() > end:
                self.stop()
                raise RuntimeError("kestrix-trackersim did not start:\n" + self.log)
            time.sleep(0.01)
        self._sent = None

    def _read_log(self):
        with open(self._log_path, "rb") as f:
            return f.read()

    @property
    def log(self):
        """What the simulator printed (every datagram it received)."""
        return self._read_log().decode(errors="replace")

    def stop(self):
        """Stops the simulator (what it sent stays readable)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()

    def sent_items(self):
        """Every data item the simulator sent, in order (after stop())."""
        if self.proc.poll() is None:
            raise RuntimeError("stop the simulator first")
        if self._sent is None:
            self._sent = []
            with open(self._sent_path, "rb") as f:
                if f.readline() != b"KXSIM SENT ITEMS 1\n":
                    raise ValueError("not a list of sent items")
                while True:
                    rec = f.read(288)
                    if len(rec) < 288:
                        break
                    data = R.ALL_DATA.from_buffer_copy(rec[20:])
                    self._sent.append(SentItem(
                        _KINDS[rec[0]], _FATES[rec[1]], int.from_bytes(rec[2:4], "little"),
                        int.from_bytes(rec[4:6], "little"), int.from_bytes(rec[8:12], "little"),
                        int.from_bytes(rec[12:20], "little"), data))
        return self._sent

    def file(self, name):
        """The path of a data file the simulated tracker recorded."""
        return os.path.join(self.data_dir, name)

    def close(self):
        self.stop()
        if not self._keep:
            shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def start(address="127.0.0.2", port=589, rate=None, drop=None, fault_seed=None, seed=None,
          screen=None, args=(), workdir=None, netns=None):
    """Starts kestrix-trackersim on `address` (a loopback address) and
    returns a Simulator.  `rate`: sample rate (250, 500, 1000, 2000);
    `drop`: fraction of data packets to drop; `seed`: the simulated
    participant; `screen`: (width, height); `args`: further options.
    With `netns`, the name of a network namespace made for a test host, it
    runs inside that namespace, on any of its addresses ("0.0.0.0" to hear
    polls, which are broadcasts)."""
    ip = ipaddress.ip_address(address)
    if netns is None and not ip.is_loopback:
        raise ValueError("the simulator runs on a loopback address only (or in a test host)")
    a = []
    if rate:
        a += ["--rate", str(rate)]
    if drop:
        a += ["--stream-loss", repr(float(drop))]
    if fault_seed is not None:
        a += ["--fault-seed", str(fault_seed)]
    if seed is not None:
        a += ["--seed", str(seed)]
    if screen:
        a += ["--screen", f"{screen[0]}x{screen[1]}"]
    a += list(args)
    keep = workdir is not None
    workdir = workdir or tempfile.mkdtemp(prefix="kestrix-sim-")
    os.makedirs(workdir, exist_ok=True)
    return Simulator(a, address, port, workdir, keep, netns)
