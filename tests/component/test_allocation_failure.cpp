// Enumeration when memory runs out: the list stays consistent and nothing is thrown.
//
// This file replaces the global operator new of its own test program (no other test runs
// under it) with one that can be told to fail the n-th allocation made on the calling
// thread (the virtual camera answers on umockdev's own thread and is never affected).
// Unarmed, it is plain malloc.
#include "address_space_limit.h"
#include "bus_fixture.h"
#include "usb/kq_libusb_io.h"

#include <cstdlib>
#include <new>
#include <string>

#if !KELVANE_TEST_SANITIZED

namespace {
thread_local long allocations_until_failure = 0;  // 0: unarmed

// Arms the failure of the n-th allocation from now on this thread; disarms on scope exit.
struct failing_allocation {
    explicit failing_allocation(long n) { allocations_until_failure = n; }
    ~failing_allocation() { allocations_until_failure = 0; }
    failing_allocation(const failing_allocation&) = delete;
    failing_allocation& operator=(const failing_allocation&) = delete;
    bool fired() const { return allocations_until_failure < 0; }
};
} // namespace

void* operator new(std::size_t size)
{
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
        allocations_until_failure = -1;  // fired; later allocations succeed
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using EnumerationOutOfMemory = BusTest;

// Fails each allocation of an enumeration of two cameras in turn: whichever fails, no
// exception leaves enumdevices, the count it returns is the list's count, and every
// listed camera answers its getters.
TEST_F(EnumerationOutOfMemory, ListStaysConsistentWhateverAllocationFails)
{
    kvsim::CameraConfig first;
    first.serial = "KV-A";
    add_camera(first);
    kvsim::CameraConfig second;
    second.serial = "KV-B";
    add_camera(second);

    kq_libusb_io io;
    bool fired = true;
    for (long n = 1; fired && n < 100; ++n) {
        int count = -1;
        {
            failing_allocation failure(n);
            EXPECT_NO_THROW(count = io.enumdevices()) << "allocation " << n;
            fired = failure.fired();
        }
        EXPECT_EQ(count, io.getdevicecount()) << "allocation " << n;
        EXPECT_LE(count, 2) << "allocation " << n;
        for (int i = 0; i < count; ++i) {
            const std::string serial = io.getserialnumber(i);
            EXPECT_TRUE(serial.empty() || serial == "KV-A" || serial == "KV-B") << serial;
            EXPECT_EQ(io.opendevicebyindex(i), 0) << "allocation " << n << ", camera " << i;
        }
        EXPECT_EQ(io.closedevice(), 0);
    }
    EXPECT_FALSE(fired) << "enumeration never completed without a failed allocation";
    // With memory back, the next enumeration lists both cameras again.
    EXPECT_EQ(io.enumdevices(), 2);
}

} // namespace

#endif // !KELVANE_TEST_SANITIZED
