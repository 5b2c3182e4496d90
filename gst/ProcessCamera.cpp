/*
 * Puts the elements' camera calls behind one mutex and one owner pointer. open claims the camera,
 * sets the buffer sizes, lists and opens, then reads the sensor's facts; reopen repeats this with
 * another transfer length, and close ends the claim. The public methods take library_lock and the
 * _locked ones rely on it being held, because one thread must not lock a std::mutex twice.
 * Failures travel back as an Outcome with a code and a sentence for the user.
 */
#include "ProcessCamera.h"

#include "kelvane.h"

#include <algorithm>
#include <mutex>

namespace kelvane_gst {
namespace {

// Held for every ls_ call of the process's elements, and for the owner below.
std::mutex library_lock;
// Only compared, never dereferenced; the destructor's close clears it, so it does not outlive its
// object.
const ProcessCamera* owner = nullptr;
std::string owner_name;

// libusb's own access and busy codes, which kelvane.h passes on but does not name.
constexpr int kLibusbAccess = -3;
constexpr int kLibusbBusy = -6;

std::string code_text(int code)
{
    return std::string(ls_geterrorstring(code)) + " (" + std::to_string(code) + ")";
}

std::string listed_serials()
{
    const int count = ls_devicecount();
    if (count == 0)
        return "no camera is attached";
    std::string serials;
    for (int i = 0; i < count; ++i)
        serials += std::string(i ? ", " : "") + "\"" + ls_getserialnumber(i) + "\"";
    return "attached: " + serials;
}

// A failed open in the words a user needs.
std::string explain_open(int code, const std::string& serial)
{
    switch (code) {
    case KQ_ERR_NO_DEVICES_ATTACHED:
        return "No camera is attached, or none that you may open.";
    case KQ_ERR_SERIAL_NUM_NOT_FOUND:
        return "No attached camera has the serial number \"" + serial + "\" (" + listed_serials() + ").";
    case kLibusbBusy:
        return "The camera is in use by another program.";
    case kLibusbAccess:
        return "You may not open the camera's USB device: no udev rule gives you access to it.";
    default:
        return "The camera could not be opened: " + code_text(code) + ".";
    }
}

} // namespace

Outcome ProcessCamera::open(const OpenRequest& request)
{
    std::lock_guard<std::mutex> lock(library_lock);
    if (owner && owner != this) {
        return {KQ_ERR_DEVICE_ACTIVE,
                owner_name + " in this process has the camera already. The camera library drives one camera per "
                             "process: run each camera's pipeline in a process of its own."};
    }
    owner = this;
    owner_name = request.owner;
    request_ = request;
    Outcome opened = open_locked();
    // A failed open ends the claim at once, so another element can try.
    if (!opened.ok())
        owner = nullptr;
    return opened;
}

Outcome ProcessCamera::reopen(int packet_length)
{
    std::lock_guard<std::mutex> lock(library_lock);
    close_locked();
    request_.packet_length = packet_length;
    Outcome opened = open_locked();
    if (!opened.ok())
        owner = nullptr;
    return opened;
}

Outcome ProcessCamera::open_locked()
{
    // The sizes count only for the next open, and both opens search the list that ls_enumdevices
    // makes, so this order matters.
    ls_initialize(request_.fifo_size, request_.packet_length);
    ls_enumdevices();
    const int rc = request_.serial.empty() ? ls_opendevicebyindex(0) : ls_opendevicebyserial(request_.serial.c_str());
    if (rc != 0)
        return {rc, explain_open(rc, request_.serial)};
    open_ = true;
    peak_waiting_ = 0;
    return read_facts_locked();
}

// Succeeds even when the sensor cannot be read: the reason goes into limits_unknown, and
// set_integration_time refuses with it while the camera stays open.
Outcome ProcessCamera::read_facts_locked()
{
    facts_ = {};
    facts_.serial = ls_getserialnumber(ls_currentdeviceindex());
    unsigned short word2 = 0;
    int rc = ls_getsensortype(&facts_.sensor_type, &word2, kTimeoutMs);
    if (rc == 0)
        rc = ls_getminmaxtime(facts_.sensor_type, &facts_.shortest_us, &facts_.longest_us);
    if (rc != 0)
        facts_.limits_unknown = "the sensor's integration-time limits could not be read: " + code_text(rc);
    facts_.sensor_name = ls_getsensorname(facts_.sensor_type);
    if (ls_getinttime(&facts_.integration_us, kTimeoutMs) != 0)
        facts_.integration_us = 0;
    return {};
}

void ProcessCamera::close()
{
    std::lock_guard<std::mutex> lock(library_lock);
    close_locked();
    // An object that was refused also gets here from its destructor and must not end another's
    // claim.
    if (owner == this)
        owner = nullptr;
}

void ProcessCamera::close_locked()
{
    if (!open_)
        return;
    ls_closedevice();
    open_ = false;
}

CameraFacts ProcessCamera::facts()
{
    std::lock_guard<std::mutex> lock(library_lock);
    return facts_;
}

Outcome ProcessCamera::set_integration_time(unsigned int microseconds)
{
    std::lock_guard<std::mutex> lock(library_lock);
    if (!open_)
        return {KQ_ERR_USB_INVALID_HANDLE, "The camera is not open."};
    if (!facts_.limits_unknown.empty())
        return {KQ_ERROR_SENSOR_TYPE, "Integration time " + std::to_string(microseconds) + " µs not set: " +
                                          facts_.limits_unknown + "."};
    // Both limits are allowed values: with limits of 10 and 500, 10 and 500 pass, while 9 and 501
    // are refused before anything is sent.
    if (microseconds < facts_.shortest_us || microseconds > facts_.longest_us) {
        return {KQ_ERR_CPU2_SET_CMD_VALUE,
                "Integration time " + std::to_string(microseconds) + " µs is outside the limits of sensor " +
                    facts_.sensor_name + ": " + std::to_string(facts_.shortest_us) + " to " +
                    std::to_string(facts_.longest_us) + " µs."};
    }
    const int rc = ls_setinttime(microseconds, kTimeoutMs);
    if (rc != 0)
        return {rc, "The camera did not take the integration time " + std::to_string(microseconds) +
                        " µs: " + code_text(rc) + "."};
    facts_.integration_us = microseconds;
    return {};
}

// Holds the lock through the wait, so another element's camera call can be delayed by wait_ms. max
// must be above 0, as ls_getpipe answers a length of 0 with the number waiting and copies nothing.
int ProcessCamera::read(std::uint8_t* destination, int max, unsigned int wait_ms)
{
    std::lock_guard<std::mutex> lock(library_lock);
    const int waiting = ls_waitforpipe(wait_ms);
    if (waiting <= 0)
        return 0;
    peak_waiting_ = std::max(peak_waiting_, waiting);
    // With 5000 bytes waiting and max 4096, this copies 4096 and leaves 904 for the next read.
    return std::max(ls_getpipe(destination, std::min(waiting, max)), 0);
}

int ProcessCamera::waiting()
{
    std::lock_guard<std::mutex> lock(library_lock);
    return std::max(ls_getpipe(nullptr, 0), 0);
}

int ProcessCamera::peak_waiting()
{
    std::lock_guard<std::mutex> lock(library_lock);
    return peak_waiting_;
}

// Only whether the command gets through counts; the status byte is not looked at.
Outcome ProcessCamera::probe()
{
    std::lock_guard<std::mutex> lock(library_lock);
    unsigned char status = 0;
    const int rc = ls_ep6stat(&status, kTimeoutMs);
    if (rc != 0)
        return {rc, code_text(rc)};
    return {};
}

} // namespace kelvane_gst
