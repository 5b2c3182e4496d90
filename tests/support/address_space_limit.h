// Lowers the process's address-space limit for the life of the object, so that a large
// allocation fails for real, and restores it afterwards. Not usable under the sanitizers,
// whose allocators reserve address space of their own and abort instead of failing.
#pragma once

#include <sys/resource.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_TEST_SANITIZED 1
#else
#define KELVANE_TEST_SANITIZED 0
#endif

class address_space_limit {
public:
    // Leaves `headroom` bytes above what the process maps now.
    explicit address_space_limit(rlim_t headroom)
    {
        ok = getrlimit(RLIMIT_AS, &saved) == 0;
        if (!ok) return;
        rlimit lowered = saved;
        lowered.rlim_cur = mapped() + headroom;
        ok = lowered.rlim_cur < saved.rlim_max && setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~address_space_limit()
    {
        if (ok) setrlimit(RLIMIT_AS, &saved);
    }
    address_space_limit(const address_space_limit&) = delete;
    address_space_limit& operator=(const address_space_limit&) = delete;

    bool active() const { return ok; }

private:
    static rlim_t mapped()
    {
        std::ifstream statm("/proc/self/statm");
        unsigned long long pages = 0;
        statm >> pages;
        return static_cast<rlim_t>(pages) * 4096u;
    }

    rlimit saved{};
    bool ok = false;
};
