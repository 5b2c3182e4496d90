// Every result code turned into its message.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace {

struct codecase {
    int code;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// codecase.
void PrintTo(const codecase& c, std::ostream* os)
{
    *os << c.code << " " << c.text;
}

class ResultTexts : public ::testing::TestWithParam<codecase> {
protected:
    static kq_libusb_io& io()
    {
        // GoogleTest builds a new fixture object for each case. The function-local static is made
        // on first use and then shared by all of them.
        static kq_libusb_io instance;
        return instance;
    }
};

TEST_P(ResultTexts, OwnCodeGivesItsName)
{
    EXPECT_STREQ(io().geterrorstring(GetParam().code), GetParam().text);
}

// The first and last code of each block stand here with their outer neighbours, such as -10000 and
// -10007 around -10001 to -10006, so a shifted limit shows up. Both 0 and -10150 give SUCCESS. The
// last entry is INT_MIN, written as a subtraction because 2147483648 does not fit an int.
const codecase owncodes[] = {
    {0, "SUCCESS"},
    {-10001, "KQ_ERR_NO_DEVICES_ATTACHED"},
    {-10002, "KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE"},
    {-10003, "KQ_ERR_SERIAL_NUM_NOT_FOUND"},
    {-10004, "KQ_ERR_USB_INVALID_HANDLE"},
    {-10005, "KQ_ERR_DEVICE_ACTIVE"},
    {-10006, "KQ_ERR_CONTROL_TRANSFER"},
    {-10051, "KQ_ERR_I2C_INVALID_SIZE"},
    {-10052, "KQ_ERR_I2C_TRANSFER"},
    {-10053, "KQ_ERR_SER_INVALID_SIZE"},
    {-10054, "KQ_ERR_SER_READ_ZERO_LENGTH"},
    {-10055, "KQ_ERR_LENGTH_FLASH_FILE"},
    {-10056, "KQ_ERR_OPEN_FLASH_FILE"},
    {-10057, "KQ_ERR_GET_INVALID_FORMAT"},
    {-10058, "KQ_ERR_CPU2_REGISTER"},
    {-10150, "SUCCESS"},
    {-10151, "KQ_ERR_CPU2_UNKNOWN_CMD"},
    {-10152, "KQ_ERR_CPU2_UNKNOWN_SET_CMD"},
    {-10153, "KQ_ERR_CPU2_UNKNOWN_GET_CMD"},
    {-10154, "KQ_ERR_CPU2_SET_CMD_PARAM"},
    {-10155, "KQ_ERR_CPU2_GET_CMD_PARAM"},
    {-10156, "KQ_ERR_CPU2_SET_CMD_VALUE"},
    {-10157, "KQ_ERR_CPU2_FLASH_F0_CMD"},
    {-10158, "KQ_ERR_CPU2_FLASH_F1_CMD"},
    {-10159, "KQ_ERR_CPU2_FLASH_F1_PARAM"},
    {-10160, "KQ_ERR_CPU2_FLASH_SIZE"},
    {-10161, "KQ_ERR_CPU2_FLASH_F2_CMD"},
    {-10162, "KQ_ERR_CPU2_FLASH_WRITE"},
    {-10201, "KQ_ERROR_SENSOR_TYPE"},
    {-10202, "KQ_ERROR_SENSOR_NOT_CONNECTED"},
    {-10203, "KQ_ERROR_SENSOR_EEP_INVALID"},
    {-10251, "KQ_ERR_POWER_SECURITY"},
    // The gaps between the blocks and everything beyond them.
    {-10000, "KQ_ERR_UNKNOWN"},
    {-10007, "KQ_ERR_UNKNOWN"},
    {-10050, "KQ_ERR_UNKNOWN"},
    {-10059, "KQ_ERR_UNKNOWN"},
    {-10149, "KQ_ERR_UNKNOWN"},
    {-10163, "KQ_ERR_UNKNOWN"},
    {-10200, "KQ_ERR_UNKNOWN"},
    {-10204, "KQ_ERR_UNKNOWN"},
    {-10250, "KQ_ERR_UNKNOWN"},
    {-10252, "KQ_ERR_UNKNOWN"},
    {-2147483647 - 1, "KQ_ERR_UNKNOWN"},
};
INSTANTIATE_TEST_SUITE_P(Table, ResultTexts, ::testing::ValuesIn(owncodes),
                         [](const ::testing::TestParamInfo<codecase>& info) {
                             const int code = info.param.code;
                             // Test names may not contain a minus sign, so -10001 becomes
                             // minus10001. Widening to long long comes before the negation because
                             // -INT_MIN overflows an int. Names must also be unique, so a code may
                             // stand in the table only once.
                             return (code < 0 ? "minus" : "") + std::to_string(code < 0 ? -static_cast<long long>(code) : code);
                         });

TEST(ResultTextRanges, PositiveCodesAreCLibraryErrors)
{
    kq_libusb_io io;
    // Comparing std::string copies checks the text and not the pointers, and strerror may reuse
    // its buffer on a later call.
    for (int code : {EINVAL, ENOMEM, EIO, 1, 200})
        EXPECT_EQ(std::string(io.geterrorstring(code)), std::string(strerror(code))) << code;
}

TEST(ResultTextRanges, LibusbRangeEndsAtMinus9999)
{
    kq_libusb_io io;
    // The whole range goes to libusb_strerror, even numbers such as -9999 that are no libusb error
    // code.
    for (int code : {-1, -4, -7, -9, -99, -9999})
        EXPECT_STREQ(io.geterrorstring(code), libusb_strerror(code)) << code;
    EXPECT_STREQ(io.geterrorstring(-10000), "KQ_ERR_UNKNOWN");
}

TEST(ResultTextRanges, HeaderConstantsMatchTheirNumbers)
{
    // The table above uses bare numbers, so these checks tie the header's names to them. With the
    // base at -10150, base - 12 is -10162.
    EXPECT_EQ(KQ_ERR_NO_DEVICES_ATTACHED, -10001);
    EXPECT_EQ(KQ_ERR_CONTROL_TRANSFER, -10006);
    EXPECT_EQ(KQ_ERR_CPU2_BASE - 12, KQ_ERR_CPU2_FLASH_WRITE);
    EXPECT_EQ(KQ_ERROR_SENSOR_EEP_INVALID, -10203);
    EXPECT_EQ(KQ_ERR_POWER_SECURITY, -10251);
}

} // namespace
