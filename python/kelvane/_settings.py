"""The stream settings for the next open: ring-buffer size and bulk transfer length."""

from ._arguments import naming
from ._defaults import FIFO_SIZE as DEFAULT_FIFO_SIZE
from ._defaults import PACKET_LENGTH as DEFAULT_PACKET_LENGTH
from ._errors import check
from ._library import LOCK, lib

# The bulk transfer length that the next open uses, as set through this package (the library's
# default until then).
_packet_length = DEFAULT_PACKET_LENGTH


def initialize(fifo_size=DEFAULT_FIFO_SIZE, packet_length=DEFAULT_PACKET_LENGTH):
    """Sets the ring-buffer size in bytes (at least 1 MiB) and the bulk transfer length in bytes
    for the next open (ls_initialize); without arguments, the library's defaults. A running
    stream keeps its settings."""
    global _packet_length
    with LOCK, naming({"fifosize": "fifo_size", "packetlength": "packet_length"}):
        lib.ls_initialize(fifo_size, packet_length)
        _packet_length = packet_length


def set_packet_length(packet_length):
    """Sets the bulk transfer length for the next open (ls_setpacketlength); raises
    KelvaneError KQ_ERR_DEVICE_ACTIVE while a camera is open."""
    global _packet_length
    with LOCK, naming("packet_length"):
        check(lib.ls_setpacketlength(packet_length))
        _packet_length = packet_length


def next_packet_length():
    """The bulk transfer length that the next open uses."""
    return _packet_length
