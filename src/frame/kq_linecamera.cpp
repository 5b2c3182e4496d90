#include "frame/kq_linecamera.h"

kq_linecamera::kq_linecamera()
    : io(new kq_libusb_io)
{
}

kq_linecamera::~kq_linecamera() = default;
