// Line data stream: the byte ring buffer between the pipe reader thread (its only writer) and
// the application's thread (its only reader).
//
// The waiting bytes run from the byte after fopos up to, not including, fipos. One byte of
// the storage always stays empty, so that a full buffer (fipos == fopos) and an empty one
// (fopos + 1 == fipos) differ: the buffer holds at most `size` bytes in `size` + 1 of storage.
//
// Each position has its own mutex, held only for one load or store; the bytes are copied
// with no lock held. datacondition is woken after every block write. Lock order: waitmutex,
// then fiposmutex, then foposmutex (the last two never held together).
#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include "kelvane_limits.h"

class kq_fifo {
public:
    // The smallest size a buffer gets.
    static constexpr int minimum_size = KELVANE_MIN_FIFO_SIZE;
    // The largest size whose storage (size + 1 bytes) a length of type int still counts.
    static constexpr int maximum_size = 2147483647 - 1;

    // The usable size that a buffer constructed with `requested` gets: at least
    // minimum_size, at most maximum_size.
    static int sizefor(int requested);

    // Allocates the storage; throws std::bad_alloc when it cannot.
    explicit kq_fifo(int requested);
    ~kq_fifo();
    kq_fifo(const kq_fifo&) = delete;
    kq_fifo& operator=(const kq_fifo&) = delete;

    int getFIPOS();
    void setFIPOS(int position);
    int getFOPOS();
    void setFOPOS(int position);

    int getcount();
    int getcapacity();

    int writebyte(unsigned char byte);
    int readbyte(unsigned char& byte);
    int writebuf(void* source, unsigned int length);
    int readbuf(void* destination, unsigned int length);

    // Returns the byte count at once when bytes are waiting; otherwise waits for the next
    // block write or `timeout` milliseconds (4,294,967,295: no limit), once, and returns the
    // byte count then (0 after a time-out with nothing stored). Once the writer has ended
    // (endinput), a wait without limit returns at once; a wait with a time-out still waits
    // for its time-out.
    int waitforcondition(unsigned int timeout);

    // The writer's last call: no block follows. Wakes a reader that waits without limit.
    void endinput();

    int getsize() const { return size; }
    int getstoragelength() const { return storagelength; }

private:
    int advance(int position) const { return position + 1 == storagelength ? 0 : position + 1; }
    int countof(int in, int out) const { return in > out ? in - out - 1 : in - out + size; }
    int snapshotcount();
    // One wait on datacondition until `deadline`; waitmutex is held.
    void waituntil(const QDeadlineTimer& deadline);

    unsigned char* data = nullptr;
    int size;
    int fipos = 1;
    int fopos = 0;
    int storagelength;
    QMutex fiposmutex;
    QMutex foposmutex;
    QMutex waitmutex;
    QWaitCondition datacondition;
    bool inputended = false;  // guarded by waitmutex
};
