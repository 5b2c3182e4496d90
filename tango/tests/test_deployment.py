"""A whole deployment on one machine: a private MariaDB, Tango's database server, two
kelvane-tango servers (one per virtual camera) registered by name, and a client in another
process that finds them by device name; a recording that the end of its server ends."""

import json
import os
import signal
import subprocess
import sys

import h5py
import pytest

import deployment

SERVER = os.environ.get("KELVANE_TANGO_SERVER", os.path.join(os.path.dirname(__file__), "..", "kelvane-tango"))
PIXELS = 1024

pytestmark = pytest.mark.skipif(deployment.missing() is not None, reason=str(deployment.missing()))


@pytest.fixture(scope="module")
def tango_host(tmp_path_factory):
    d = deployment.Deployment(tmp_path_factory.mktemp("tango")).start()
    yield d
    d.stop()


def test_two_servers_in_one_database_answer_a_client_by_name(tango_host):
    import tango
    cameras = {"test/kelvane/1": ("cam1", "KV000001"), "test/kelvane/2": ("cam2", "KV000002")}
    record_dir = os.path.join(tango_host.folder, "recordings")
    os.mkdir(record_dir)
    servers = {}
    for device, (instance, serial) in cameras.items():
        tango_host.register(device, "kelvane-tango/" + instance,
                            {"serial": serial, "pixels": PIXELS, "record_dir": record_dir})
        servers[device] = tango_host.start_server([sys.executable, SERVER], instance)
    for device, (instance, serial) in cameras.items():
        deployment.wait_until(lambda: tango.DeviceProxy(device).state() == tango.DevState.ON,
                              device + " ON (log: %s)" % tango_host.log("server-" + instance))
    results = {}
    for device in cameras:
        out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "client.py"), device,
                              "20000", "2"], env=tango_host.env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        results[device] = json.loads(out.stdout.strip().splitlines()[-1])
    for device, (instance, serial) in cameras.items():
        seen = results[device]
        assert seen["serial"] == serial
        assert seen["state"] == "ON"
        assert seen["pixels"] == PIXELS
        assert seen["integration_time"] == 20000
        # The spectrum pattern's signal follows the integration time (10000 µs at power-on).
        assert seen["level_after"] > 1.5 * seen["level_before"] - 300
        assert seen["events"] >= 3

    # The end of a server (SIGTERM) completes its running recording, then the signal ends it.
    camera = tango.DeviceProxy("test/kelvane/1")
    camera.StartRecording("exit.h5")
    read = camera.LinesRead
    deployment.wait_until(lambda: camera.LinesRead > read + 200, "lines recorded")
    servers["test/kelvane/1"].terminate()
    assert servers["test/kelvane/1"].wait(timeout=60) == -signal.SIGTERM
    with h5py.File(os.path.join(record_dir, "exit.h5"), "r") as f:
        assert f["entry/end_reason"][()] == b"terminated"
        assert f["entry/lines_received"][()] == f["lines"].shape[0] > 200
