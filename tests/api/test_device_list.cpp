// Listing cameras, the list getters, and opening by index, through the real libusb.
#include "api_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Exercises the camera list through virtual cameras: a test plugs in cameras with chosen
// descriptors, enumerates, then checks the getters, the open calls and the current index. Getters
// and open calls work on the list that the last ls_enumdevices built, so enumeration has to come
// first and again after cameras come or go. An index of -1 means that no camera is open. Cameras
// are built from the default configuration with only the serial replaced, which lets tests tell
// them apart whatever order they are listed in.
kvsim::CameraConfig camera(const std::string& serial)
{
    kvsim::CameraConfig cfg;
    cfg.serial = serial;
    return cfg;
}

// libusb decides the order of the list; tests find a camera by its serial number.
int index_of(const char* serial)
{
    // Searches the list of the last enumeration, so ls_enumdevices must have run before. A result
    // of -1 is not a usable index; callers rule it out with ASSERT_GE first.
    for (int i = 0; i < ls_devicecount(); ++i)
        if (std::string(ls_getserialnumber(i)) == serial)
            return i;
    return -1;
}

using DeviceList = CameraTest;

TEST_F(DeviceList, NoCameraGivesAnEmptyList)
{
    // The literal pins the version itself, the next line the formula: 259 is 1 * 256 + 3.
    EXPECT_EQ(ls_libversion(), 259);
    EXPECT_EQ(ls_libversion(), KELVANE_VERSION_MAJOR * 256 + KELVANE_VERSION_MINOR);
    EXPECT_EQ(ls_enumdevices(), 0);
    EXPECT_EQ(ls_devicecount(), 0);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    // With an empty list even index 0 is outside it. The getters then give an empty text, not a
    // null pointer.
    for (int index : {-1, 0, 1, 255}) {
        EXPECT_STREQ(ls_getvendorname(index), "") << index;
        EXPECT_STREQ(ls_getproductname(index), "") << index;
        EXPECT_STREQ(ls_getserialnumber(index), "") << index;
        EXPECT_EQ(ls_getmcu1version(index), 0) << index;
    }
    // An empty list has its own code; an index outside a list that has cameras gives
    // KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE instead.
    EXPECT_EQ(ls_opendevicebyindex(0), KQ_ERR_NO_DEVICES_ATTACHED);
    EXPECT_EQ(ls_opendevicebyserial("KV000001"), KQ_ERR_NO_DEVICES_ATTACHED);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
}

TEST_F(DeviceList, ListsEveryCameraWithItsDescriptors)
{
    kvsim::CameraConfig first = camera("KV-A");
    // Only the first camera gets its own descriptors. The second keeps the defaults, so values
    // mixed up between the two entries would show.
    first.bcd_device = 0x0107;
    first.manufacturer = "Maker One";
    first.product = "Line Camera One";
    add_camera(first);
    add_camera(camera("KV-B"));

    ASSERT_EQ(ls_enumdevices(), 2);
    EXPECT_EQ(ls_devicecount(), 2);
    const int a = index_of("KV-A");
    const int b = index_of("KV-B");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_STREQ(ls_getvendorname(a), "Maker One");
    EXPECT_STREQ(ls_getproductname(a), "Line Camera One");
    EXPECT_EQ(ls_getmcu1version(a), 0x0107);
    EXPECT_EQ(ls_getmcu1version(b), kvsim::CameraConfig{}.bcd_device);
    EXPECT_STREQ(ls_getproductname(b), kvsim::CameraConfig{}.product.c_str());
    EXPECT_EQ(ls_currentdeviceindex(), -1);
}

TEST_F(DeviceList, IndexOutsideTheListGivesEmptyValuesAndIsNotOpened)
{
    add_camera(camera("KV-A"));
    add_camera(camera("KV-B"));
    ASSERT_EQ(ls_enumdevices(), 2);
    // 2 is the first index past a list of two; -1, the value for no open camera, must not pass as
    // an index either.
    for (int index : {2, -1}) {
        EXPECT_STREQ(ls_getserialnumber(index), "") << index;
        EXPECT_STREQ(ls_getvendorname(index), "") << index;
        EXPECT_STREQ(ls_getproductname(index), "") << index;
        EXPECT_EQ(ls_getmcu1version(index), 0) << index;
        EXPECT_EQ(ls_opendevicebyindex(index), KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE) << index;
        EXPECT_EQ(ls_currentdeviceindex(), -1);
    }
}

TEST_F(DeviceList, OnlyCamerasWithTheConfiguredIdsAreListed)
{
    kvsim::CameraConfig other_vendor = camera("OTHER-VENDOR");
    // Each foreign camera differs in one id only, by one, so a camera is listed only if vendor and
    // product both match.
    other_vendor.vendor_id = static_cast<uint16_t>(KELVANE_USB_VENDOR_ID + 1);
    kvsim::CameraConfig other_product = camera("OTHER-PRODUCT");
    other_product.product_id = static_cast<uint16_t>(KELVANE_USB_PRODUCT_ID + 1);
    add_camera(other_vendor);
    add_camera(camera("KV-OURS"));
    add_camera(other_product);

    ASSERT_EQ(ls_enumdevices(), 1);
    EXPECT_STREQ(ls_getserialnumber(0), "KV-OURS");
}

