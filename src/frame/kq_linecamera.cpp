// Library frame: the camera object's components, created in order.
#include "frame/kq_linecamera.h"

kq_linecamera::kq_linecamera()
    : io(new kq_libusb_io)
    , sensortypes(new kq_sensortypes)
    , i2c(new kq_i2c_io(io.get()))
    , adc(new kq_adc_io(io.get(), sensortypes.get()))
    , serial(new kq_serial_io(io.get()))
    , xmos(new kq_xmos_io(io.get(), serial.get()))
{
}

kq_linecamera::~kq_linecamera() = default;
