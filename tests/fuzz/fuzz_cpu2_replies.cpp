// libFuzzer target for CPU2's reply checks. Input: one byte that picks the register, the
// firmware update step and the f1 value; the rest is the reply text as it comes off the wire
// (Latin-1 bytes up to the first zero byte, at most 64). Besides crashes and sanitizer
// findings it stops on any broken invariant of the checks.
#include "cpu2/kq_xmos_reply.h"
#include "kelvane.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Runs one arbitrary reply text through the kq_xmos_reply parsers and aborts through require when
// a result breaks a rule, which libFuzzer reports as a crash. LLVMFuzzerTestOneInput splits the
// input into a selector byte and the text, then hands the text to each check in turn. The checks
// keep no state between runs.
void require(bool condition)
{
    if (!condition)
        abort();
}

bool cpu2code(int rc) { return rc <= -10000; }

// Uses Qt's section as a second implementation: the text after the first mark, up to the next
// second mark. With ':' and ';', "g:12;" gives "12"; without a ':' the result must be empty.
void checkcopy2char(const QString& text, unsigned char first, unsigned char second)
{
    const QString got = kq_xmos_reply::copy2char(text, first, second);
    const QString section = text.section(QLatin1Char(static_cast<char>(first)), 1, -1)
                                .section(QLatin1Char(static_cast<char>(second)), 0, 0);
    require(got == section);
}

void checkconversions(const QString& field)
{
    int n = 0;
    bool ok = false;
    const int qt = field.toInt(&ok, 10);
    require(kq_xmos_reply::toint32(field, n) == ok);
    require(!ok || n == qt);
    unsigned int value = 0;
    // The cast keeps the bits of a negative number, so "-1" must give 0xFFFFFFFF.
    if (ok)
        require(kq_xmos_reply::tovalue32(field, value) && value == static_cast<unsigned int>(qt));
}

void checkregisterreply(const QString& reply, unsigned char reg)
{
    // Starts non-zero, so a failing call that forgets to clear value is caught.
    unsigned int value = 0xA5A5A5A5u;
    const int rc = kq_xmos_reply::registerreply(reply, reg, value);
    require(rc == 0 || cpu2code(rc));
    require(rc == 0 || value == 0);
    require(rc != 0 || !reply.startsWith(QLatin1Char('?')));
}

void checkstatusreply(const QString& reply)
{
    const int rc = kq_xmos_reply::statusreply(reply);
    require(rc == 0 || cpu2code(rc));
    unsigned int value = 0;
    if (rc == 0)
        require(kq_xmos_reply::registerreply(reply, 255, value) == 0 && value == 0);
}

void checkflashreply(const QString& reply, kq_xmos_reply::flashstep step, unsigned short sent)
{
    // Unlike registerreply, a failing flashreply must leave value alone, and so must f0 and f1 on
    // success.
    unsigned short value = 0x5A5A;
    const int rc = kq_xmos_reply::flashreply(reply, step, sent, value);
    require(rc == 0 || cpu2code(rc));
    require(rc == 0 || value == 0x5A5A);
    require(rc != 0 || reply.startsWith(QLatin1Char('f')));
    if (step == kq_xmos_reply::flashstep::f0 || step == kq_xmos_reply::flashstep::f1)
        require(value == 0x5A5A);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned char pick = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = strnlen(text, size - 1 < 64 ? size - 1 : 64);
    const QString reply = QString::fromLatin1(text, static_cast<qsizetype>(length));

    static const unsigned char registers[] = {0, 1, 2, 3, 252, 253, 254, 255};
    // The selector's bits overlap: 0x2B gives register 3, step 1, sent 0x2B0 and the marks ':' and
    // '?'.
    checkregisterreply(reply, registers[pick & 7]);
    checkstatusreply(reply);
    const auto step = static_cast<kq_xmos_reply::flashstep>((pick >> 3) & 3);
    checkflashreply(reply, step, static_cast<unsigned short>(pick << 4));

    static const unsigned char marks[] = {'g', ':', ';', '?', 'f', ' ', 0xFF, '\n'};
    checkcopy2char(reply, marks[(pick >> 5) & 7], marks[pick & 7]);
    checkconversions(reply);
    checkconversions(kq_xmos_reply::copy2char(reply, ':', ';'));
    return 0;
}
