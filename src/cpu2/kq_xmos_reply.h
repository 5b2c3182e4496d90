// Second controller link: CPU2's texts. The set command the host sends, and the checks of
// CPU2's replies (register replies, error replies, firmware update replies). Pure functions of
// the text, apart from every transfer, so they can be tested and fuzzed on their own.
#pragma once

#include <QString>

class kq_xmos_reply {
public:
    // CPU2's status register, fetched after every set command.
    static constexpr unsigned char status_register = 255;

    // The part of text after the first occurrence of first, cut before the first occurrence
    // of second in that remainder; empty when first does not occur. Characters compare as
    // 8-bit codes.
    static QString copy2char(const QString& text, unsigned char first, unsigned char second);

    // Decimal conversion of a field into a signed 32-bit number, with the acceptance rules
    // of QString::toInt in base 10 (ASCII blanks around the number, an optional sign).
    static bool toint32(const QString& field, int& number);
    // The same rules for a register's value: a number from -2147483648 to 4294967295,
    // delivered as its low 32 bits (so -5 gives 4294967291).
    static bool tovalue32(const QString& field, unsigned int& value);

    // The result code for CPU2's error number n: -10150 - n. A number whose code would leave
    // the library's own range (above -10000 or below the smallest int) is no error number
    // CPU2 can mean: KQ_ERR_GET_INVALID_FORMAT.
    static int cpu2error(int n);

    // The set command for a register: "s<register>:<value>" and a carriage return.
    static QString setcommand(unsigned char reg, unsigned int value);

    // Checks CPU2's reply to a fetch of register reg. Stores 0 in value, then the register's
    // value on success; returns 0 or the result code.
    static int registerreply(const QString& reply, unsigned char reg, unsigned int& value);
    // Checks CPU2's reply to the fetch of the status register 255 after a set command: 0 for
    // status 0, else -10150 - status. The status is CPU2's error number and converts as a
    // signed 32-bit number, as the number of an error reply does ("g255:-5;" is number -5;
    // "g255:4294967295;" is no number).
    static int statusreply(const QString& reply);

    // The firmware update commands, which share one reply check.
    enum class flashstep { f0, f1, f2, f2_lastbyte };
    // Checks CPU2's reply to a firmware update command. sent is the value the f1 command
    // sent; value receives f2's and f2_lastbyte's result and is written only on success.
    static int flashreply(const QString& reply, flashstep step, unsigned short sent,
                          unsigned short& value);

private:
    static bool todecimal(const QString& field, long long min, long long max, long long& number);
    // Result of an error reply ("?" first): -10150 - n, or KQ_ERR_GET_INVALID_FORMAT.
    static int errorreply(const QString& reply);
    // The checks a register reply and a status reply share: an error reply gives its code,
    // a reply without register number or for another register its code; otherwise 0 and
    // field holds the text of the value.
    static int registerfield(const QString& reply, unsigned char reg, QString& field);
};
