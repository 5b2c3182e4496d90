// Line data stream: the byte ring buffer.
#include "stream/kq_fifo.h"

#include "stream/kq_tsan.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <climits>
#include <cstring>

int kq_fifo::sizefor(int requested)
{
    if (requested < minimum_size) return minimum_size;
    return std::min(requested, maximum_size);
}

kq_fifo::kq_fifo(int requested)
    : size(sizefor(requested)),
      storagelength(size + 1)
{
    data = new unsigned char[storagelength];
}

kq_fifo::~kq_fifo()
{
    delete[] data;
}

int kq_fifo::getFIPOS()
{
    QMutexLocker lock(&fiposmutex);
    return fipos;
}

void kq_fifo::setFIPOS(int position)
{
    QMutexLocker lock(&fiposmutex);
    fipos = position;
}

int kq_fifo::getFOPOS()
{
    QMutexLocker lock(&foposmutex);
    return fopos;
}

void kq_fifo::setFOPOS(int position)
{
    QMutexLocker lock(&foposmutex);
    fopos = position;
}

// Input position first, then output position, one after the other.
int kq_fifo::snapshotcount()
{
    const int in = getFIPOS();
    const int out = getFOPOS();
    return countof(in, out);
}

int kq_fifo::getcount()
{
    return snapshotcount();
}

int kq_fifo::getcapacity()
{
    return size - snapshotcount();
}

int kq_fifo::writebyte(unsigned char byte)
{
    const int in = getFIPOS();
    const int out = getFOPOS();
    if (in == out) return 0;
    data[in] = byte;
    setFIPOS(advance(in));
    return 1;
}

int kq_fifo::readbyte(unsigned char& byte)
{
    const int in = getFIPOS();
    const int out = getFOPOS();
    const int next = advance(out);
    if (next == in) return 0;
    byte = data[next];
    setFOPOS(next);
    return 1;
}

int kq_fifo::writebuf(void* source, unsigned int length)
{
    int in = getFIPOS();
    const int out = getFOPOS();
    const int space = size - countof(in, out);
    if (space == 0) return 0;

    const int n = length < static_cast<unsigned int>(space) ? static_cast<int>(length) : space;
    const unsigned char* from = static_cast<const unsigned char*>(source);
    const int first = std::min(n, storagelength - in);
    if (first != 0) {
        std::memcpy(data + in, from, static_cast<size_t>(first));
        in = in + first == storagelength ? 0 : in + first;
    }
    if (n > first) {
        std::memcpy(data + in, from + first, static_cast<size_t>(n - first));
        in = in + (n - first) == storagelength ? 0 : in + (n - first);
    }
    setFIPOS(in);

    waitmutex.lock();
    datacondition.wakeAll();
    waitmutex.unlock();
    return n;
}

int kq_fifo::readbuf(void* destination, unsigned int length)
{
    const int in = getFIPOS();
    const int out = getFOPOS();
    const int count = countof(in, out);
    if (count == 0) return 0;

    const int n = length < static_cast<unsigned int>(count) ? static_cast<int>(length) : count;
    if (n == 0) return 0;

    unsigned char* to = static_cast<unsigned char*>(destination);
    const int start = advance(out);
    const int first = storagelength - start;
    int last;
    if (first >= n) {
        std::memcpy(to, data + start, static_cast<size_t>(n));
        last = start + n - 1;
    } else {
        std::memcpy(to, data + start, static_cast<size_t>(first));
        std::memcpy(to + first, data, static_cast<size_t>(n - first));
        last = n - first - 1;
    }
    setFOPOS(last);
    return n;
}

void kq_fifo::waituntil(const QDeadlineTimer& deadline)
{
    // The wait releases and retakes waitmutex inside Qt Core, where a ThreadSanitizer build
    // of the library cannot see it; say so around the wait (no code in other builds).
    kq_tsan::mutex_unlocked_inside_qt(&waitmutex);
    datacondition.wait(&waitmutex, deadline);
    kq_tsan::mutex_locked_inside_qt(&waitmutex);
}

int kq_fifo::waitforcondition(unsigned int timeout)
{
    QMutexLocker lock(&waitmutex);
    const int count = snapshotcount();
    if (count != 0) return count;

    // Without a writer nothing can end a wait without limit.
    const bool unlimited = timeout == UINT_MAX;
    if (unlimited && inputended) return 0;

    // QWaitCondition takes its time-out as a deadline; the largest unsigned int means no
    // limit (on 64-bit Linux it is not ULONG_MAX, the framework's own "forever").
    const QDeadlineTimer deadline = unlimited
        ? QDeadlineTimer(QDeadlineTimer::Forever)
        : QDeadlineTimer(static_cast<qint64>(timeout), Qt::PreciseTimer);
    // A wait condition may also wake with nothing written (a spurious wake-up): the wait goes
    // on until bytes are stored or its time-out has passed. The writer's end wakes every
    // waiter, but only a wait without limit ends with it: a wait with a time-out goes on to
    // its time-out, as one that began after the end does (a reader that polls after an
    // unplug does not spin).
    do
        waituntil(deadline);
    while (snapshotcount() == 0 && !deadline.hasExpired() && !(unlimited && inputended));
    return snapshotcount();
}

void kq_fifo::endinput()
{
    QMutexLocker lock(&waitmutex);
    inputended = true;
    datacondition.wakeAll();
}
