"""kelvane: Python access to USB line-scan cameras through libkelvane.so.1.

    >>> import kelvane
    >>> kelvane.list_cameras()
    [CameraInfo(index=0, serial='...', vendor='...', product='...', mcu1_version=...)]
    >>> with kelvane.Camera.open(index=0) as cam:
    ...     cam.integration_time = 1000
    ...     data = cam.lines(100, 2048)        # numpy array, shape (100, 2048), uint16

One camera at a time: the library holds a single camera object for the whole process, and so
does this package. Opening a camera closes the one that was open (its Camera object is closed
and refuses further use), and so does list_cameras(), which rebuilds the device list.

Every failure that the library reports raises KelvaneError with the library's result code and
its own message text. Time-outs are in seconds (float); None means no time limit.

Numbers are never cut to fit: an integer argument that its C parameter cannot hold (a negative
value where the library takes an unsigned one, an index of 2**32, 65537 bytes for a 16-bit
length) raises RangeError, which is both an OverflowError and a ValueError, naming the argument,
before anything reaches the library.

Threads: the library must be called from one thread at a time, and ctypes lets other Python
threads run while a C function runs. So every call into the library, also through
``kelvane.lib``, holds one lock of the package (``kelvane.LOCK``, re-entrant). Waits for line
data (read, lines, wait, stream) hold it for at most WAIT_SLICE seconds at a time and let other
threads in between; so a listing or an open from another thread waits at most that long, and
Ctrl-C ends every wait without a time limit. A thread that needs several calls to happen
together (nothing from another thread in between) holds ``kelvane.LOCK`` around them.
A child process forked while another thread held the lock finds it free (the library gives the
child no camera: the parent's counts as closed there).

The raw C interface is ``kelvane.lib``: every ls_ function, declared with its C types.

This module is the package's face; the work is done in its modules: _library (loading and
LOCK) over _prototypes (the C interface), _errors (result codes, KelvaneError), _arguments
(checks of arguments), _devices (the device list and the open camera), _settings (stream
settings for the next open), _catalogue (sensors, I2C status names), _camera (Camera) with
_stream (its line data) and _registers (its settings as attributes), and _defaults (written
by CMake). Beside it: kelvane.spectra (spectra, libkelvane-spectra.so.1) and kelvane.recording
(the HDF5 file of `kelvane capture`, libkelvane-capture.so.1), each loaded at its import.
"""

from ._defaults import FIFO_SIZE as DEFAULT_FIFO_SIZE
from ._defaults import PACKET_LENGTH as DEFAULT_PACKET_LENGTH
from ._defaults import VERSION as __version__
from ._library import LOCK, Library, lib, library_version  # noqa: F401 (Library: public, not in __all__)
from ._prototypes import RangeError
from ._errors import KelvaneError, check, error_string
from ._errors import *  # noqa: F401,F403 (the result codes KQ_... and LIBUSB_ERROR_NO_DEVICE)
from ._devices import CameraInfo, current_camera, list_cameras
from ._settings import initialize, set_packet_length
from ._catalogue import SensorInfo, i2c_status_name, sensor_info, sensor_name
from ._stream import MAX_PIECE, WAIT_SLICE  # noqa: F401 (MAX_PIECE: public, not in __all__)
from ._camera import Camera

__all__ = [
    "KelvaneError", "CameraInfo", "SensorInfo", "Camera", "lib",
    "library_version", "list_cameras", "error_string", "check", "current_camera",
    "initialize", "DEFAULT_FIFO_SIZE", "DEFAULT_PACKET_LENGTH", "set_packet_length", "sensor_info",
    "sensor_name", "i2c_status_name", "RangeError", "LOCK", "WAIT_SLICE", "__version__",
]

# The public classes are the package's, wherever they are defined (reprs, tracebacks, pickles).
for _public in (KelvaneError, CameraInfo, SensorInfo, Camera):
    _public.__module__ = __name__
del _public
