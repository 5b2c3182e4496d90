"""cmake --install into a staging directory (DESTDIR), then the C example built against the
staged tree through pkg-config and through find_package(kelvane), and run."""
import gzip
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import environment

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from tool_help import subcommands  # noqa: E402  (the tests' shared reading of --help)

BUILD = Path(os.environ["KELVANE_BUILD_DIR"])
SOURCE = Path(os.environ["KELVANE_SOURCE_DIR"])
CMAKE = os.environ.get("KELVANE_CMAKE", "cmake")
PREFIX = os.environ["KELVANE_INSTALL_PREFIX"]
LIBDIR = os.environ["KELVANE_INSTALL_LIBDIR"]
VENDOR = os.environ["KELVANE_VENDOR_HEX"]
PRODUCT = os.environ["KELVANE_PRODUCT_HEX"]


def run(command, **kwargs):
    r = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    assert r.returncode == 0, f"{command}\n{r.stdout}\n{r.stderr}"
    return r


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    destdir = tmp_path_factory.mktemp("stage")
    env = dict(os.environ, DESTDIR=str(destdir))
    run([CMAKE, "--install", str(BUILD)], env=env)
    return destdir, destdir / PREFIX.lstrip("/")


def staged_env(destdir, root):
    env = environment()
    env["PKG_CONFIG_PATH"] = str(root / LIBDIR / "pkgconfig")
    env["PKG_CONFIG_SYSROOT_DIR"] = str(destdir)
    env["LD_LIBRARY_PATH"] = str(root / LIBDIR)
    return env


def test_installed_files(stage):
    _, root = stage
    lib = root / LIBDIR
    assert (lib / "libkelvane.so").resolve().name == "libkelvane.so.1.3.0"
    assert os.readlink(lib / "libkelvane.so.1") == "libkelvane.so.1.3.0"
    assert (root / "include" / "kelvane.h").is_file()
    assert (root / "include" / "kelvane_config.h").is_file()
    assert (lib / "pkgconfig" / "kelvane.pc").is_file()
    assert (lib / "cmake" / "kelvane" / "kelvaneConfig.cmake").is_file()
    for tool in ("kelvane", "kelvane-virtual-camera"):
        assert os.access(root / "bin" / tool, os.X_OK), tool
    if (BUILD / "gst" / "libgstkelvane.so").exists():  # the GStreamer plugin, into GStreamer's folder
        assert (lib / "gstreamer-1.0" / "libgstkelvane.so").is_file()
    rule = (root / "lib" / "udev" / "rules.d" / "70-kelvane.rules").read_text()
    assert f'ATTR{{idVendor}}=="{VENDOR}"' in rule and f'ATTR{{idProduct}}=="{PRODUCT}"' in rule
    assert 'TAG+="uaccess"' in rule and 'GROUP="plugdev"' in rule


def test_c_example_through_pkg_config(stage, tmp_path):
    destdir, root = stage
    env = staged_env(destdir, root)
    flags = run(["pkg-config", "--cflags", "--libs", "kelvane"], env=env).stdout.split()
    assert any(f.startswith("-I" + str(destdir)) for f in flags), flags
    exe = tmp_path / "minimal"
    run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", str(SOURCE / "examples" / "minimal.c"),
         "-o", str(exe), *flags], env=env)
    r = run([str(root / "bin" / "kelvane-virtual-camera"), "--", str(exe), "4096", "2000"], env=env)
    assert "read 4096 of 4096 bytes" in r.stdout


def test_c_example_through_find_package(stage, tmp_path):
    destdir, root = stage
    env = staged_env(destdir, root)
    build = tmp_path / "build"
    run([CMAKE, "-S", str(SOURCE / "examples"), "-B", str(build), f"-DCMAKE_PREFIX_PATH={root}",
         "-DCMAKE_C_FLAGS=-Werror"], env=env)
    run([CMAKE, "--build", str(build), "--target", "kelvane-example-c"], env=env)
    r = run([str(root / "bin" / "kelvane-virtual-camera"), "--", str(build / "kelvane-example-c"), "4096", "2000"],
            env=env)
    assert "read 4096 of 4096 bytes" in r.stdout


def test_installed_tool_finds_its_library(stage):
    destdir, root = stage
    env = environment()  # no LD_LIBRARY_PATH: the tool's run path points at the staged library
    r = run([str(root / "bin" / "kelvane-virtual-camera"), "--", str(root / "bin" / "kelvane"), "list", "--json"],
            env=env)
    assert '"serial": "KV000001"' in r.stdout


def page_text(path):
    """A compressed manual page's roff source with help2man's escaped dashes as plain dashes."""
    return gzip.decompress(path.read_bytes()).decode().replace("\\-", "-")


