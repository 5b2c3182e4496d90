// Second controller link: the serial channel to CPU2. MCU1 relays bytes between the host and
// CPU2's serial port, both directions on vendor request 32.
#pragma once

#include <QString>

class kq_libusb_io;

class kq_serial_io {
public:
    // The fetch's transfer time-out is held within these bounds (milliseconds).
    static constexpr unsigned int min_fetch_timeout = 1000;
    static constexpr unsigned int max_fetch_timeout = 25500;

    explicit kq_serial_io(kq_libusb_io* io);

    // Fetches up to length bytes of CPU2's reply; length is in: bytes wanted (1 to 64),
    // out: bytes received.
    int readserial(unsigned char selector, void* data, unsigned short& length, unsigned int timeout);
    // Fetches up to 64 bytes and gives them as Latin-1 text, up to the first zero byte.
    int readserialstr(unsigned char selector, QString& text, unsigned int timeout);
    // Sends length bytes (1 to 64) to CPU2.
    int writeserial(void* data, unsigned short length, unsigned int timeout);
    // Sends the text's Latin-1 bytes (1 to 64 characters), no terminator.
    int writeserialstr(QString text, unsigned int timeout);

    // The time-out a fetch really uses, and the code MCU1 gets for it in the value's high
    // byte: whole 100 ms units of the transfer time-out, less two.
    struct fetchtimeout {
        unsigned int transfer;
        unsigned char code;
    };
    static fetchtimeout settletimeout(unsigned int timeout);
    // Received bytes as text: Latin-1, up to the first zero byte or the end.
    static QString replytext(const unsigned char* data, unsigned short length);

private:
    kq_libusb_io* io;
};
