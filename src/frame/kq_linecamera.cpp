#include "frame/kq_linecamera.h"

kq_linecamera::kq_linecamera()
    : io(new kq_libusb_io)
    , serial(new kq_serial_io(io.get()))
    , xmos(new kq_xmos_io(io.get(), serial.get()))
{
}

kq_linecamera::~kq_linecamera() = default;
