"""Makes the Debian packages with cpack, from the build they test when it is configured as the
packages are built (prefix /usr, the distribution's compiler flags: scripts/test.sh's normal
build), else from a tree of their own built that way, and checks what they hold, what they
depend on, and what lintian says of them."""
import gzip
import os
import re
import shutil

import pytest

from conftest import ALL_NAMES, CAPTURE, DEBUG_NAMES, NAMES, SOURCE, TREE, PACKAGE_DIR, VERSION, architecture, \
    contents, deb, depends, field, multiarch, run, subcommands

CMAKE = os.environ.get("KELVANE_CMAKE", "cmake")
CPACK = os.environ.get("KELVANE_CPACK", "cpack")
LIBDIR = f"usr/lib/{multiarch()}"


def build_a_tree_as_packaged():
    """A tree of the packages' own: prefix /usr, the distribution's compiler flags
    (KELVANE_DISTRIBUTION_FLAGS), every packaged part, no tests or benchmarks."""
    settings = [f"-D{key}={os.environ[key]}"
                for key in ("KELVANE_USB_VENDOR_ID", "KELVANE_USB_PRODUCT_ID", "KELVANE_CONFIRMATION_KEY")]
    run([CMAKE, "-S", str(SOURCE), "-B", str(TREE), "-DCMAKE_INSTALL_PREFIX=/usr",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKELVANE_SANITIZE=", "-DKELVANE_DISTRIBUTION_FLAGS=ON",
         "-DKELVANE_BUILD_TESTS=OFF", "-DKELVANE_BUILD_BENCH=OFF", "-DKELVANE_BUILD_TOOLS=ON",
         "-DKELVANE_BUILD_SIM=ON", "-DKELVANE_BUILD_PYTHON=ON", "-DKELVANE_BUILD_GSTREAMER=ON",
         "-DKELVANE_BUILD_TANGO=ON", "-DKELVANE_BUILD_SPECTRA=ON", "--no-warn-unused-cli", *settings],
        timeout=600, cwd=str(SOURCE))
    jobs = str(min(4, os.cpu_count() or 1))
    run([CMAKE, "--build", str(TREE), "-j", jobs], timeout=1500)


@pytest.fixture(scope="module")
def packages():
    # The build under test is built already (CTest runs after it) as the packages are.
    if os.environ.get("KELVANE_PACKAGE_TREE_IS_THIS_BUILD") != "TRUE":
        build_a_tree_as_packaged()
    for old in [*PACKAGE_DIR.glob("*.deb"), *PACKAGE_DIR.glob("*.ddeb")]:
        old.unlink()
    run([CPACK, "-G", "DEB"], cwd=str(TREE), timeout=600)
    return sorted(p.name for p in [*PACKAGE_DIR.glob("*.deb"), *PACKAGE_DIR.glob("*.ddeb")])


@pytest.fixture(scope="module")
def unpacked(packages, tmp_path_factory):
    """Each package's files, unpacked into a directory of its own."""
    trees = {}
    for name in ALL_NAMES:
        trees[name] = tmp_path_factory.mktemp(name)
        run(["dpkg-deb", "-x", str(deb(name)), str(trees[name])])
    return trees


def changelog_maintainer():
    """The maintainer of the changelog's newest entry: the packages' default maintainer."""
    text = (SOURCE / "cmake" / "packaging" / "changelog").read_text()
    return re.search(r"^ -- (.+>)  ", text, re.M).group(1)


def test_packages_and_their_debug_symbols_at_the_project_version(packages):
    assert packages == sorted(deb(name).name for name in ALL_NAMES)
    maintainer = changelog_maintainer()
    assert "root" not in maintainer and "localhost" not in maintainer, maintainer
    for name in ALL_NAMES:
        assert field(name, "Package") == name
        assert field(name, "Version") == VERSION
        assert field(name, "Architecture") == architecture()
        assert field(name, "Maintainer") == maintainer
        assert field(name, "Description")
    for name in DEBUG_NAMES:
        package = name[:-len("-dbgsym")]
        assert depends(name) == {package: f"= {VERSION}"}, depends(name)
        assert field(name, "Section") == "debug"


def test_each_package_has_a_summary_and_a_description_of_its_own(packages):
    """What `dpkg -l` shows (the first line of Description) differs from package to package, and
    every package but the debug symbols describes itself in lines of at most 80 columns."""
    summaries = {name: field(name, "Description").splitlines()[0] for name in ALL_NAMES}
    assert len(set(summaries.values())) == len(ALL_NAMES), summaries
    for name in NAMES:
        body = field(name, "Description").splitlines()[1:]
        assert body and summaries[name] not in " ".join(body), (name, body)
        assert all(len(line) <= 80 for line in body), (name, body)