@pytest.mark.skipif(shutil.which("help2man") is None, reason="help2man not installed: no manual pages")
def test_manual_pages_cover_every_subcommand_and_option(stage):
    """Each program and each subcommand the installed tool lists has its page, the page names
    it and shows every long option of its --help (so a page cannot fall behind the tool)."""
    _, root = stage
    man1 = root / "share" / "man" / "man1"
    tool = str(root / "bin" / "kelvane")
    env = environment()
    top = run([tool, "--help"], env=env).stdout
    names = subcommands(top)
    assert {"list", "info", "set", "capture"} <= set(names), names
    pages = {"kelvane": ([tool], top),
             "kelvane-virtual-camera": ([str(root / "bin" / "kelvane-virtual-camera")], None)}
    for name in names:
        pages["kelvane-" + name] = ([tool, name], None)
    # The Tango device server's page is written by hand (its options are Tango's own).
    written = {"kelvane-tango"} if (root / "bin" / "kelvane-tango").exists() else set()
    assert sorted(p.name for p in man1.glob("*.1*")) == sorted(page + ".1.gz" for page in [*pages, *written])
    for page in written:
        text = page_text(man1 / (page + ".1.gz"))
        assert re.search(r'^\.TH "?%s"? "?1"?' % re.escape(page.upper()), text, re.M), page
    for page, (command, help_text) in pages.items():
        if help_text is None:
            help_text = run([*command, "--help"], env=env).stdout
        text = page_text(man1 / (page + ".1.gz"))
        assert re.search(r'^\.TH "?%s"? "?1"?' % re.escape(page.upper()), text, re.M), page
        assert re.search(r"^%s - \S" % re.escape(page), text, re.M), page  # the NAME line
        options = set(re.findall(r"--[a-z][a-z0-9-]*", help_text))
        assert options, page
        missing = sorted(o for o in options if o not in text)
        assert not missing, f"{page}.1 lacks {missing}"


# CMake's package files (configure_package_config_file, install(EXPORT)) have, for the prefix
# /usr, a guard that takes the configured prefix only where the file is loaded from that very
# place through a link such as /lib -> /usr/lib; anywhere else the prefix comes from the
# file's own place.
USR_MOVE_GUARD = re.compile(r'^# Use original install prefix when loaded through a( "/usr move")?\n'
                            r'.*?^unset\(_realCurr\)\n', re.M | re.S)


@pytest.fixture(scope="module")
def relocated(tmp_path_factory):
    """cmake --install --prefix P for a P other than the configured prefix, and the tree then
    moved to another directory: the installed files must not depend on either place."""
    base = tmp_path_factory.mktemp("relocated")
    first = base / "first"
    run([CMAKE, "--install", str(BUILD), "--prefix", str(first)])
    moved = base / "moved"
    first.rename(moved)
    return moved


def test_installed_pc_file_names_no_configured_path(relocated):
    text = (relocated / LIBDIR / "pkgconfig" / "kelvane.pc").read_text()
    assert "${pcfiledir}" in text
    assert PREFIX not in text.replace("${pcfiledir}", "")
    config = (relocated / LIBDIR / "cmake" / "kelvane")
    for path in config.glob("*.cmake"):
        text = USR_MOVE_GUARD.sub("", path.read_text())
        assert PREFIX + "/" not in text, f"{path.name} names the configured prefix"


def test_relocated_pc_file_gives_the_new_prefix_and_builds_the_c_example(relocated, tmp_path):
    env = environment()
    env["PKG_CONFIG_PATH"] = str(relocated / LIBDIR / "pkgconfig")
    env.pop("PKG_CONFIG_SYSROOT_DIR", None)
    paths = {}
    for variable in ("prefix", "libdir", "includedir"):
        value = run(["pkg-config", f"--variable={variable}", "kelvane"], env=env).stdout.strip()
        paths[variable] = os.path.realpath(value)
    assert paths == {"prefix": str(relocated.resolve()), "libdir": str((relocated / LIBDIR).resolve()),
                     "includedir": str((relocated / "include").resolve())}
    flags = run(["pkg-config", "--cflags", "--libs", "kelvane"], env=env).stdout.split()
    assert any(f.startswith("-I") and os.path.realpath(f[2:]) == paths["includedir"] for f in flags), flags
    assert any(f.startswith("-L") and os.path.realpath(f[2:]) == paths["libdir"] for f in flags), flags
    exe = tmp_path / "minimal"
    run(["cc", "-std=c99", "-Wall", "-Werror", str(SOURCE / "examples" / "minimal.c"), "-o", str(exe), *flags],
        env=env)
    env["LD_LIBRARY_PATH"] = paths["libdir"]
    r = run([str(relocated / "bin" / "kelvane-virtual-camera"), "--", str(exe), "4096", "2000"], env=env)
    assert "read 4096 of 4096 bytes" in r.stdout


def test_relocated_cmake_package_builds_the_c_example(relocated, tmp_path):
    env = environment()
    build = tmp_path / "build"
    run([CMAKE, "-S", str(SOURCE / "examples"), "-B", str(build), f"-DCMAKE_PREFIX_PATH={relocated}",
         "-DCMAKE_C_FLAGS=-Werror"], env=env)
    run([CMAKE, "--build", str(build), "--target", "kelvane-example-c"], env=env)
    env["LD_LIBRARY_PATH"] = str(relocated / LIBDIR)
    r = run([str(relocated / "bin" / "kelvane-virtual-camera"), "--", str(build / "kelvane-example-c"), "4096",
             "2000"], env=env)
    assert "read 4096 of 4096 bytes" in r.stdout


def test_relocated_tool_names_the_udev_rule_installed_beside_it(relocated):
    r = subprocess.run([str(relocated / "bin" / "kelvane-virtual-camera"), "--locked", "0", "--",
                        str(relocated / "bin" / "kelvane"), "list"], capture_output=True, text=True, timeout=120,
                       env=environment())
    assert r.returncode == 0, r.stderr
    rule = relocated.resolve() / "lib" / "udev" / "rules.d" / "70-kelvane.rules"
    assert rule.is_file()
    assert f"This build installs it as {rule};" in r.stdout, r.stdout
