"""The stream settings for the next open: ring-buffer size and bulk transfer length."""

from ._arguments import naming
from ._defaults import FIFO_SIZE as DEFAULT_FIFO_SIZE
from ._defaults import PACKET_LENGTH as DEFAULT_PACKET_LENGTH
from ._errors import check
from ._library import LOCK, lib

# The bulk transfer length that the next open uses, as set through this package (the library's
# default until then), and whether it was given (else stream() chooses one from the line rate).
_packet_length = DEFAULT_PACKET_LENGTH
_packet_length_given = False


def initialize(fifo_size=DEFAULT_FIFO_SIZE, packet_length=None):
    """Sets the ring-buffer size in bytes (at least 1 MiB) and the bulk transfer length in bytes
    for the next open (ls_initialize); without arguments, the library's defaults. A running
    stream keeps its settings. Without packet_length, stream() chooses the length from the
    camera's line rate (see Camera.stream)."""
    global _packet_length, _packet_length_given
    given = packet_length is not None
    packet_length = packet_length if given else DEFAULT_PACKET_LENGTH
    with LOCK, naming({"fifosize": "fifo_size", "packetlength": "packet_length"}):
        lib.ls_initialize(fifo_size, packet_length)
        _packet_length, _packet_length_given = packet_length, given


def set_packet_length(packet_length):
    """Sets the bulk transfer length for the next open (ls_setpacketlength); raises
    KelvaneError KQ_ERR_DEVICE_ACTIVE while a camera is open."""
    global _packet_length, _packet_length_given
    with LOCK, naming("packet_length"):
        check(lib.ls_setpacketlength(packet_length))
        _packet_length, _packet_length_given = packet_length, True


def chose_packet_length(packet_length):
    """stream() opened the camera again with a length of its choice, which the library keeps
    for the next open too."""
    global _packet_length
    _packet_length = packet_length


def packet_length_given():
    """Whether the application gave the transfer length (initialize, set_packet_length)."""
    return _packet_length_given


def next_packet_length():
    """The bulk transfer length that the next open uses."""
    return _packet_length