# What each package must hold (paths under /); each path is in exactly one package.
EXPECTED = {
    "libkelvane1": [f"{LIBDIR}/libkelvane.so.1", f"{LIBDIR}/libkelvane.so.{VERSION}",
                    "usr/lib/udev/rules.d/70-kelvane.rules"],
    "libkelvane-spectra1": [f"{LIBDIR}/libkelvane-spectra.so.1", f"{LIBDIR}/libkelvane-spectra.so.1.0.0"],
    "libkelvane-dev": ["usr/include/kelvane.h", "usr/include/kelvane_config.h", f"{LIBDIR}/libkelvane.so",
                       "usr/include/kelvane_spectra.h", f"{LIBDIR}/libkelvane-spectra.so",
                       f"{LIBDIR}/pkgconfig/kelvane.pc", f"{LIBDIR}/cmake/kelvane/kelvaneConfig.cmake",
                       f"{LIBDIR}/cmake/kelvane/kelvaneConfigVersion.cmake",
                       f"{LIBDIR}/cmake/kelvane/kelvaneTargets.cmake"],
    "kelvane-tools": ["usr/bin/kelvane", "usr/bin/kelvane-virtual-camera", "usr/share/man/man1/kelvane.1.gz",
                      "usr/share/man/man1/kelvane-virtual-camera.1.gz", "usr/share/doc/kelvane-tools/README.md"],
    "python3-kelvane": ["usr/lib/python3/dist-packages/kelvane/__init__.py",
                        "usr/lib/python3/dist-packages/kelvane/_library.py",
                        "usr/lib/python3/dist-packages/kelvane/_prototypes.py",
                        "usr/lib/python3/dist-packages/kelvane/_installed.py",
                        "usr/share/doc/python3-kelvane/examples/plot_profile.py"],
    "gstreamer1.0-kelvane": [f"{LIBDIR}/gstreamer-1.0/libgstkelvane.so"],
    "libkelvane-capture1": [f"{LIBDIR}/libkelvane-capture.so.1", f"{LIBDIR}/libkelvane-capture.so.1.0.0"],
    "kelvane-tango": ["usr/bin/kelvane-tango", "usr/share/man/man1/kelvane-tango.1.gz",
                      *[f"usr/share/kelvane-tango/kelvane_tango/{module}.py"
                        for module in ("__init__", "acquisition", "device")]],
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
    # Nothing of a library in another package than its own and the development package.
    for path, name in owner.items():
        for library, package in (("libkelvane.so", "libkelvane1"), ("libkelvane-spectra.so", "libkelvane-spectra1"),
                                 ("libkelvane-capture.so", "libkelvane-capture1")):
            if library in path:
                assert name in (package, "libkelvane-dev"), (path, name)


def test_a_manual_page_for_every_subcommand(packages):
    help_text = run([str(TREE / "tools" / "kelvane" / "kelvane"), "--help"]).stdout
    names = subcommands(help_text)
    assert "capture" in names, names
    paths = contents("kelvane-tools")
    for name in names:
        assert f"usr/share/man/man1/kelvane-{name}.1.gz" in paths, name


def test_the_capture_page_describes_the_hdf5_file(unpacked):
    page = unpacked["kelvane-tools"] / "usr/share/man/man1/kelvane-capture.1.gz"
    text = gzip.decompress(page.read_bytes()).decode().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    assert re.search(r'^\.SH "?HDF5 FILES"?$', text, re.M), text
    layout = text.split("HDF5 FILES", 1)[1].split(".SH", 1)[0]
    for name in ("lines", "blocks", "first_line", "host_time", "16-bit unsigned", "camera.serial",
                 "capture.start_time", "errors."):
        assert name in layout, name


def gzip_header_is_reproducible(data):
    """gzip -9n: no file name, no time stamp, best compression (RFC 1952 header)."""
    flags, mtime, extra = data[3], int.from_bytes(data[4:8], "little"), data[8]
    return data[:3] == b"\x1f\x8b\x08" and not flags & 0x08 and mtime == 0 and extra == 2


def test_copyright_and_changelog_in_every_package(packages, unpacked):
    for name in NAMES:
        doc = unpacked[name] / "usr/share/doc" / name
        copyright = (doc / "copyright").read_text()
        assert copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), name
        assert re.search(r"^Files: \*$", copyright, re.M) and re.search(r"^License: \S", copyright, re.M)
        data = (doc / "changelog.gz").read_bytes()
        assert gzip_header_is_reproducible(data), name
        top = gzip.decompress(data).decode().splitlines()[0]
        assert re.match(rf"^kelvane \({re.escape(VERSION)}\) \S+; urgency=\w+$", top), top
    for name in DEBUG_NAMES:
        # Debian's debug packages link their documentation to the package they belong to.
        link = unpacked[name] / "usr/share/doc" / name
        assert link.is_symlink() and os.readlink(link) == name[:-len("-dbgsym")], name
    for name in ("kelvane-tools", "kelvane-tango"):
        for page in (unpacked[name] / "usr/share/man/man1").iterdir():
            assert gzip_header_is_reproducible(page.read_bytes()), page.name


