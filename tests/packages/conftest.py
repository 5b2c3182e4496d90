"""What the package tests share: the package tree made by packages_build and the packages."""
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from tool_help import subcommands  # noqa: E402  (the tests' shared reading of --help)

SOURCE = Path(os.environ["KELVANE_SOURCE_DIR"])
TREE = Path(os.environ["KELVANE_PACKAGE_TREE"])
PACKAGE_DIR = TREE / "packages"
VERSION = os.environ["KELVANE_VERSION"]
# The recording library (libkelvane-capture1), where the tree has it.
CAPTURE = os.environ.get("KELVANE_PACKAGE_CAPTURE") == "TRUE"
NAMES = ("libkelvane1", "libkelvane-spectra1", *(("libkelvane-capture1",) if CAPTURE else ()), "libkelvane-dev",
         "kelvane-tools", "python3-kelvane", "gstreamer1.0-kelvane", "kelvane-tango")
# The debug symbols of the packages that hold binaries (.ddeb files).
DEBUG_NAMES = ("libkelvane1-dbgsym", "libkelvane-spectra1-dbgsym",
               *(("libkelvane-capture1-dbgsym",) if CAPTURE else ()), "kelvane-tools-dbgsym",
               "gstreamer1.0-kelvane-dbgsym")
ALL_NAMES = NAMES + DEBUG_NAMES


def run(command, timeout=600, check=True, **kwargs):
    r = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check:
        assert r.returncode == 0, f"{command}\n{r.stdout}\n{r.stderr}"
    return r


def deb(name):
    """The .deb (or, for debug symbols, .ddeb) file of a package, as cpack made it in the
    package tree."""
    suffix = ".ddeb" if name in DEBUG_NAMES else ".deb"
    return PACKAGE_DIR / f"{name}_{VERSION}_{architecture()}{suffix}"


def architecture():
    return run(["dpkg", "--print-architecture"]).stdout.strip()


def listing(name, directories=False):
    """The paths a package ships, relative to /: its files and links, or its directories."""
    out = run(["dpkg-deb", "-c", str(deb(name))]).stdout
    paths = []
    for line in out.splitlines():
        fields = line.split(None, 5)
        if fields[0].startswith("d") != directories:
            continue
        path = fields[5].split(" -> ")[0].rstrip("/")
        path = path[2:] if path.startswith("./") else path
        if path and path != ".":
            paths.append(path)
    return paths


def contents(name):
    return listing(name)


def multiarch():
    return run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()


def field(name, key):
    return run(["dpkg-deb", "-f", str(deb(name)), key]).stdout.strip()


def depends(name):
    """The package names in a package's Depends, with their version relation."""
    result = {}
    for item in field(name, "Depends").split(","):
        item = item.strip()
        if not item:
            continue
        match = re.match(r"^([a-z0-9.+-]+)(?::\w+)?\s*(?:\((.*)\))?$", item)
        assert match, item
        result[match.group(1)] = (match.group(2) or "").strip()
    return result
