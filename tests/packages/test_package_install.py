"""Installs the Debian packages made by packages_build and their debug symbols with dpkg, uses
them as a user would (the C example built through pkg-config and find_package and run under the
installed virtual camera, the tool, the Python package, the manual pages) and removes them
again, checking that the machine is left as it was. Root only; skipped when the packages or their files are
there already (the test would take them away)."""
import os
import re
import shutil
import time
from pathlib import Path

import pytest

from conftest import ALL_NAMES, CAPTURE, SOURCE, VERSION, contents, deb, listing, multiarch, run

CMAKE = os.environ.get("KELVANE_CMAKE", "cmake")
LIBDIR = f"usr/lib/{multiarch()}"


# The libraries of the C faces (soname, version function): version 1.0 each.
LOADED_BY_NAME = [("libkelvane-spectra.so.1", "ksp_version"),
                  *([("libkelvane-capture.so.1", "kcap_version")] if CAPTURE else [])]


def installed(name):
    r = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", name], check=False)
    return r.returncode == 0 and r.stdout.strip() not in ("", "un")


def dpkg(*args):
    """dpkg, waiting for the dpkg lock while another package manager holds it."""
    deadline = time.monotonic() + 600
    while True:
        r = run(["dpkg", *args], check=False)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)


def user_env():
    """An environment as a user's shell has it: nothing points into the build tree."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("KELVANE_", "PKG_CONFIG", "PYTHON", "LD_", "CMAKE_"))}
    env["TMPDIR"] = "/tmp"
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    return env


@pytest.fixture(scope="module")
def files():
    """Every file the packages ship, after checking that none of it is there yet, and the
    directories they ship that do not exist yet."""
    if os.geteuid() != 0:
        pytest.skip("installing packages needs root")
    for name in ALL_NAMES:
        assert deb(name).is_file(), f"{deb(name)} missing: packages_build makes it"
        if installed(name):
            pytest.skip(f"{name} is installed already")
    paths = [Path("/") / p for name in ALL_NAMES for p in contents(name)]
    present = [str(p) for p in paths if os.path.lexists(p)]
    if present:
        pytest.skip(f"files of the packages are there already: {present[:5]}")
    new_directories = sorted({Path("/") / d for name in ALL_NAMES for d in listing(name, directories=True)
                              if not os.path.lexists(Path("/") / d)})
    return paths, new_directories


def test_install_use_and_remove(files, tmp_path):
    files, new_directories = files
    env = user_env()
    try:
        r = dpkg("-i", *[str(deb(name)) for name in ALL_NAMES])
        assert r.returncode == 0, f"dpkg -i failed:\n{r.stdout}\n{r.stderr}"
        for name in ALL_NAMES:
            assert run(["dpkg-query", "-W", "-f=${Status} ${Version}", name]).stdout == \
                f"install ok installed {VERSION}"
        for path in files:
            assert os.path.lexists(path), path
        # dpkg -l: a line of its own for each package.
        summaries = [run(["dpkg-query", "-W", "-f=${binary:Summary}", name]).stdout for name in ALL_NAMES]
        assert len(set(summaries)) == len(ALL_NAMES), summaries
        # The debug symbols' documentation is their package's.
        for name in ALL_NAMES:
            assert Path(f"/usr/share/doc/{name}/copyright").is_file(), name
        # The ldconfig trigger ran: the loader knows the libraries without a path.
        known = run(["ldconfig", "-p"]).stdout
        assert "libkelvane.so.1 " in known, known
        # The libraries of the C faces by their sonames, as a program of another language loads them.
        for soname, version in LOADED_BY_NAME:
            assert f"{soname} " in known, known
            script = f"import ctypes; print(ctypes.CDLL('{soname}').{version}())"
            r = run(["/usr/bin/python3", "-c", script], env=env, cwd=str(tmp_path))
            assert r.stdout.strip() == str(1 * 256 + 0), (soname, r.stdout)

        # The C example through pkg-config, run under the installed virtual camera.
        flags = run(["pkg-config", "--cflags", "--libs", "kelvane"], env=env).stdout.split()
        exe = tmp_path / "minimal"
        run(["cc", "-std=c99", "-Wall", "-Werror", str(SOURCE / "examples" / "minimal.c"), "-o", str(exe),
             *flags], env=env)
        r = run(["kelvane-virtual-camera", "--", str(exe), "4096", "2000"], env=env)
        assert "read 4096 of 4096 bytes" in r.stdout, r.stdout

        # The same example through the CMake package.
        build = tmp_path / "cmake-build"
        run([CMAKE, "-S", str(SOURCE / "examples"), "-B", str(build)], env=env)
        run([CMAKE, "--build", str(build), "--target", "kelvane-example-c"], env=env)
        r = run(["kelvane-virtual-camera", "--", str(build / "kelvane-example-c"), "4096", "2000"], env=env)
        assert "read 4096 of 4096 bytes" in r.stdout, r.stdout

        # The tool and the Python package, as installed.
        r = run(["kelvane-virtual-camera", "--serial", "PKG00001", "--", "kelvane", "list", "--json"], env=env)
        assert '"serial": "PKG00001"' in r.stdout, r.stdout
        script = ("import kelvane; print(kelvane.__file__); "
                  "print([c.serial for c in kelvane.list_cameras()])")
        r = run(["kelvane-virtual-camera", "--serial", "PKG00002", "--", "/usr/bin/python3", "-c", script],
                env=env, cwd=str(tmp_path))
        assert r.stdout.startswith("/usr/lib/python3/dist-packages/kelvane/"), r.stdout
        assert "['PKG00002']" in r.stdout, r.stdout
        # The GStreamer element from GStreamer's own plugin folder, on the installed camera.
        if shutil.which("gst-launch-1.0"):
            gst_env = dict(env, GST_REGISTRY=str(tmp_path / "registry.bin"))
            r = run(["gst-inspect-1.0", "kelvanesrc"], env=gst_env)
            plugin = re.search(r"^  Filename +(\S+)$", r.stdout, re.M).group(1)
            assert os.path.realpath(plugin) == f"/{LIBDIR}/gstreamer-1.0/libgstkelvane.so", plugin
            r = run(["kelvane-virtual-camera", "--", "gst-launch-1.0", "-q", "kelvanesrc", "num-buffers=2", "!",
                     "fakesink"], env=gst_env)
        # The Tango server: its modules and the Python package import (its help needs no
        # database and no camera).
        r = run(["kelvane-tango", "--help"], env=env, cwd=str(tmp_path))
        assert r.stdout.startswith("usage: kelvane-tango instance_name"), r.stdout + r.stderr
        if shutil.which("man"):
            for name in ("kelvane-capture", "kelvane-tango"):
                page = run(["man", "-w", name], env=env).stdout.strip()
                assert page == f"/usr/share/man/man1/{name}.1.gz", page
    finally:
        removed = dpkg("-P", *reversed(ALL_NAMES))
    assert removed.returncode == 0, f"dpkg -P failed:\n{removed.stdout}\n{removed.stderr}"
    assert "not empty" not in removed.stdout + removed.stderr, removed.stdout + removed.stderr
    for name in ALL_NAMES:
        assert not installed(name), name
    left = [str(p) for p in files if os.path.lexists(p)]
    assert not left, f"left behind: {left}"
    assert Path("/usr/lib/python3/dist-packages/kelvane") in new_directories
    left = [str(d) for d in new_directories if os.path.lexists(d)]
    assert not left, f"directories left behind: {left}"
    known = run(["ldconfig", "-p"]).stdout
    assert "libkelvane.so.1 " not in known, known
    assert not [soname for soname, _ in LOADED_BY_NAME if f"{soname} " in known], known
