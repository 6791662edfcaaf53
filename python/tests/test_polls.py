"""Polling the test network for trackers: simulators on namespaced test
hosts joined to the test network's bridge."""
import os
import subprocess

import pytest

import kestrix

pytestmark = pytest.mark.network


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


@pytest.fixture
def host(tmp_path):
    """A test host 10.231.0.21 on the bridge; removed afterwards."""
    name, veth = f"kxpy{os.getpid()}", f"kxpv{os.getpid() % 100000}"
    try:
        sh("ip", "netns", "add", name)
        sh("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", name)
        sh("ip", "link", "set", veth, "master", "kxbr0", "up")
        sh("ip", "-n", name, "addr", "add", "10.231.0.21/24", "dev", "eth0")
        sh("ip", "-n", name, "link", "set", "eth0", "up")
        sh("ip", "-n", name, "link", "set", "lo", "up")
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        pytest.skip(f"cannot make a test host here: {e}")
    yield name
    subprocess.run(["ip", "link", "del", veth], capture_output=True)
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


def test_poll_finds_the_tracker_on_a_test_host(host, tmp_path):
    with kestrix.sim.start(address="0.0.0.0", netns=host, args=["--name", "pytracker"],
                           workdir=str(tmp_path / "sim")):
        with kestrix.dummy() as t:  # polls need the link open, not a connection
            nodes = t.poll_trackers(wait=0.5)
    assert [(n.name, n.address, n.port) for n in nodes] == [("pytracker", "10.231.0.21", 589)]
