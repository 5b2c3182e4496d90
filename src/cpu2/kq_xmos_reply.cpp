// Second controller link: CPU2's texts, built and checked.
#include "cpu2/kq_xmos_reply.h"

#include "kelvane.h"

#include <climits>

namespace {
// Builds the set command for CPU2 and turns its text replies into values and result codes. Replies
// are cut into fields by marker characters, each field is converted with a range check, and the
// number in front of the colon must match what was asked. A reply that starts with the error mark
// is decoded first, whatever was asked. Register, status and update replies share these steps and
// differ only in what they do with the value.
constexpr QChar error_mark = QLatin1Char('?');
constexpr QChar flash_mark = QLatin1Char('f');
constexpr unsigned char register_mark = 'g';
constexpr unsigned char number_end = ':';
constexpr unsigned char value_end = ';';
constexpr unsigned short lastbyte_done = 0xFFFF;

bool startswith(const QString& text, QChar c)
{
    // The empty check must come first, as front() may not be called on an empty string.
    return !text.isEmpty() && text.front() == c;
}
} // namespace

QString kq_xmos_reply::copy2char(const QString& text, unsigned char first, unsigned char second)
{
    const qsizetype start = text.indexOf(QLatin1Char(static_cast<char>(first)));
    if (start < 0)
        return QString();
    // The end mark is sought only behind the start mark. From g3:100; the marks g and : give 3,
    // and the marks : and ; give 100.
    const QString rest = text.mid(start + 1);
    const qsizetype end = rest.indexOf(QLatin1Char(static_cast<char>(second)));
    return end < 0 ? rest : rest.left(end);
}

bool kq_xmos_reply::todecimal(const QString& field, long long min, long long max, long long& number)
{
    // QString::toInt is QString::toLongLong with a range check; the same conversion with
    // another range keeps its acceptance rules exactly.
    bool ok = false;
    const qlonglong converted = field.toLongLong(&ok, 10);
    if (!ok || converted < min || converted > max)
        return false;
    number = converted;
    return true;
}

bool kq_xmos_reply::toint32(const QString& field, int& number)
{
    long long converted = 0;
    if (!todecimal(field, INT_MIN, INT_MAX, converted))
        return false;
    number = static_cast<int>(converted);
    return true;
}

bool kq_xmos_reply::tovalue32(const QString& field, unsigned int& value)
{
    long long converted = 0;
    // The range joins signed and unsigned 32-bit numbers, so both -1 and 4294967295 are accepted
    // and give the same value.
    if (!todecimal(field, INT_MIN, UINT_MAX, converted))
        return false;
    value = static_cast<unsigned int>(converted);
    return true;
}

int kq_xmos_reply::cpu2error(int n)
{
    // Computed in 64 bits, since subtracting a large number from the negative base could overflow
    // an int.
    const long long code = static_cast<long long>(KQ_ERR_CPU2_BASE) - n;
    // Error number -150 gives -10000 and still passes; -151 would give -9999 and is refused.
    if (code > -10000 || code < INT_MIN)
        return KQ_ERR_GET_INVALID_FORMAT;
    return static_cast<int>(code);
}

QString kq_xmos_reply::setcommand(unsigned char reg, unsigned int value)
{
    // Register 3 with value 1000 becomes s3:1000 and the carriage return.
    return QLatin1String("s") + QString::number(static_cast<unsigned int>(reg)) + QLatin1String(":")
        + QString::number(value) + QLatin1String("\r");
}

int kq_xmos_reply::errorreply(const QString& reply)
{
    int n = 0;
    // Only the number between colon and semicolon counts: ?3:7; is error number 7 and gives
    // -10157.
    if (!toint32(copy2char(reply, number_end, value_end), n))
        return KQ_ERR_GET_INVALID_FORMAT;
    return cpu2error(n);
}

int kq_xmos_reply::registerfield(const QString& reply, unsigned char reg, QString& field)
{
    if (startswith(reply, error_mark))
        return errorreply(reply);
    int number = 0;
    if (!toint32(copy2char(reply, register_mark, number_end), number))
        return KQ_ERR_GET_INVALID_FORMAT;
    // A well-formed reply for another register is refused with a code of its own, so a stale or
    // mixed-up answer is not taken for this register's value.
    if (number != reg)
        return KQ_ERR_CPU2_REGISTER;
    field = copy2char(reply, number_end, value_end);
    return 0;
}

int kq_xmos_reply::registerreply(const QString& reply, unsigned char reg, unsigned int& value)
{
    // value stays 0 on every failing path below, and is set only after the whole reply has passed.
    value = 0;
    QString field;
    const int rc = registerfield(reply, reg, field);
    if (rc != 0)
        return rc;
    unsigned int converted = 0;
    if (!tovalue32(field, converted))
        return KQ_ERR_GET_INVALID_FORMAT;
    value = converted;
    return 0;
}

int kq_xmos_reply::statusreply(const QString& reply)
{
    QString field;
    const int rc = registerfield(reply, status_register, field);
    if (rc != 0)
        return rc;
    int status = 0;
    if (!toint32(field, status))
        return KQ_ERR_GET_INVALID_FORMAT;
    return status == 0 ? 0 : cpu2error(status);
}

int kq_xmos_reply::flashreply(const QString& reply, flashstep step, unsigned short sent,
                              unsigned short& value)
{
    if (startswith(reply, error_mark))
        return errorreply(reply);
    if (!startswith(reply, flash_mark))
        return KQ_ERR_GET_INVALID_FORMAT;
    int number = 0;
    if (!toint32(copy2char(reply, 'f', number_end), number))
        return KQ_ERR_GET_INVALID_FORMAT;

    // The reply number each step accepts, and whether its value is to be read.
    int expected = 0;
    switch (step) {
    case flashstep::f0: expected = 0; break;
    case flashstep::f1: expected = 1; break;
    case flashstep::f2: expected = 2; break;
    case flashstep::f2_lastbyte:
        // Reply number 3 is accepted for this step alone. It yields 0xFFFF at once, without
        // reading a value field; any other reply must carry number 2.
        if (number == 3) {
            value = lastbyte_done;
            return 0;
        }
        expected = 2;
        break;
    }
    if (number != expected)
        return KQ_ERR_CPU2_REGISTER;
    // For f0 the reply number is the whole check; a value field is neither needed nor looked at.
    if (step == flashstep::f0)
        return 0;

    int field = 0;
    if (!toint32(copy2char(reply, number_end, value_end), field))
        return KQ_ERR_GET_INVALID_FORMAT;
    // Just the low 16 bits are kept, so f2:-1; gives 65535, the same value that reply number 3
    // stands for in the last-byte step.
    const auto low16 = static_cast<unsigned short>(field);
    // CPU2 must echo the value that was sent; value is left untouched in this step.
    if (step == flashstep::f1)
        return low16 == sent ? 0 : KQ_ERR_GET_INVALID_FORMAT;
    value = low16;
    return 0;
}