def elf_files(tree):
    return [p for p in tree.rglob("*") if p.is_file() and not p.is_symlink() and p.read_bytes()[:4] == b"\x7fELF"]


def build_id(path):
    out = run(["readelf", "-n", str(path)]).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def test_binaries_stripped_with_their_debug_information_in_the_debug_packages(unpacked):
    for name in [n[:-len("-dbgsym")] for n in DEBUG_NAMES]:
        binaries = elf_files(unpacked[name])
        assert binaries, name
        symbols = unpacked[f"{name}-dbgsym"]
        for binary in binaries:
            description = run(["file", "-b", str(binary)]).stdout
            assert ", stripped" in description, (binary, description)
            identity = build_id(binary)
            debug = symbols / "usr/lib/debug/.build-id" / identity[:2] / f"{identity[2:]}.debug"
            assert debug.is_file(), (binary.name, debug)
            sections = run(["readelf", "-S", "-W", str(debug)]).stdout
            assert ".debug_info" in sections and ".symtab" in sections, binary.name
        identities = field(f"{name}-dbgsym", "Build-Ids").split()
        assert sorted(identities) == sorted(build_id(b) for b in binaries), identities


def test_the_stripped_library_exports_exactly_the_functions_of_the_header(unpacked):
    library = unpacked["libkelvane1"] / LIBDIR / f"libkelvane.so.{VERSION}"
    r = run([CMAKE, f"-DLIB={library}", f"-DHEADER={SOURCE / 'include' / 'kelvane.h'}",
             "-P", str(SOURCE / "tests" / "support" / "check_exports.cmake")])
    assert "74 ls_ functions exported" in r.stdout + r.stderr, r.stdout + r.stderr


def test_the_python_package_loads_the_installed_library(packages):
    r = run(f"dpkg-deb --fsys-tarfile '{deb('python3-kelvane')}' | "
            "tar -xO ./usr/lib/python3/dist-packages/kelvane/_installed.py", shell=True)
    assert f'LIBDIR = "/{LIBDIR}"' in r.stdout, r.stdout


def test_dependencies_from_the_binaries_and_between_the_packages(packages):
    library = depends("libkelvane1")
    assert "libusb-1.0-0" in library and "libqt6core6" in library, library
    for name in ("libkelvane-dev", "kelvane-tools", "python3-kelvane", "gstreamer1.0-kelvane"):
        assert depends(name).get("libkelvane1") == f"= {VERSION}", (name, depends(name))
    # The packages whose programs load the spectra library, or link it.
    for name in ("libkelvane-dev", "python3-kelvane", "gstreamer1.0-kelvane"):
        assert depends(name).get("libkelvane-spectra1") == f"= {VERSION}", (name, depends(name))
    if CAPTURE:
        assert depends("python3-kelvane").get("libkelvane-capture1") == f"= {VERSION}", depends("python3-kelvane")
    spectra = depends("libkelvane-spectra1")
    assert "libstdc++6" in spectra and not any(p.startswith("libkelvane") for p in spectra), spectra
    tools = depends("kelvane-tools")
    for needed in ("libpng16-16", "libumockdev0", "umockdev", "plplot-driver-cairo"):
        assert needed in tools, (needed, tools)
    assert any(p.startswith("libplplot") for p in tools), tools
    python = depends("python3-kelvane")
    assert "python3" in python and "python3-numpy" in python, python
    plugin = depends("gstreamer1.0-kelvane")
    assert "libgstreamer1.0-0" in plugin and "libgstreamer-plugins-base1.0-0" in plugin, plugin
    tango = depends("kelvane-tango")
    assert tango.get("python3-kelvane") == f"= {VERSION}", tango
    for needed in ("python3", "python3-numpy", "python3-tango"):
        assert needed in tango, (needed, tango)


# (package, library file, soname, header, its functions' prefix, their number or None): the
# shared libraries that packages are built against.
LIBRARIES = [("libkelvane1", f"libkelvane.so.{VERSION}", "libkelvane.so.1", "include/kelvane.h", "ls_", 74),
             ("libkelvane-spectra1", "libkelvane-spectra.so.1.0.0", "libkelvane-spectra.so.1",
              "spectra/include/kelvane_spectra.h", "ksp_", None),
             *([("libkelvane-capture1", "libkelvane-capture.so.1.0.0", "libkelvane-capture.so.1",
                 "tools/kelvane/capture_library/include/kelvane_capture.h", "kcap_", None)] if CAPTURE else [])]