TEST_F(DeviceList, CameraWithoutSerialIsListedWithEmptySerial)
{
    kvsim::CameraConfig cfg;
    // A missing serial number leaves only that text empty; the camera keeps its place and its
    // other texts.
    cfg.has_serial = false;
    add_camera(cfg);
    ASSERT_EQ(ls_enumdevices(), 1);
    EXPECT_STREQ(ls_getserialnumber(0), "");
    EXPECT_STREQ(ls_getvendorname(0), cfg.manufacturer.c_str());
}

TEST_F(DeviceList, CameraThatCannotBeOpenedIsNotListed)
{
    kvsim::CameraConfig locked = camera("KV-LOCKED");
    locked.locked = true;
    add_camera(locked);
    add_camera(camera("KV-FREE"));
    // The locked camera takes no place in the list, so the free one has index 0.
    ASSERT_EQ(ls_enumdevices(), 1);
    EXPECT_STREQ(ls_getserialnumber(0), "KV-FREE");
}

TEST_F(DeviceList, OpenByIndexOpensThatCamera)
{
    add_camera(camera("KV-A"));
    add_camera(camera("KV-B"));
    ASSERT_EQ(ls_enumdevices(), 2);
    EXPECT_EQ(ls_opendevicebyindex(1), 0);
    EXPECT_EQ(ls_currentdeviceindex(), 1);
    // Shows that the camera really is open: without one this call gives KQ_ERR_USB_INVALID_HANDLE.
    EXPECT_EQ(ls_resetfifo(1000), 0);
    // Opening another closes the first.
    EXPECT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(ls_currentdeviceindex(), 0);
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    // Closing when nothing is open counts as success.
    EXPECT_EQ(ls_closedevice(), 0);
}

TEST_F(DeviceList, EnumerationClosesTheOpenCamera)
{
    add_camera(camera("KV-A"));
    ASSERT_EQ(ls_enumdevices(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    ASSERT_EQ(ls_currentdeviceindex(), 0);

    // The camera is found again, but its handle is gone: the caller has to open it anew.
    EXPECT_EQ(ls_enumdevices(), 1);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    EXPECT_EQ(ls_resetfifo(1000), KQ_ERR_USB_INVALID_HANDLE);
}

TEST_F(DeviceList, EnumerationSeesCamerasComeAndGo)
{
    kvsim::VirtualCamera& a = add_camera(camera("KV-A"));
    ASSERT_EQ(ls_enumdevices(), 1);
    add_camera(camera("KV-B"));
    ASSERT_EQ(ls_enumdevices(), 2);
    // The list closes up after an unplug, so KV-B is at index 0 wherever it stood before.
    bus().unplug(a);
    ASSERT_EQ(ls_enumdevices(), 1);
    EXPECT_STREQ(ls_getserialnumber(0), "KV-B");
}

TEST_F(DeviceList, TextStaysValidUntilTheNextEnumeration)
{
    add_camera(camera("KV-A"));
    add_camera(camera("KV-B"));
    ASSERT_EQ(ls_enumdevices(), 2);
    // A copy of the text, to compare with what the kept pointer shows later.
    const std::string first = ls_getserialnumber(0);
    const char* serial = ls_getserialnumber(0);
    const char* vendor = ls_getvendorname(1);
    // These calls and the open would overwrite the kept texts if the getters shared one buffer.
    ls_getserialnumber(1);
    ls_getproductname(0);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(serial, first);
    EXPECT_STREQ(vendor, kvsim::CameraConfig{}.manufacturer.c_str());
}

TEST_F(DeviceList, OpeningAnUnpluggedCameraPassesLibusbsCodeOn)
{
    kvsim::VirtualCamera& a = add_camera(camera("KV-A"));
    ASSERT_EQ(ls_enumdevices(), 1);
    // Unplugged after the enumeration, the camera is still listed, so the open gets past the index
    // check and fails in libusb.
    bus().unplug(a);
    const int rc = ls_opendevicebyindex(0);
    EXPECT_LT(rc, 0);
    EXPECT_GE(rc, -9999) << ls_geterrorstring(rc);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
}

// The library, loaded after the bus, sees cameras plugged in between enumerations.
TEST_F(CameraTest, LibraryEnumeratesVirtualCameras) {
    // Enumerating the empty bus first makes both cameras arrive after the library has already
    // looked once.
    EXPECT_EQ(ls_enumdevices(), 0);
    kvsim::CameraConfig a, b;
    a.serial = "LIB-A";
    b.serial = "LIB-B";
    add_camera(a);
    add_camera(b);
    ASSERT_EQ(ls_enumdevices(), 2);
    std::vector<std::string> serials = {ls_getserialnumber(0), ls_getserialnumber(1)};
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"LIB-A", "LIB-B"}));
    bus().remove_all();
    EXPECT_EQ(ls_enumdevices(), 0);
}

} // namespace
