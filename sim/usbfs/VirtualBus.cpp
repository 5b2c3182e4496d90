/*
 * Runs one umockdev testbed and keeps the cameras plugged into it. add_camera() attaches a
 * device's ioctl handler, adds its record and hooks up an unplug listener. Removal then takes one
 * of two paths: unplug() removes the device on the caller's thread, while the listener queues it
 * for the janitor thread. Both end in remove_locked() under the one mutex. Devices stay allocated
 * until the destructor, so queued pointers and returned camera references outlive an unplug. The
 * static functions prepare the process itself and need no bus.
 */
#include "VirtualBus.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/capability.h>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <umockdev.h>
#include <unistd.h>

#include "UsbfsDevice.h"

namespace kvsim {

namespace {
constexpr int kBusNumber = 1;
constexpr const char* kPreload = "libumockdev-preload.so.0";
const int kFileAccessCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
}  // namespace

struct VirtualBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    mutable std::mutex mutex;  // guards devices and the testbed
    std::vector<std::unique_ptr<UsbfsDevice>> devices;  // removed ones stay until the bus ends
    int next_devnum = 2;       // 1 is the root hub's number on a real bus
    int next_port = 1;

    // Unplugs that a camera fault causes happen on umockdev's worker thread,
    // which must not touch the testbed; this thread does the removal.
    std::thread janitor;
    std::condition_variable wake;
    // Non-owning pointers into devices, guarded by mutex as stopping is. They stay valid because
    // devices is not cleared until the janitor has been joined.
    std::deque<UsbfsDevice*> pending;
    bool stopping = false;

    // The caller holds mutex. The removed flag makes a second call harmless, since a device can
    // arrive both through pending and through unplug(). The uevent goes first because the testbed
    // must still know the syspath when it is sent.
    void remove_locked(UsbfsDevice& dev) {
        if (dev.removed) return;
        dev.removed = true;
        umockdev_testbed_uevent(testbed, dev.syspath().c_str(), "remove");
        umockdev_testbed_remove_device(testbed, dev.syspath().c_str());
    }

    void janitor_loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !pending.empty(); });
            while (!pending.empty()) {
                UsbfsDevice* dev = pending.front();
                pending.pop_front();
                remove_locked(*dev);
            }
            // Tested after the queue is drained, so removals queued before the stop are still
            // carried out.
            if (stopping) return;
        }
    }

    // Matches by address and also finds removed devices, so device_node() still answers after an
    // unplug.
    UsbfsDevice* find_locked(const VirtualCamera& cam) const {
        for (auto& d : devices)
            if (&d->camera() == &cam) return d.get();
        return nullptr;
    }
};

VirtualBus::VirtualBus() : impl_(std::make_unique<Impl>()) {
    // Timer slack belongs to a thread and is inherited by threads it starts later, so this comes
    // before the janitor is created.
    prctl(PR_SET_TIMERSLACK, 1UL);  // umockdev's preload sleeps per ioctl; keep it short
    impl_->testbed = umockdev_testbed_new();
    impl_->janitor = std::thread([this] { impl_->janitor_loop(); });
}

VirtualBus::~VirtualBus() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // Joined without holding mutex, because the janitor needs it to leave its wait.
    impl_->janitor.join();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& d : impl_->devices) {
        // The listener captures this bus, so it is cleared before the bus goes away.
        d->camera().set_unplug_listener(nullptr);
        impl_->remove_locked(*d);
        d->detach(impl_->testbed);
    }
    g_object_unref(impl_->testbed);
    impl_->devices.clear();
}

VirtualCamera& VirtualBus::add_camera(const CameraConfig& cfg) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The first camera gets device 2 on port 1, the next device 3 on port 2. Numbers are not
    // reused after an unplug.
    auto dev = std::make_unique<UsbfsDevice>(std::make_unique<VirtualCamera>(cfg), kBusNumber,
                                             impl_->next_devnum++, impl_->next_port++);
    dev->attach(impl_->testbed);
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, dev->record().c_str(), &err)) {
        std::fprintf(stderr, "kvsim: cannot add camera: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        std::abort();
    }
    if (cfg.locked) {
        // The node path is relative to the testbed root. root_dir() takes no lock, which matters
        // here because mutex is already held and is not recursive.
        const std::string path = root_dir() + dev->node();
        chmod(path.c_str(), 0);
    }
    UsbfsDevice* raw = dev.get();
    impl_->devices.push_back(std::move(dev));
    raw->camera().set_unplug_listener([this, raw] {
        {
            std::lock_guard<std::mutex> l(impl_->mutex);
            impl_->pending.push_back(raw);
        }
        impl_->wake.notify_all();
    });
    return raw->camera();
}

void VirtualBus::unplug(VirtualCamera& camera) {
    // Called before locking: the listener takes the same mutex, so a camera that calls it from
    // here would deadlock if the lock were already held.
    camera.unplug();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (UsbfsDevice* dev = impl_->find_locked(camera)) impl_->remove_locked(*dev);
}

void VirtualBus::remove_all() {
    // cameras() returns a snapshot and has released the lock by the time unplug() needs it.
    for (VirtualCamera* cam : cameras()) unplug(*cam);
}

std::vector<VirtualCamera*> VirtualBus::cameras() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<VirtualCamera*> out;
    for (auto& d : impl_->devices)
        if (!d->removed) out.push_back(&d->camera());
    return out;
}

std::string VirtualBus::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

std::string VirtualBus::device_node(const VirtualCamera& camera) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    UsbfsDevice* dev = impl_->find_locked(camera);
    return dev ? dev->node() : std::string();
}

bool VirtualBus::preloaded() {
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

void VirtualBus::ensure_preloaded(char** argv) {
    if (preloaded()) return;
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = old && *old ? std::string(old) + ":" + kPreload : kPreload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // An ASan build is preloaded before the umockdev library only if the caller did so.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_opts = asan && *asan ? std::string(asan) + ":verify_asan_link_order=0"
                                          : "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan_opts.c_str(), 1);
    // umockdev's socket paths live under TMPDIR and must stay short.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && std::strlen(tmp) > 40) setenv("TMPDIR", "/tmp", 1);
    // The variables set above pass to the new image through the environment, where preloaded()
    // finds the library name and ends the cycle. execv returns only on failure.
    execv("/proc/self/exe", argv);
    std::perror("kvsim: re-exec under the umockdev preload failed");
    std::exit(127);
}

void VirtualBus::drop_file_access_override() {
    if (geteuid() != 0) return;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return;
    // Version 3 splits the sets into two 32-bit words. CAP_FOWNER is 3, so it clears bit 3 of word
    // 0. The permitted set is left as it was, and the change applies to the calling thread.
    for (int cap : kFileAccessCaps) data[cap / 32].effective &= ~(1u << (cap % 32));
    syscall(SYS_capset, &hdr, data);
}

void VirtualBus::drop_file_access_override_for_exec() {
    if (geteuid() != 0) return;
    // For root, execve rebuilds the capability sets from the bounding set, so clearing the
    // effective bits alone would not last. A drop from the bounding set cannot be undone.
    for (int cap : kFileAccessCaps) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    drop_file_access_override();
}

}  // namespace kvsim
