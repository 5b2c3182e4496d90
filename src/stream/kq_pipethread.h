// Line data stream: the pipe reader thread, which reads the line data from bulk IN endpoint
// 0x86 in transfers of a fixed length, stores every complete transfer in the ring buffer and
// measures the throughput. It owns neither the device handle nor the ring buffer; its owner
// keeps both alive until the thread has ended.
#pragma once

#include <QMutex>
#include <QThread>
#include <libusb.h>

#include "kelvane_limits.h"
#include "usb/kq_mcu1_protocol.h"

class kq_fifo;

class kq_pipethread : public QThread {
    Q_OBJECT

public:
    static constexpr unsigned char endpoint = kq_mcu1::line_data_endpoint;
    static constexpr unsigned int transfer_timeout = 1000;  // milliseconds
    static constexpr int minimum_packet_length = KELVANE_MIN_PACKET_LENGTH;
    static constexpr int minimum_interval = 50;            // milliseconds

    // Throughput in bytes per second for `bytes` stored over `elapsedms` milliseconds:
    // the divisor is the elapsed time cut to whole seconds (elapsedms must exceed 999).
    static int throughput(quint32 bytes, qint64 elapsedms);

    kq_pipethread(kq_fifo* fifo, libusb_device_handle* handle, int packetlength, int interval);
    ~kq_pipethread() override;

    void stopthread();
    bool shouldstop();
    int getfps();

    int getpacketlength() const { return packetlength; }
    int getinterval() const { return interval; }

protected:
    void run() override;

private:
    void setfps(int value);
    // Waits until the ring buffer can take `length` bytes and stores them there; gives up
    // (storing nothing) when a stop is requested. Returns whether the bytes were stored.
    bool store(unsigned char* buffer, int length);

    QMutex stopmutex;
    QMutex fpsmutex;
    bool stoprequest = false;
    bool deviceerror = false;
    int fps = 0;
    int packetlength;
    int interval;
    libusb_device_handle* handle;
    kq_fifo* fifo;
};
