"""The README's `$ kelvane ...` examples, run with the virtual camera options that the README
names beside them, print what the README shows. A line "..." in the README stands for any
number of lines, a line ending in "..." for any line that starts with the rest. Captures are
left out: their figures vary from run to run; so is the view, which serves until it is stopped
(test_view.py checks its first line)."""
import os
import re
import shlex
from pathlib import Path

import pytest

from conftest import kelvane

README = Path(os.environ.get("KELVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "README.md"
OPTIONS = re.compile(r"virtual camera: `([^`]*)`")


def examples():
    """(virtual camera options, command words, expected lines) for each `$ kelvane` line. The
    options named in a paragraph hold for the example blocks that follow it."""
    found = []
    options = []
    current = None
    previous = ""
    for line in README.read_text().splitlines():
        if line.startswith("    $ "):
            words = shlex.split(line[6:])
            current = None
            if words[0] == "kelvane" and words[1] not in ("capture", "view"):
                current = (options, words[1:], [])
                found.append(current)
        elif line.startswith("    ") and current is not None:
            current[2].append(line[4:])
        elif line.strip() and not line.startswith("    "):
            current = None
            if not previous.strip() or previous.startswith("    "):
                options = []  # a new paragraph
            match = OPTIONS.search(line)
            if match:
                options = shlex.split(match.group(1))
        previous = line
    return found


def matches(expected, actual):
    if not expected:
        return not actual
    head, rest = expected[0], expected[1:]
    if head.strip() == "...":
        return any(matches(rest, actual[i:]) for i in range(len(actual) + 1))
    if not actual:
        return False
    if head.endswith("..."):
        ok = actual[0].startswith(head[:-3])
    else:
        ok = actual[0] == head
    return ok and matches(rest, actual[1:])


EXAMPLES = examples()


def test_the_readme_has_the_examples():
    commands = [" ".join(words[:1]) for _, words, _ in EXAMPLES]
    assert {"list", "info", "set"} <= set(commands), commands


@pytest.mark.parametrize("options, words, expected", EXAMPLES,
                         ids=[" ".join(w) + (" [" + " ".join(o) + "]" if o else "") for o, w, _ in EXAMPLES])
def test_a_readme_example_prints_what_the_readme_shows(options, words, expected):
    r = kelvane(*words, camera=options)
    actual = (r.stdout + r.stderr).splitlines()
    assert matches(expected, actual), "README:\n" + "\n".join(expected) + "\n\nactual:\n" + "\n".join(actual)
