// Opening and closing a camera.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"

int kq_libusb_io::closedevice()
{
    return usb.close(devlist);
}

int kq_libusb_io::opendevicebyindex(int index)
{
    closedevice();
    return usb.open(devlist, index);
}

int kq_libusb_io::opendevicebyserial(QString serial)
{
    closedevice();
    if (devlist.devicecount == 0)
        return KQ_ERR_NO_DEVICES_ATTACHED;
    for (int i = 0; i < devlist.devicecount; ++i)
        if (devlist.devices[i].serialnumber == serial)
            return opendevicebyindex(i);
    return KQ_ERR_SERIAL_NUM_NOT_FOUND;
}
