"""The package's version and the library's stream defaults and limits (written by CMake from
_defaults.py.in and the top-level CMakeLists.txt: edit those, not this file)."""
VERSION = "1.3.0"
FIFO_SIZE = 4194304
PACKET_LENGTH = 4096
MIN_PACKET_LENGTH = 2048
MAX_PACKET_LENGTH = 524288
TRANSFERS_PER_SECOND = 100
ADC_REGISTER_BITS = 9
MODE_MAX = 3
STATE_MAX = 1
