"""The package's version and the library's stream defaults (written by CMake from
_defaults.py.in and the top-level CMakeLists.txt: edit those, not this file)."""
VERSION = "1.3.0"
FIFO_SIZE = 4194304
PACKET_LENGTH = 4096
