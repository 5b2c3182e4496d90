"""What the tests read from the kelvane tool's --help texts."""
import re


def subcommands(help_text):
    """The subcommand names that `kelvane --help` lists."""
    listing = help_text.split("\nSubcommands:\n", 1)[1]
    names = []
    for line in listing.splitlines():
        if not line.strip():
            break
        match = re.match(r"^  ([a-z][a-z0-9-]*)  ", line)
        if match:
            names.append(match.group(1))
    return names
