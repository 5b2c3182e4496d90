// Line data stream, in the USB component: opening and closing a camera with its stream; the
// ring buffer and the pipe reader thread exist exactly while a camera is open.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"
#include "stream/kq_fifo.h"
#include "stream/kq_pipethread.h"
#include "stream/kq_tsan.h"

#include <cerrno>
#include <memory>
#include <new>

namespace {
// Sleep interval of the pipe reader thread, in milliseconds.
constexpr int pipe_interval = 100;
}

void kq_libusb_io::initialize(int size, int length)
{
    fifosize = size < kq_fifo::minimum_size ? kq_fifo::minimum_size : size;
    packetlength = length;
}

// Stops the thread (waiting without a time limit) and discards the ring buffer.
void kq_libusb_io::stopstream()
{
    if (pipethread) {
        pipethread->stopthread();
        pipethread->wait();
        kq_tsan::thread_joined(pipethread.get());  // all of run() came before (kq_pipethread.cpp)
        pipethread.reset();
    }
    fifo.reset();
}

// Creates the ring buffer and starts the thread on the open camera. When either cannot be
// had, neither is left behind and the result is ENOMEM.
int kq_libusb_io::startstream()
{
    try {
        fifo = std::make_unique<kq_fifo>(fifosize);
        pipethread = std::make_unique<kq_pipethread>(fifo.get(), devlist.handle, packetlength, pipe_interval);
    } catch (const std::bad_alloc&) {
        stopstream();
        return ENOMEM;
    }
    pipethread->start(QThread::InheritPriority);
    // A thread that could not be created is neither running nor finished.
    if (!pipethread->isRunning() && !pipethread->isFinished()) {
        stopstream();
        return ENOMEM;
    }
    return 0;
}

int kq_libusb_io::closedevice()
{
    stopstream();
    return usb.close(devlist);
}

int kq_libusb_io::opendevicebyindex(int index)
{
    closedevice();
    const int rc = usb.open(devlist, index);
    if (rc != 0)
        return rc;
    const int streamrc = startstream();
    if (streamrc != 0)
        usb.close(devlist);
    return streamrc;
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

int kq_libusb_io::getpipe(void* data, int length)
{
    if (!fifo)
        return 0;
    if (length <= 0)
        return fifo->getcount();
    if (data == nullptr)
        return 0;
    return fifo->readbuf(data, static_cast<unsigned int>(length));
}

int kq_libusb_io::waitforpipe(unsigned int timeout)
{
    return fifo ? fifo->waitforcondition(timeout) : 0;
}

int kq_libusb_io::setpacketlength(int length)
{
    if (devlist.currentindex >= 0)
        return KQ_ERR_DEVICE_ACTIVE;
    packetlength = length;
    return 0;
}

int kq_libusb_io::getfps()
{
    return pipethread ? pipethread->getfps() : 0;
}
