import os
import sys

import pytest

# The package from this source tree, whatever is installed.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import kestrix  # noqa: E402


def pytest_collection_modifyitems(config, items):
    # Tests that open sockets need the private test network; without it
    # they would reach whatever network this machine is on.
    if os.environ.get("KX_TESTNET") == "1":
        return
    skip = pytest.mark.skip(reason="needs the private test network (scripts/netns-run.sh)")
    for item in items:
        if "network" in item.keywords:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "network: opens sockets; runs in the test network only")


@pytest.fixture
def sim(tmp_path):
    s = kestrix.sim.start(workdir=str(tmp_path / "sim"))
    yield s
    s.stop()


@pytest.fixture
def tracker(sim):
    with kestrix.connect(sim.address) as t:
        yield t
