"""`pip install ./python` in a virtual environment made with Debian's python3-venv, offline
(--system-site-packages for numpy, --no-build-isolation), against a `cmake --install` of the
build into a scratch prefix: the installed package finds the installed library, by
KELVANE_LIBRARY and by the system loader, and streams from the virtual camera."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import kelvane

pytestmark = [pytest.mark.venv, pytest.mark.camera]

BUILD_DIR = os.environ.get("KELVANE_TEST_BUILD_DIR", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
TIMEOUT = 600  # seconds per step; generous for a loaded 2-core machine

# Run by the installed package: where it came from, and a piece of the counter stream.
PROBE = r"""
import json, struct, sys
import kelvane
cameras = kelvane.list_cameras()
with kelvane.Camera.open(index=0) as camera:
    data = camera.read(65536, timeout=30.0)
first = struct.unpack_from("<I", data)[0]
words = len(data) // 4
print(json.dumps({
    "package": kelvane.__file__, "library": kelvane.lib.path, "version": kelvane.__version__,
    "cameras": len(cameras), "bytes": len(data),
    "counter": data == struct.pack("<%dI" % words, *range(first, first + words)),
}))
"""


def plain_environment():
    """The environment without the virtual camera's and the sanitizers' preloads and without
    the build tree's package: for cmake, venv and pip, which load no library of ours."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "UMOCKDEV_DIR", "PYTHONPATH")}
    return env


def run(command, env, cwd):
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, "%s failed:\n%s\n%s" % (command[:4], result.stdout, result.stderr)
    return result.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if not BUILD_DIR:
        pytest.skip("KELVANE_TEST_BUILD_DIR not set")
    top = tmp_path_factory.mktemp("venv-install")
    env = plain_environment()
    prefix = top / "prefix"
    run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], env, top)
    libraries = sorted(prefix.glob("lib*/**/libkelvane.so.1"))
    assert libraries, "cmake --install put no libkelvane.so.1 under %s" % prefix
    # The package's sources as a checkout has them (pip builds in the tree it is given).
    source = top / "python"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "tests", "examples", "build", "*.egg-info", "__pycache__", "*.so*"))
    venv = top / "venv"
    # The interpreter of the tests (Debian's python3, with python3-venv).
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], env, top)
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "./python"],
        env, top)
    return python, libraries[0], venv


def probe(python, cwd, **env):
    base = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KELVANE_LIBRARY")}
    out = run([python, "-B", "-c", PROBE], dict(base, **env), cwd)
    return json.loads(out.splitlines()[-1])


def test_pip_installs_a_package_that_finds_the_library_it_is_told(installed, tmp_path):
    python, library, venv = installed
    found = probe(python, tmp_path, KELVANE_LIBRARY=str(library))
    assert found["package"].startswith(str(venv))
    assert found["library"] == str(library)
    assert found["version"] == kelvane.__version__
    assert found["cameras"] == 1 and found["bytes"] == 65536 and found["counter"]


def test_the_installed_package_finds_the_library_through_the_loader(installed, tmp_path):
    python, library, venv = installed
    found = probe(python, tmp_path, LD_LIBRARY_PATH=str(library.parent))
    assert found["package"].startswith(str(venv))
    assert found["library"] == "libkelvane.so.1"  # the loader's search found it
    assert found["cameras"] == 1 and found["counter"]


def test_a_wrong_kelvane_library_is_reported(installed, tmp_path):
    python, library, venv = installed
    env = dict(os.environ, KELVANE_LIBRARY=str(tmp_path / "missing.so"))
    env.pop("PYTHONPATH", None)
    result = subprocess.run([python, "-B", "-c", "import kelvane"], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode != 0
    assert "missing.so" in result.stderr and "cannot load libkelvane.so.1" in result.stderr
