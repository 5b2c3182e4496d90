// CPU2's reply checks and texts, and the serial channel's time-out settling, without a camera.
#include "cpu2/kq_serial_io.h"
#include "cpu2/kq_xmos_io.h"
#include "cpu2/kq_xmos_reply.h"
#include "kelvane.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

using flashstep = kq_xmos_reply::flashstep;

// Each byte becomes the code point of the same value, so a test byte such as \xe9 reaches the
// parser as U+00E9. Passing the size keeps zero bytes inside the text from ending it.
QString latin1(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

// Printable form of a text for test names: blanks, control and 8-bit characters as \xNN.
std::string shown(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because a signed char would make 0xE9 negative, and c >> 4
    // would then index before the start of hex.
    for (unsigned char c : s) {
        // Quotes and backslashes are escaped as well, so that a backslash in the output can only
        // begin an escape.
        if (c > ' ' && c < 127 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            // High half first: 0xE9 gives hex[14] and hex[9], which prints as \xE9.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---- copy2char ----

struct copycase {
    // One extraction: the text, the two delimiter characters and what must be found between them.
    std::string text;
    char first, second;
    std::string expected;
};

// googletest prints the parameter with this operator. The delimiters go through shown as
// one-character strings, so that 8-bit ones come out escaped too.
std::ostream& operator<<(std::ostream& os, const copycase& c)
{ return os << shown(c.text) << " from " << shown(std::string(1, c.first)) << " to " << shown(std::string(1, c.second)); }

class Copy2Char : public testing::TestWithParam<copycase> {};

TEST_P(Copy2Char, ExtractsBetweenFirstOccurrences)
{
    const copycase& c = GetParam();
    // The casts turn '\xe9' into 233; where char is signed it would otherwise start out negative.
    const QString got = kq_xmos_io::copy2char(latin1(c.text), static_cast<unsigned char>(c.first),
                                              static_cast<unsigned char>(c.second));
    EXPECT_EQ(got, latin1(c.expected));
    // The same as QtCore's section extraction with default flags.
    const QString section = latin1(c.text).section(QLatin1Char(c.first), 1, -1).section(QLatin1Char(c.second), 0, 0);
    // A second judge beside the table. For "a:b:c;d;" the first section drops everything up to the
    // first colon, leaving "b:c;d;", and the second keeps what precedes the next semicolon, "b:c".
    EXPECT_EQ(got, section);
}

// In the row with ':' as both delimiters, the search for the second starts after the first one:
// "::;" leaves ":;", which begins with the second delimiter, so the result is empty.
INSTANTIATE_TEST_SUITE_P(Table, Copy2Char, testing::Values(
    copycase{"g3:1000;", 'g', ':', "3"},
    copycase{"g3:1000;", ':', ';', "1000"},
    copycase{"g3:1000", ':', ';', "1000"},          // no second character: the whole rest
    copycase{"g31000;", ':', ';', ""},              // no first character: empty
    copycase{"", 'g', ':', ""},
    copycase{"g3:", ':', ';', ""},                  // first character last
    copycase{"a:b:c;d;", ':', ';', "b:c"},          // later first characters stay in
    copycase{"G3:1;", 'g', ':', ""},                // case-sensitive
    copycase{"x\xe9y\xffz", '\xe9', '\xff', "y"},   // 8-bit codes
    copycase{"::;", ':', ':', ""},
    copycase{"\ng3:5;", 'g', ':', "3"}));

// ---- decimal conversion ----

struct numbercase {
    // One field and what the two conversions make of it: ok32 and n32 belong to toint32, okvalue
    // and value to tovalue32. The numbers are compared only when their flag is true, so the zeros
    // in failing rows are fillers.
    std::string field;
    bool ok32;
    int n32;
    bool okvalue;
    unsigned int value;
};

std::ostream& operator<<(std::ostream& os, const numbercase& c) { return os << '[' << shown(c.field) << ']'; }

class Decimal : public testing::TestWithParam<numbercase> {};

TEST_P(Decimal, FollowsToIntRules)
{
    const numbercase& c = GetParam();
    const QString field = latin1(c.field);
    // The start value is no expected result of a row, so a conversion that reports success without
    // storing a number is caught. What n holds after a failure is left open.
    int n = 12345;
    EXPECT_EQ(kq_xmos_reply::toint32(field, n), c.ok32);
    if (c.ok32) {
        EXPECT_EQ(n, c.n32);
    }
    bool ok = false;
    // Qt's own conversion must agree with the table, which ties toint32 to the rules of
    // QString::toInt for blanks, signs and range.
    const int qt = field.toInt(&ok, 10);
    EXPECT_EQ(ok, c.ok32) << "QString::toInt disagrees";
    if (ok) {
        EXPECT_EQ(qt, c.n32);
    }
    unsigned int value = 12345;
    // tovalue32 takes the signed and the unsigned 32-bit range together. Negative numbers wrap: -5
    // becomes 4294967296 - 5 = 4294967291.
    EXPECT_EQ(kq_xmos_reply::tovalue32(field, value), c.okvalue);
    if (c.okvalue) {
        EXPECT_EQ(value, c.value);
    }
}

// The limit rows come in pairs, the last accepted number beside the first refused one. toint32
// ends at 2147483647 and tovalue32 at 4294967295, while both reach down to -2147483648; between
// the two upper limits the flags of a row differ.
INSTANTIATE_TEST_SUITE_P(Table, Decimal, testing::Values(
    numbercase{"1000", true, 1000, true, 1000},
    numbercase{" 1000", true, 1000, true, 1000},
    numbercase{"1000 \t\r\n", true, 1000, true, 1000},
    numbercase{"+5", true, 5, true, 5},
    numbercase{"-5", true, -5, true, 4294967291u},
    numbercase{"007", true, 7, true, 7},
    numbercase{"", false, 0, false, 0},
    numbercase{"  ", false, 0, false, 0},
    numbercase{"+", false, 0, false, 0},
    numbercase{"-", false, 0, false, 0},
    numbercase{"abc", false, 0, false, 0},
    numbercase{"1 0", false, 0, false, 0},
    numbercase{"0x10", false, 0, false, 0},
    numbercase{"1.0", false, 0, false, 0},
    numbercase{"1e3", false, 0, false, 0},
    numbercase{"+-1", false, 0, false, 0},
    numbercase{"\xa0" "5", false, 0, false, 0},    // only ASCII blanks are blanks
    numbercase{"2147483647", true, INT_MAX, true, 2147483647u},
    numbercase{"2147483648", false, 0, true, 2147483648u},
    numbercase{"3000000000", false, 0, true, 3000000000u},
    numbercase{"4260000000", false, 0, true, 4260000000u},
    numbercase{"4294967295", false, 0, true, 4294967295u},
    numbercase{"4294967296", false, 0, false, 0},
    numbercase{"-2147483648", true, INT_MIN, true, 2147483648u},
    numbercase{"-2147483649", false, 0, false, 0},
    numbercase{"99999999999999999999", false, 0, false, 0}));

// ---- CPU2 error numbers ----

TEST(Cpu2Error, NumberBecomesCode)
{
    // The code is -10150 minus the number: 0 gives -10150, and -150 gives -10000, the highest code
    // allowed. INT_MAX - 10149 is the largest number that still fits, as it lands exactly on
    // INT_MIN.
    EXPECT_EQ(kq_xmos_reply::cpu2error(0), -10150);
    EXPECT_EQ(kq_xmos_reply::cpu2error(2), KQ_ERR_CPU2_UNKNOWN_SET_CMD);
    EXPECT_EQ(kq_xmos_reply::cpu2error(12), KQ_ERR_CPU2_FLASH_WRITE);
    EXPECT_EQ(kq_xmos_reply::cpu2error(-150), -10000);
    EXPECT_EQ(kq_xmos_reply::cpu2error(INT_MAX - 10149), INT_MIN);
}

TEST(Cpu2Error, NumberThatWouldLeaveTheLibraryRangeIsAFormatError)
{
    // -10150 would make the failure a success; larger numbers would overflow.
    for (int n : {-10150, -10151, -151, INT_MIN, INT_MAX, INT_MAX - 10148})
        EXPECT_EQ(kq_xmos_reply::cpu2error(n), KQ_ERR_GET_INVALID_FORMAT) << n;
}

// ---- set command ----

TEST(SetCommand, WireText)
{
    EXPECT_EQ(kq_xmos_reply::setcommand(3, 1000), QStringLiteral("s3:1000\r"));
    EXPECT_EQ(kq_xmos_reply::setcommand(1, 0), QStringLiteral("s1:0\r"));
    const QString longest = kq_xmos_reply::setcommand(255, 4294967295u);
    EXPECT_EQ(longest, QStringLiteral("s255:4294967295\r"));
    // The longest command has one letter, three register digits, a colon, ten value digits and the
    // carriage return: 1 + 3 + 1 + 10 + 1 = 16 characters.
    EXPECT_EQ(longest.size(), 16);
}

// ---- register replies ----

struct registercase {
    // A reply, the register that was asked for, and the return code and out-value that must
    // result. Failing rows list 0 as the value.
    std::string reply;
    unsigned char reg;
    int rc;
    unsigned int value;
};

// The register is cast to int because a stream prints an unsigned char as a character, not as a
// number.
std::ostream& operator<<(std::ostream& os, const registercase& c)
{ return os << "register " << int(c.reg) << " reply " << shown(c.reply); }

class RegisterReply : public testing::TestWithParam<registercase> {};

TEST_P(RegisterReply, Table)
{
    const registercase& c = GetParam();
    // No row expects this start value, so the comparison below shows that value is written in each
    // case: with the number on success, with 0 on failure.
    unsigned int value = 0xDEADBEEF;
    EXPECT_EQ(kq_xmos_reply::registerreply(latin1(c.reply), c.reg, value), c.rc);
    EXPECT_EQ(value, c.value);
}

// The register number is compared at full width. Cut to 8 bits, 259 and -253 would both become 3
// and pass for register 3. A reply that starts with "?" carries an error number after the colon,
// which goes through the cpu2error rule: 99 gives -10150 - 99 = -10249.
INSTANTIATE_TEST_SUITE_P(Table, RegisterReply, testing::Values(
    registercase{"g3:1000;", 3, 0, 1000},
    registercase{"g3:1000", 3, 0, 1000},                   // no ";"
    registercase{"g3:1000;junk", 3, 0, 1000},
    registercase{"g4:1000;", 3, KQ_ERR_CPU2_REGISTER, 0},  // another register
    registercase{"g-253:1;", 3, KQ_ERR_CPU2_REGISTER, 0},
    registercase{"g259:1;", 3, KQ_ERR_CPU2_REGISTER, 0},   // not cut to 8 bits
    registercase{"gx:1000;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"g3:abc;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"g3:;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"g3", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"3:1000;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},  // no "g"
    registercase{"", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"?:2;", 3, KQ_ERR_CPU2_UNKNOWN_SET_CMD, 0},
    registercase{"?:x;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"?3:5;", 3, KQ_ERR_CPU2_GET_CMD_PARAM, 0},
    registercase{"?:0;", 3, -10150, 0},
    registercase{"?:99;", 3, -10249, 0},
    registercase{"?", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"?:-10150;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},   // never a success
    registercase{"?:2147483647;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"x?:2;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},   // "?" only counts first
    registercase{" g3:1000;", 3, 0, 1000},                    // leading blank
    registercase{"\ng3:1000;", 3, 0, 1000},                   // leading line feed
    registercase{"g 3 : 1000 ;", 3, 0, 1000},                 // blanks round the numbers
    registercase{"g+3:+1000;", 3, 0, 1000},
    registercase{"g3:-5;", 3, 0, 4294967291u},                // negative: two's complement
    registercase{"g3:-2147483648;", 3, 0, 2147483648u},
    registercase{"g3:-2147483649;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"g3:2147483647;", 3, 0, 2147483647u},
    registercase{"g3:2147483648;", 3, 0, 2147483648u},        // large values read back
    registercase{"g3:3000000000;", 3, 0, 3000000000u},
    registercase{"g3:4260000000;", 3, 0, 4260000000u},
    registercase{"g3:4294967295;", 3, 0, 4294967295u},
    registercase{"g3:4294967296;", 3, KQ_ERR_GET_INVALID_FORMAT, 0},
    registercase{"g255:0;", 255, 0, 0},
    registercase{"g0:65537;", 0, 0, 65537}));

// ---- status replies after a set command ----

struct statuscase {
    // A reply to a set command and the single code it must turn into; there is no out-value here.
    std::string reply;
    int rc;
};

std::ostream& operator<<(std::ostream& os, const statuscase& c) { return os << "reply " << shown(c.reply); }

class StatusReply : public testing::TestWithParam<statuscase> {};

TEST_P(StatusReply, Table)
{
    // The function takes no register number because a status comes from register 255; a reply from
    // register 3 is a register error even when its value is 0.
    EXPECT_EQ(kq_xmos_reply::statusreply(latin1(GetParam().reply)), GetParam().rc);
}

// Here the value itself is the verdict: 0 is success, and another number becomes a code by the
// cpu2error rule, so -5 gives -10145. It is read as a signed number, unlike a register value,
// which is why 4294967291 is a format error and does not count as -5.
INSTANTIATE_TEST_SUITE_P(Table, StatusReply, testing::Values(
    statuscase{"g255:0;", 0},
    statuscase{"g255:0", 0},
    statuscase{"g255:4;", KQ_ERR_CPU2_SET_CMD_PARAM},
    statuscase{"g255:-5;", -10145},                            // the number -5
    statuscase{"g255:2147483647;", KQ_ERR_GET_INVALID_FORMAT},  // code below the smallest int
    statuscase{"g255:2147483648;", KQ_ERR_GET_INVALID_FORMAT},  // no signed 32-bit number
    statuscase{"g255:4294967295;", KQ_ERR_GET_INVALID_FORMAT},  // not the number -1
    statuscase{"g255:4294967291;", KQ_ERR_GET_INVALID_FORMAT},  // not the number -5
    statuscase{"g255:-10150;", KQ_ERR_GET_INVALID_FORMAT},      // never a success
    statuscase{"g255:x;", KQ_ERR_GET_INVALID_FORMAT},
    statuscase{"g255:;", KQ_ERR_GET_INVALID_FORMAT},
    statuscase{"", KQ_ERR_GET_INVALID_FORMAT},
    statuscase{"?:6;", KQ_ERR_CPU2_SET_CMD_VALUE},
    statuscase{"g3:0;", KQ_ERR_CPU2_REGISTER}));

// ---- firmware update replies ----

struct flashcase {
    // One update reply. The sent number matters in the f1 rows, where the reply must echo it; the
    // other rows pass 0.
    std::string reply;
    flashstep step;
    unsigned short sent;
    int rc;
    unsigned short value;  // expected out-value; 777 means untouched
};

std::ostream& operator<<(std::ostream& os, const flashcase& c)
{ return os << "step " << int(c.step) << " reply " << shown(c.reply); }

class FlashReply : public testing::TestWithParam<flashcase> {};

TEST_P(FlashReply, Table)
{
    const flashcase& c = GetParam();
    // The marker tells an untouched out-value from a written one. The f0 and f1 steps leave it
    // alone even when they succeed, and so does each failure; only a successful f2 or f2_lastbyte
    // row changes it.
    unsigned short value = 777;
    EXPECT_EQ(kq_xmos_reply::flashreply(latin1(c.reply), c.step, c.sent, value), c.rc);
    EXPECT_EQ(value, c.value);
}

// Numbers are cut to 16 bits after parsing: 66048 is 65536 + 512 and so matches a sent 512, and -1
// reads as 65535. The step f2_lastbyte also accepts an f3 reply, ignores any text after it and
// reports 65535, whereas the plain f2 step refuses f3 as a wrong register.
INSTANTIATE_TEST_SUITE_P(Table, FlashReply, testing::Values(
    flashcase{"f0:;", flashstep::f0, 0, 0, 777},
    flashcase{"f0:123;", flashstep::f0, 0, 0, 777},
    flashcase{"f0", flashstep::f0, 0, 0, 777},
    flashcase{"f0:abc", flashstep::f0, 0, 0, 777},            // f0 reads no value
    flashcase{"f1:0;", flashstep::f0, 0, KQ_ERR_CPU2_REGISTER, 777},
    flashcase{"?:7;", flashstep::f0, 0, KQ_ERR_CPU2_FLASH_F0_CMD, 777},
    flashcase{"x0:;", flashstep::f0, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"", flashstep::f0, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{" f0:;", flashstep::f0, 0, KQ_ERR_GET_INVALID_FORMAT, 777},  // "f" must be first
    flashcase{"f:;", flashstep::f0, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f1:512;", flashstep::f1, 512, 0, 777},
    flashcase{"f1:513;", flashstep::f1, 512, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f1:abc;", flashstep::f1, 512, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f1:66048;", flashstep::f1, 512, 0, 777},       // low 16 bits are 512
    flashcase{"f1", flashstep::f1, 512, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f2:512;", flashstep::f1, 512, KQ_ERR_CPU2_REGISTER, 777},
    flashcase{"?:9;", flashstep::f1, 512, KQ_ERR_CPU2_FLASH_F1_PARAM, 777},
    flashcase{"f2:4660;", flashstep::f2, 0, 0, 4660},
    flashcase{"f2:4660", flashstep::f2, 0, 0, 4660},
    flashcase{"f2:-1;", flashstep::f2, 0, 0, 65535},
    flashcase{"f2:;", flashstep::f2, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f2:4294967295;", flashstep::f2, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f3", flashstep::f2, 0, KQ_ERR_CPU2_REGISTER, 777},
    flashcase{"?:11;", flashstep::f2, 0, KQ_ERR_CPU2_FLASH_F2_CMD, 777},
    flashcase{"f2:17;", flashstep::f2_lastbyte, 0, 0, 17},
    flashcase{"f3", flashstep::f2_lastbyte, 0, 0, 65535},
    flashcase{"f3:abc;", flashstep::f2_lastbyte, 0, 0, 65535},
    flashcase{"f4:1;", flashstep::f2_lastbyte, 0, KQ_ERR_CPU2_REGISTER, 777},
    flashcase{"?:12;", flashstep::f2_lastbyte, 0, KQ_ERR_CPU2_FLASH_WRITE, 777},
    flashcase{"?:2;", flashstep::f2_lastbyte, 0, KQ_ERR_CPU2_UNKNOWN_SET_CMD, 777},
    flashcase{"?:x;", flashstep::f2_lastbyte, 0, KQ_ERR_GET_INVALID_FORMAT, 777},
    flashcase{"f2:x;", flashstep::f2_lastbyte, 0, KQ_ERR_GET_INVALID_FORMAT, 777}));

// ---- serial channel: fetch time-out and reply text ----

struct timeoutcase {
    // The requested time-out, the clamped time-out used for the transfer and the one-byte code
    // derived from it.
    unsigned int timeout;
    unsigned int transfer;
    unsigned char code;
};

std::ostream& operator<<(std::ostream& os, const timeoutcase& c) { return os << "timeout " << c.timeout; }

class FetchTimeout : public testing::TestWithParam<timeoutcase> {};

TEST_P(FetchTimeout, ClampAndCode)
{
    const timeoutcase& c = GetParam();
    // Settling is a pure calculation on the requested number, so it can be tested with no device
    // attached.
    const kq_serial_io::fetchtimeout got = kq_serial_io::settletimeout(c.timeout);
    EXPECT_EQ(got.transfer, c.transfer);
    EXPECT_EQ(got.code, c.code);
}

// The request is clamped to 1000 through 25500, and the rows fit a code of the clamped time
// divided by 100, rounded down, minus 2. So 1099 gives 10 - 2 = 8 and 1100 gives 9, while the
// upper clamp gives 253, which still fits in an unsigned char.
INSTANTIATE_TEST_SUITE_P(Table, FetchTimeout, testing::Values(
    timeoutcase{0, 1000, 8}, timeoutcase{999, 1000, 8}, timeoutcase{1000, 1000, 8},
    timeoutcase{1099, 1099, 8}, timeoutcase{1100, 1100, 9}, timeoutcase{2000, 2000, 18},
    timeoutcase{25500, 25500, 253}, timeoutcase{25501, 25500, 253},
    timeoutcase{4294967295u, 25500, 253}));

TEST(ReplyText, UpToFirstZeroByteAsLatin1)
{
    // The initialiser sets the remaining 62 bytes to zero, so the text ends after "ab" although
    // the length passed is 64.
    const unsigned char full[64] = {'a', 'b'};
    unsigned char all[64];
    for (unsigned char& b : all)
        b = 'x';
    // With no zero byte in the buffer the length alone ends the text; a full buffer needs no
    // terminator.
    EXPECT_EQ(kq_serial_io::replytext(all, 64).size(), 64);
    EXPECT_EQ(kq_serial_io::replytext(full, 64), QStringLiteral("ab"));
    const unsigned char middle[] = {'g', '3', 0, ':', '1'};
    // What follows the zero byte is dropped, even though the length covers it.
    EXPECT_EQ(kq_serial_io::replytext(middle, 5), QStringLiteral("g3"));
    // A length of 0 gives an empty text although the buffer starts with 'g'.
    EXPECT_EQ(kq_serial_io::replytext(middle, 0), QString());
    const unsigned char high[] = {0xE9, 0xFF};
    const QString text = kq_serial_io::replytext(high, 2);
    // This must stop the test on failure, because the lines below index both characters.
    ASSERT_EQ(text.size(), 2);
    // Bytes above 127 keep their value as code points; decoding them as UTF-8 would not give these
    // two characters.
    EXPECT_EQ(text[0].unicode(), 0xE9);
    EXPECT_EQ(text[1].unicode(), 0xFF);
}

} // namespace
