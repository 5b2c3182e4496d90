// The serial channel to CPU2 (request 32), through the real libusb and the virtual camera.
#include <libusb.h>

#include <chrono>
#include <cstring>
#include <string>

#include "component_fixture.h"

namespace {

using kvsim::ControlFault;
using kvsim::Direction;
using Kind = kvsim::ControlFault::Kind;

// GoogleTest builds the fixture anew for each test, so every test starts with its own camera, an
// open device and an empty trace.
class SerialChannel : public Cpu2Components {};

TEST_F(SerialChannel, FetchLengthsOneToSixtyFour) {
    struct Case { unsigned short length; int rc; bool sent; };
    // The lengths sit on both sides of the limits 1 and 64. A rejected length must fail before any
    // USB traffic, which the empty trace shows.
    for (const Case c : {Case{0, KQ_ERR_SER_INVALID_SIZE, false}, Case{1, 0, true}, Case{64, 0, true},
                         Case{65, KQ_ERR_SER_INVALID_SIZE, false}}) {
        cam->clear_trace();
        unsigned char buf[80] = {};
        unsigned short length = c.length;
        EXPECT_EQ(serial->readserial(3, buf, length, 1000), c.rc) << c.length;
        const auto sent = requests(32);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.length;
        if (c.sent) {
            EXPECT_EQ(sent[0].bmRequestType, 0xC0);
            EXPECT_EQ(sent[0].wLength, c.length);
            const std::string reply = "g3:" + std::to_string(kvsim::CameraConfig{}.cpu2_inttime) + ";";
            // The length goes in as the room in the buffer and comes back as the number of bytes
            // received. A fetch of 1 therefore yields just "g", while a fetch of 64 yields the
            // whole, shorter reply.
            EXPECT_EQ(length, std::min<size_t>(c.length, reply.size()));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), reply.substr(0, length));
        } else {
            EXPECT_EQ(length, c.length);  // left as it was
        }
    }
}

TEST_F(SerialChannel, SendLengthsOneToSixtyFour) {
    struct Case { unsigned short length; int rc; bool sent; };
    // Larger than the longest length tried, so the 65-byte case would stay inside the array even
    // if the size check were lost.
    unsigned char data[80];
    memset(data, 'a', sizeof data);
    for (const Case c : {Case{0, KQ_ERR_SER_INVALID_SIZE, false}, Case{1, 0, true}, Case{64, 0, true},
                         Case{65, KQ_ERR_SER_INVALID_SIZE, false}}) {
        cam->clear_trace();
        EXPECT_EQ(serial->writeserial(data, c.length, 1000), c.rc) << c.length;
        const auto sent = requests(32);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.length;
        if (c.sent) {
            EXPECT_EQ(sent[0].bmRequestType, 0x40);
            EXPECT_EQ(sent[0].wValue, 0);
            EXPECT_EQ(sent[0].wIndex, 0);
            EXPECT_EQ(sent[0].data.size(), c.length);
        }
    }
}

TEST_F(SerialChannel, TextSendLengths) {
    struct Case { size_t chars; int rc; bool sent; };
    // The last case guards against narrowing: 65541 cut to 16 bits is 5, which would pass as a
    // valid length, so the size has to be checked before it is converted.
    for (const Case c : {Case{0, KQ_ERR_SER_INVALID_SIZE, false}, Case{64, 0, true},
                         Case{65, KQ_ERR_SER_INVALID_SIZE, false}, Case{65536 + 5, KQ_ERR_SER_INVALID_SIZE, false}}) {
        cam->clear_trace();
        EXPECT_EQ(serial->writeserialstr(QString(qsizetype(c.chars), QLatin1Char('x')), 1000), c.rc) << c.chars;
        const auto sent = requests(32);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.chars;
        if (c.sent) {
            EXPECT_EQ(sent[0].data.size(), c.chars);
        }
    }
}

TEST_F(SerialChannel, TextSendIsLatin1WithoutTerminator) {
    // 0xE9 has to go out as one byte; UTF-8 would send two, C3 A9. The carriage return is the
    // caller's own, and nothing is added after it.
    ASSERT_EQ(serial->writeserialstr(QString::fromLatin1("s\xe9\r"), 1000), 0);
    const auto sent = requests(32);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{'s', 0xE9, '\r'}));
}

// The time-out code in the fetch's high byte, for the caller's time-out.
TEST_F(SerialChannel, FetchTimeoutCodeInHighByte) {
    struct Case { unsigned int timeout; unsigned code; };
    // The code is the time-out in units of 100 ms less 2, after clamping to 1000..25500 ms: 1100
    // gives 11 - 2 = 9, and 25501 is held at 25500, giving 255 - 2 = 253.
    for (const Case c : {Case{0, 8}, Case{999, 8}, Case{1000, 8}, Case{1100, 9}, Case{25500, 253},
                         Case{25501, 253}, Case{4294967295u, 253}}) {
        cam->clear_trace();
        QString text;
        ASSERT_EQ(serial->readserialstr(254, text, c.timeout), 0) << c.timeout;
        const auto sent = requests(32);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].wValue, (c.code << 8) | 254) << c.timeout;
        EXPECT_EQ(text, QStringLiteral("g254:4096;"));
    }
}

TEST_F(SerialChannel, SelectorInLowByte) {
    unsigned char buf[64];
    unsigned short length = 64;
    ASSERT_EQ(serial->readserial(3, buf, length, 2000), 0);
    ASSERT_EQ(requests(32).size(), 1u);
    // 2000 ms gives 20 - 2 = 18, which is 0x12 in the high byte, with selector 3 in the low byte.
    EXPECT_EQ(requests(32)[0].wValue, 0x1203);
}

