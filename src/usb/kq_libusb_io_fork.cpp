// USB transport, after a fork. A process that forks while a camera is open: the child inherits
// a copy of the camera object, but the open device, the libusb context with its event thread
// and the pipe reader thread stay the parent's (the threads do not even exist in the child).
// The child must neither use them nor tear them down: releasing interface 0 on the shared file
// would release the parent's claim, ending the libusb context would signal and wait for an
// event thread that only the parent has (through descriptors the two processes share), and
// waiting for the pipe reader thread would wait for ever. So, right after the fork, the child's
// copy lets go of all of it and becomes a camera object that sees no camera; its unload then
// has nothing to do.
#include "usb/kq_libusb_io.h"

#include "stream/kq_fifo.h"
#include "stream/kq_pipethread.h"

#include <pthread.h>

#include <vector>

namespace {

// What a child let go of, kept where it stays reachable until the process ends (so that a
// leak checker does not report it) and never used or freed: it is the parent's.
struct inheritedstream {
    kq_pipethread* pipethread = nullptr;
    kq_fifo* fifo = nullptr;
    std::vector<kq_device_info> devices;  // their device references are the parent's
};
inheritedstream inherited[4];
int inheritedcount = 0;

} // namespace

kq_libusb_io* kq_libusb_io::instances = nullptr;

void kq_libusb_io::registerinstance()
{
    // Once per process and per copy of this code; the C library drops the handler when
    // the shared object is unloaded.
    static const bool handled = pthread_atfork(nullptr, nullptr, &kq_libusb_io::forkedchild) == 0;
    (void)handled;
    nextinstance = instances;
    instances = this;
}

void kq_libusb_io::unregisterinstance()
{
    for (kq_libusb_io** link = &instances; *link; link = &(*link)->nextinstance)
        if (*link == this) {
            *link = nextinstance;
            return;
        }
}

// Runs in the child, on the thread that called fork, before fork returns there: no lock,
// no libusb, no allocation.
void kq_libusb_io::forkedchild()
{
    for (kq_libusb_io* io = instances; io; io = io->nextinstance)
        io->leaveinherited();
}

void kq_libusb_io::leaveinherited()
{
    constexpr int room = sizeof inherited / sizeof inherited[0];
    // Released, never destroyed: destroying the thread object would wait for a thread that
    // runs only in the parent.
    kq_pipethread* thread = pipethread.release();
    kq_fifo* ring = fifo.release();
    if ((thread || ring || !devlist.devices.empty()) && inheritedcount < room) {
        inheritedstream& kept = inherited[inheritedcount++];
        kept.pipethread = thread;
        kept.fifo = ring;
        kept.devices.swap(devlist.devices);
    }
    // More objects than room (never the library's one camera): the records go as plain
    // memory, their references untouched.
    std::vector<kq_device_info>().swap(devlist.devices);
    devlist.handle = nullptr;
    devlist.currentindex = -1;
    devlist.devicecount = 0;
    usb.leavecontext();
}
