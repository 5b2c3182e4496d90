"""Prints why each test that ctest showed as Skipped was skipped: the "SKIPPED" lines of its
output (pytest's -rs summary, or the line of a test registered for a missing program or
module) and GoogleTest's skip messages. ctest runs it after the tests (CTestCustom.cmake in
the build directory).

Usage: skip_reasons.py BUILD_DIR/Testing/Temporary
"""
import os
import re
import sys


def skipped_tests(log):
    """(test name, [reason lines]) of every test that the skip expression marked Skipped."""
    for block in re.split(r"\n-{10,}\n\n", log):
        name = re.search(r"^\d+/\d+ Testing: (.+)$", block, re.M)
        if not name or "Skip regular expression found in output" not in block:
            continue
        output = block.split("<end of output>")[0].splitlines()
        reasons = [line.strip() for line in output if line.startswith("SKIPPED")]
        # GoogleTest: "file:line: Skipped", then the message, up to "[  SKIPPED ] ...".
        for i, line in enumerate(output):
            if line.endswith(": Skipped"):
                message = []
                for text in output[i + 1:]:
                    if text.startswith("[  SKIPPED ]"):
                        break
                    message.append(text.strip())
                reasons.append(" ".join(message) or line)
        yield name.group(1), reasons


def main(directory):
    # ctest writes the log of the run under way as LastTest.log.tmp and renames it when it
    # ends, after this script has run; LastTest.log is the previous run's.
    log = None
    for name in ("LastTest.log.tmp", "LastTest.log"):
        try:
            with open(os.path.join(directory, name), errors="replace") as f:
                log = f.read()
            break
        except OSError:
            continue
    if log is None:
        return 0
    found = list(skipped_tests(log))
    if found:
        print("Why the skipped tests were skipped:")
        for name, reasons in found:
            for reason in reasons or ["(no reason printed)"]:
                print("  %s: %s" % (name, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