// The time-out a fetch really uses: a fetch the camera never answers ends with
// LIBUSB_ERROR_TIMEOUT no earlier than the settled time-out. A caller's 0 (libusb: wait
// forever) or 4294967295 would never end without the clamp.
TEST_F(SerialChannel, NeverAnsweredFetchEndsAfterTheSettledTimeout) {
    struct Case { unsigned int timeout; unsigned int settled; };
    for (const Case c : {Case{0, 1000}, Case{999, 1000}, Case{1100, 1100}}) {
        set_fault(32, Direction::in, Kind::never);
        unsigned char buf[64];
        unsigned short length = 64;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(serial->readserial(3, buf, length, c.timeout), LIBUSB_ERROR_TIMEOUT) << c.timeout;
        const auto waited = std::chrono::steady_clock::now() - start;
        // Only a lower bound is checked, since a loaded machine may return later.
        EXPECT_GE(waited, std::chrono::milliseconds(c.settled)) << c.timeout;
        // A fetch that was tried and failed sets the length to 0, unlike a rejected size, which
        // leaves it alone.
        EXPECT_EQ(length, 0);
    }
}

// Takes at least 25.5 seconds of real time, the upper clamp; unclamped, the wait would last about
// 49 days.
TEST_F(SerialChannel, NeverAnsweredFetchWithLargestTimeoutEnds) {
    set_fault(32, Direction::in, Kind::never);
    unsigned char buf[64];
    unsigned short length = 64;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial->readserial(3, buf, length, 4294967295u), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25500));
}

TEST_F(SerialChannel, SendKeepsValueZeroAndTheCallersTimeout) {
    // These values lie outside the fetch's range of 1000 to 25500 ms, yet no time-out code appears
    // in the value. The camera still answers here: a time-out of 0 means no limit to libusb, so
    // the fault is set only after the loop.
    for (unsigned int timeout : {0u, 500u, 30000u}) {
        cam->clear_trace();
        unsigned char b = 'x';
        ASSERT_EQ(serial->writeserial(&b, 1, timeout), 0);
        ASSERT_EQ(requests(32).size(), 1u);
        EXPECT_EQ(requests(32)[0].wValue, 0);
    }
    // A send the camera never answers ends after the caller's own time-out, also below the
    // fetch's shortest one.
    set_fault(32, Direction::out, Kind::never);
    unsigned char b = 'x';
    EXPECT_EQ(serial->writeserial(&b, 1, 100), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(SerialChannel, FullReplyWithoutZeroByteIsWhole) {
    // Exactly fills the longest fetch, so the text's end has to come from the received count and
    // not from a terminator.
    const std::string reply(64, 'x');
    next_reply(reply + "yz");  // MCU1 hands over at most the 64 bytes asked for
    QString text;
    ASSERT_EQ(serial->readserialstr(3, text, 1000), 0);
    EXPECT_EQ(text, QString::fromStdString(reply));
}

TEST_F(SerialChannel, ZeroByteInTheMiddleEndsTheText) {
    // The literal is split because "\000" would be read as a single octal escape. The explicit
    // size of 9 keeps the bytes after the zero, where a plain C string would stop.
    next_reply(std::string("g3:10\0" "00;", 9));
    QString text;
    ASSERT_EQ(serial->readserialstr(3, text, 1000), 0);
    EXPECT_EQ(text, QStringLiteral("g3:10"));
}

TEST_F(SerialChannel, EmptyReplyIsSuccess) {
    next_reply("");
    unsigned char buf[64];
    unsigned short length = 64;
    EXPECT_EQ(serial->readserial(3, buf, length, 1000), 0);
    EXPECT_EQ(length, 0);
    next_reply("");
    // Starts non-empty so that a call which leaves the text untouched is noticed.
    QString text = QStringLiteral("old");
    EXPECT_EQ(serial->readserialstr(3, text, 1000), 0);
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(SerialChannel, FailedFetchEmptiesTheText) {
    set_fault(32, Direction::in, Kind::stall);
    QString text = QStringLiteral("old");
    // libusb's own error code comes through unchanged.
    EXPECT_EQ(serial->readserialstr(3, text, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(SerialChannel, ShortSendIsControlTransferError) {
    set_fault(32, Direction::out, Kind::short_reply, 3);
    // libusb reports a short transfer as a byte count, not as an error, so the channel has to
    // compare that count with the command's 8 bytes.
    EXPECT_EQ(serial->writeserialstr(QStringLiteral("s3:1000\r"), 1000), KQ_ERR_CONTROL_TRANSFER);
}

TEST_F(SerialChannel, NoCameraOpen) {
    // Closes only the device; the USB component that the channel points to stays alive.
    io->closedevice();
    unsigned char buf[64];
    unsigned short length = 7;
    EXPECT_EQ(serial->readserial(3, buf, length, 1000), KQ_ERR_USB_INVALID_HANDLE);
    // Without a device the length keeps its value, whereas the text version below still empties
    // its result.
    EXPECT_EQ(length, 7);
    QString text = QStringLiteral("old");
    EXPECT_EQ(serial->readserialstr(3, text, 1000), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(serial->writeserial(buf, 1, 1000), KQ_ERR_USB_INVALID_HANDLE);
}

}  // namespace
