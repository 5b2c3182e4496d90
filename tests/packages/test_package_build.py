"""Builds the Debian packages in a tree of their own (prefix /usr) and checks what they hold
and what they depend on."""
import os

import pytest

from conftest import NAMES, SOURCE, TREE, PACKAGE_DIR, VERSION, architecture, contents, deb, depends, \
    field, multiarch, run, subcommands

CMAKE = os.environ.get("KELVANE_CMAKE", "cmake")
CPACK = os.environ.get("KELVANE_CPACK", "cpack")
LIBDIR = f"usr/lib/{multiarch()}"


@pytest.fixture(scope="module")
def packages():
    settings = [f"-D{key}={os.environ[key]}"
                for key in ("KELVANE_USB_VENDOR_ID", "KELVANE_USB_PRODUCT_ID", "KELVANE_CONFIRMATION_KEY")]
    run([CMAKE, "-S", str(SOURCE), "-B", str(TREE), "-DCMAKE_INSTALL_PREFIX=/usr",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKELVANE_SANITIZE=", "-DKELVANE_BUILD_TESTS=OFF",
         "-DKELVANE_BUILD_BENCH=OFF", "-DKELVANE_BUILD_TOOLS=ON",
         "-DKELVANE_BUILD_SIM=ON", "-DKELVANE_BUILD_PYTHON=ON",
         "-DKELVANE_BUILD_GSTREAMER=ON", "--no-warn-unused-cli", *settings],
        timeout=600)
    jobs = str(min(4, os.cpu_count() or 1))
    run([CMAKE, "--build", str(TREE), "-j", jobs], timeout=1500)
    for old in PACKAGE_DIR.glob("*.deb"):
        old.unlink()
    run([CPACK, "-G", "DEB"], cwd=str(TREE), timeout=600)
    return sorted(p.name for p in PACKAGE_DIR.glob("*.deb"))


def test_five_packages_at_the_project_version(packages):
    assert packages == sorted(deb(name).name for name in NAMES)
    for name in NAMES:
        assert field(name, "Package") == name
        assert field(name, "Version") == VERSION
        assert field(name, "Architecture") == architecture()
        assert field(name, "Maintainer")
        assert field(name, "Description")


# What each package must hold (paths under /); each path is in exactly one package.
EXPECTED = {
    "libkelvane1": [f"{LIBDIR}/libkelvane.so.1", f"{LIBDIR}/libkelvane.so.{VERSION}",
                    "usr/lib/udev/rules.d/70-kelvane.rules"],
    "libkelvane-dev": ["usr/include/kelvane.h", "usr/include/kelvane_config.h", f"{LIBDIR}/libkelvane.so",
                       f"{LIBDIR}/pkgconfig/kelvane.pc", f"{LIBDIR}/cmake/kelvane/kelvaneConfig.cmake",
                       f"{LIBDIR}/cmake/kelvane/kelvaneConfigVersion.cmake",
                       f"{LIBDIR}/cmake/kelvane/kelvaneTargets.cmake"],
    "kelvane-tools": ["usr/bin/kelvane", "usr/bin/kelvane-virtual-camera", "usr/share/man/man1/kelvane.1",
                      "usr/share/man/man1/kelvane-virtual-camera.1"],
    "python3-kelvane": ["usr/lib/python3/dist-packages/kelvane/__init__.py",
                        "usr/lib/python3/dist-packages/kelvane/_library.py",
                        "usr/lib/python3/dist-packages/kelvane/_prototypes.py",
                        "usr/lib/python3/dist-packages/kelvane/_installed.py"],
    "gstreamer1.0-kelvane": [f"{LIBDIR}/gstreamer-1.0/libgstkelvane.so"],
}


def test_contents(packages):
    owner = {}
    for name in NAMES:
        paths = contents(name)
        for path in EXPECTED[name]:
            assert path in paths, f"{name} lacks {path}: {paths}"
        for path in paths:
            assert path.startswith("usr/"), f"{name} ships {path} outside /usr"
            assert path not in owner, f"{path} in {owner.get(path)} and {name}"
            owner[path] = name
    # Nothing of the library in another package than the two library packages.
    for path, name in owner.items():
        if "libkelvane.so" in path:
            assert name in ("libkelvane1", "libkelvane-dev"), (path, name)


def test_a_manual_page_for_every_subcommand(packages):
    help_text = run([str(TREE / "tools" / "kelvane" / "kelvane"), "--help"]).stdout
    names = subcommands(help_text)
    assert "capture" in names, names
    paths = contents("kelvane-tools")
    for name in names:
        assert f"usr/share/man/man1/kelvane-{name}.1" in paths, name


def test_the_python_package_loads_the_installed_library(packages):
    r = run(f"dpkg-deb --fsys-tarfile '{deb('python3-kelvane')}' | "
            "tar -xO ./usr/lib/python3/dist-packages/kelvane/_installed.py", shell=True)
    assert f'LIBDIR = "/{LIBDIR}"' in r.stdout, r.stdout


def test_dependencies_from_the_binaries_and_between_the_packages(packages):
    library = depends("libkelvane1")
    assert "libusb-1.0-0" in library and "libqt6core6" in library, library
    for name in ("libkelvane-dev", "kelvane-tools", "python3-kelvane", "gstreamer1.0-kelvane"):
        assert depends(name).get("libkelvane1") == f"= {VERSION}", (name, depends(name))
    tools = depends("kelvane-tools")
    for needed in ("libpng16-16", "libumockdev0", "umockdev", "plplot-driver-cairo"):
        assert needed in tools, (needed, tools)
    assert any(p.startswith("libplplot") for p in tools), tools
    python = depends("python3-kelvane")
    assert "python3" in python and "python3-numpy" in python, python
    plugin = depends("gstreamer1.0-kelvane")
    assert "libgstreamer1.0-0" in plugin and "libgstreamer-plugins-base1.0-0" in plugin, plugin


def test_library_package_registers_the_library(packages):
    control = run(f"dpkg-deb --ctrl-tarfile '{deb('libkelvane1')}' | tar -xO ./shlibs ./postinst",
                  shell=True).stdout
    assert f"libkelvane 1 libkelvane1 (>= {VERSION})" in control, control
    assert "ldconfig" in control, control


def test_every_installed_file_is_in_a_package(packages, tmp_path):
    """An install() rule without a COMPONENT would be left out of every package."""
    env = dict(os.environ, DESTDIR=str(tmp_path))
    run([CMAKE, "--install", str(TREE), "--component", "Unspecified"], env=env)
    stray = [str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if not p.is_dir()]
    assert not stray, f"installed but in no package: {stray}"