def control_files(name, *members):
    """Control members of a package's .deb, concatenated; those it lacks are left out."""
    tarfile = f"dpkg-deb --ctrl-tarfile '{deb(name)}'"
    present = set(run(f"{tarfile} | tar -t", shell=True).stdout.split())
    wanted = [m for m in members if m in present]
    return run(f"{tarfile} | tar -xO {' '.join(wanted)}", shell=True).stdout if wanted else ""


@pytest.mark.parametrize("name,file,soname,header,prefix,count", LIBRARIES)
def test_the_symbols_file_lists_every_exported_function(unpacked, name, file, soname, header, prefix, count):
    """dpkg-shlibdeps reads the symbols file of packages built against the library: it names each
    symbol that the stripped library exports (the functions of its header, and its version node
    where it has one), no other, each since the first release (the changelog's oldest entry)."""
    library = unpacked[name] / LIBDIR / file
    names = [line.split()[-1] for line in run(["nm", "-D", "--defined-only", str(library)]).stdout.splitlines()]
    # A library with a version node: its symbols as NAME@@NODE, the node itself unversioned
    # (NODE@NODE in the symbols file); without one, every symbol under Base.
    versioned = any("@@" in n for n in names)
    exported = {tuple(n.split("@@")) if "@@" in n else (n, n if versioned else "Base") for n in names}
    functions = {s for s, _ in exported if s.startswith(prefix)}
    declared = set(re.findall(rf"[ *]({prefix}[a-z0-9_]+)\(", (SOURCE / header).read_text()))
    assert functions == declared, sorted(functions ^ declared)
    if count is not None:
        assert len(functions) == count, functions
    symbols = control_files(name, "./symbols")
    lines = symbols.splitlines()
    assert lines[0] == f"{soname} {name} #MINVER#", lines[0]
    entries = [line.split() for line in lines[1:] if not line.startswith("* ")]
    listed = {tuple(symbol.split("@")) for symbol, _ in entries}
    assert listed == exported, sorted(listed ^ exported)
    changelog = (SOURCE / "cmake" / "packaging" / "changelog").read_text()
    first_release = re.findall(r"^\S+ \(([^)]+)\)", changelog, re.M)[-1]
    assert {version for _, version in entries} == {first_release}, entries


@pytest.mark.parametrize("name,file,soname,header,prefix,count", LIBRARIES)
def test_library_package_registers_the_library(packages, name, file, soname, header, prefix, count):
    """A shlibs file for the packages built against it, and ldconfig run by dpkg's trigger (once
    for all the packages of a run) rather than by the maintainer scripts."""
    control = control_files(name, "./shlibs", "./triggers")
    library, major = soname.split(".so.")
    assert f"{library} {major} {name} (>= {VERSION})" in control, control
    assert re.search(r"^activate-noawait ldconfig$", control, re.M), control
    scripts = control_files(name, "./postinst", "./postrm")
    assert "ldconfig" not in scripts, scripts


def test_every_installed_file_is_in_a_package(packages, tmp_path):
    """An install() rule without a COMPONENT would be left out of every package."""
    env = dict(os.environ, DESTDIR=str(tmp_path))
    run([CMAKE, "--install", str(TREE), "--component", "Unspecified"], env=env)
    stray = [str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if not p.is_dir()]
    assert not stray, f"installed but in no package: {stray}"


# The lintian warnings that stay, each with the reason it cannot sensibly be mended here. Any
# other warning, and any error, fails the test.
ALLOWED_WARNINGS = {
}


@pytest.fixture(scope="module")
def lintian_report(packages):
    """Package name -> (severity, tag, context) of each line of lintian's report, from one run
    over every package (lintian's start-up is most of its time)."""
    if shutil.which("lintian") is None:
        pytest.skip("lintian not installed (Debian package lintian)")
    r = run(["lintian", "--tag-display-limit", "0", "--display-info", *[str(deb(n)) for n in ALL_NAMES]],
            check=False)
    assert r.returncode in (0, 1), f"lintian failed:\n{r.stdout}\n{r.stderr}"
    report = {name: [] for name in ALL_NAMES}
    for line in r.stdout.splitlines():
        match = re.match(r"^([EWIPXCNO]): ([a-z0-9.+-]+)(?: [a-z]+)?: (\S+)\s*(.*)$", line)
        assert match and match.group(2) in report, f"unread lintian line: {line}"
        severity, name, tag, context = match.groups()
        report[name].append((severity, tag, context))
    return report


@pytest.mark.parametrize("name", ALL_NAMES)
def test_lintian(lintian_report, name):
    tags = lintian_report[name]
    errors = [t for t in tags if t[0] == "E"]
    assert not errors, f"lintian errors on {name}: {errors}"
    unexplained = [t for t in tags if t[0] == "W" and t[1] not in ALLOWED_WARNINGS]
    assert not unexplained, f"lintian warnings on {name} without a reason in ALLOWED_WARNINGS: {unexplained}"
