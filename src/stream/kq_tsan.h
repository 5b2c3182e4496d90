// Line data stream: what a ThreadSanitizer build of the library is told about the
// synchronisation that happens inside Qt Core, which is not instrumented and so is out of
// the sanitizer's sight. Each function is named for what it tells; in other builds each is
// empty and compiles to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KQ_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ_TSAN_BUILD 1
#endif
#endif

#ifdef KQ_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#endif

namespace kq_tsan {

#ifdef KQ_TSAN_BUILD

// The calling thread has unlocked the mutex (QWaitCondition::wait let go of it).
inline void mutex_unlocked_inside_qt(void* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

// The calling thread holds the mutex again (QWaitCondition::wait retook it).
inline void mutex_locked_inside_qt(void* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

// Everything the calling thread has done comes before thread_joined(thread): the thread's
// run() ends here.
inline void thread_finishing(void* thread) { __tsan_release(thread); }

// QThread::wait() has returned: everything before thread_finishing(thread) came before.
inline void thread_joined(void* thread) { __tsan_acquire(thread); }

#else

inline void mutex_unlocked_inside_qt(void*) {}
inline void mutex_locked_inside_qt(void*) {}
inline void thread_finishing(void*) {}
inline void thread_joined(void*) {}

#endif

} // namespace kq_tsan
