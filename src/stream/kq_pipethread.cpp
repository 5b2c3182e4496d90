// Line data stream: the pipe reader thread.
#include "stream/kq_pipethread.h"

#include "stream/kq_fifo.h"
#include "stream/kq_tsan.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <memory>
#include <new>

int kq_pipethread::throughput(quint32 bytes, qint64 elapsedms)
{
    const quint64 seconds = static_cast<quint64>(elapsedms / 1000);
    return static_cast<int>(static_cast<quint64>(bytes) / seconds);
}

kq_pipethread::kq_pipethread(kq_fifo* fifo, libusb_device_handle* handle, int packetlength,
                             int interval)
    : QThread(nullptr),
      packetlength(packetlength >= minimum_packet_length ? packetlength : minimum_packet_length),
      interval(interval >= minimum_interval ? interval : minimum_interval),
      handle(handle),
      fifo(fifo)
{
}

kq_pipethread::~kq_pipethread() = default;

void kq_pipethread::stopthread()
{
    QMutexLocker lock(&stopmutex);
    stoprequest = true;
}

bool kq_pipethread::shouldstop()
{
    QMutexLocker lock(&stopmutex);
    return stoprequest;
}

int kq_pipethread::getfps()
{
    QMutexLocker lock(&fpsmutex);
    return fps;
}

void kq_pipethread::setfps(int value)
{
    QMutexLocker lock(&fpsmutex);
    fps = value;
}

bool kq_pipethread::store(unsigned char* buffer, int length)
{
    while (fifo->getcapacity() < length) {
        if (shouldstop()) break;
        msleep(static_cast<unsigned long>(interval));
    }
    if (shouldstop()) return false;
    fifo->writebuf(buffer, static_cast<unsigned int>(length));
    return true;
}

namespace {

// Qt ends a QThread, and lets wait() return, in its own code, which a ThreadSanitizer
// build of the library cannot see into; so it would not know that all of run() comes
// before wait() returns. run() releases the thread object when it ends, and the owner
// acquires it once wait() has returned (kq_libusb_io::stopstream). No code in other
// builds.
struct endofrun {
    void* thread;
    ~endofrun() { kq_tsan::thread_finishing(thread); }
};

} // namespace

void kq_pipethread::run()
{
    const endofrun ending{this};
    // Without a transfer buffer there is nothing to read into: the thread ends at once and
    // the stream stays empty.
    const std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[static_cast<size_t>(packetlength)]);
    if (!buffer) {
        fifo->endinput();
        return;
    }

    quint32 counter = 0;
    QElapsedTimer timer;
    timer.start();

    for (;;) {
        if (deviceerror) break;
        if (shouldstop()) break;

        int transferred = 0;
        const int result = libusb_bulk_transfer(handle, endpoint, buffer.get(), packetlength,
                                                &transferred, transfer_timeout);
        if (result == LIBUSB_ERROR_TIMEOUT) {
            msleep(static_cast<unsigned long>(interval));
            continue;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_PIPE) {
            deviceerror = true;
            continue;
        }
        if (result != LIBUSB_SUCCESS) continue;

        // A short transfer is dropped: neither stored nor counted.
        if (transferred == packetlength && store(buffer.get(), transferred))
            counter += static_cast<quint32>(transferred);

        const qint64 elapsed = timer.elapsed();
        if (elapsed > 999) {
            setfps(throughput(counter, elapsed));
            timer.restart();
            counter = 0;
        }
    }
    // Camera gone, endpoint stalled or stop requested: nothing more comes, and a reader
    // that waits without limit must not wait for ever.
    fifo->endinput();
}
