// The ring buffer: sizes, full and empty, block copies across the end of the storage,
// the wait for data, and one writer with one reader on two threads.
#include "stream/kq_fifo.h"

#include "../support/address_space_limit.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Byte number i of a test stream: no short period, so that a block placed at a wrong
// offset cannot match by chance.
unsigned char streambyte(uint64_t i)
{
    // The multiplication wraps modulo 2^64, which unsigned arithmetic allows. The result depends
    // on i alone, so a writer and a reader can each work out the same byte without sharing a
    // buffer.
    uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<unsigned char>(x >> 24);
}

std::vector<unsigned char> streambytes(uint64_t from, size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = streambyte(from + k);
    return v;
}

// Moves both positions forward by `n` bytes without checking the bytes.
void advanceby(kq_fifo& fifo, int n)
{
    // The fifo must have room for n bytes and be empty beforehand, or the read would take older
    // bytes. On a new buffer this leaves FOPOS at n and FIPOS at n + 1, wrapped at the storage
    // length. The function returns void because ASSERT_EQ needs a plain return.
    std::vector<unsigned char> scratch(static_cast<size_t>(n));
    ASSERT_EQ(fifo.writebuf(scratch.data(), static_cast<unsigned int>(n)), n);
    ASSERT_EQ(fifo.readbuf(scratch.data(), static_cast<unsigned int>(n)), n);
}

} // namespace

struct sizecase { int requested; int size; };
void PrintTo(const sizecase& c, std::ostream* os) { *os << c.requested; }

class FifoSize : public ::testing::TestWithParam<sizecase> {};

TEST_P(FifoSize, ConstructionSetsSizeAndStorage)
{
    const sizecase c = GetParam();
    EXPECT_EQ(kq_fifo::sizefor(c.requested), c.size);
    // Only the two cases near INT_MAX stop here, after sizefor has been checked without building a
    // buffer.
    if (c.size > 16 * 1048576) return;  // the largest sizes are checked without storage below
    kq_fifo fifo(c.requested);
    EXPECT_EQ(fifo.getsize(), c.size);
    // The spare byte tells empty from full. Empty has FIPOS one ahead of FOPOS, as in a new buffer
    // with 1 and 0, while full has the two equal.
    EXPECT_EQ(fifo.getstoragelength(), c.size + 1);
    EXPECT_EQ(fifo.getFIPOS(), 1);
    EXPECT_EQ(fifo.getFOPOS(), 0);
}

// Requests below 1048576, negative ones included, are raised to it. Larger ones are kept as they
// are, without rounding, and only INT_MAX loses one.
INSTANTIATE_TEST_SUITE_P(Sizes, FifoSize, ::testing::Values(
    sizecase{0, 1048576}, sizecase{-5, 1048576}, sizecase{INT_MIN, 1048576},
    sizecase{1000000, 1048576}, sizecase{1048575, 1048576}, sizecase{1048576, 1048576},
    sizecase{4194304, 4194304}, sizecase{INT_MAX - 1, INT_MAX - 1}, sizecase{INT_MAX, INT_MAX - 1}));

// size + 1 must fit an int: INT_MAX is capped to INT_MAX - 1, whose storage is INT_MAX bytes.
TEST(Fifo, LargestSizeIsCappedSoTheStorageLengthFitsAnInt)
{
    // The constructor throws when the storage cannot be had, so a machine short of memory skips
    // the test instead of failing it.
    try {
        kq_fifo fifo(INT_MAX);
        EXPECT_EQ(fifo.getsize(), INT_MAX - 1);
        EXPECT_EQ(fifo.getstoragelength(), INT_MAX);
        EXPECT_EQ(fifo.getcount(), 0);
        EXPECT_EQ(fifo.getcapacity(), INT_MAX - 1);
        unsigned char b = 7;
        EXPECT_EQ(fifo.writebyte(b), 1);
        EXPECT_EQ(fifo.getcount(), 1);
        EXPECT_EQ(fifo.readbyte(b), 1);
        EXPECT_EQ(b, 7);
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "2 GiB of address space not available here";
    }
}

TEST(Fifo, StorageThatCannotBeAllocatedThrowsBadAlloc)
{
    if (KELVANE_TEST_SANITIZED) GTEST_SKIP() << "address-space limit not usable with sanitizers";
    // 256 MiB is a quarter of the 1 GiB requested below, so the allocation must fail while small
    // ones still have room.
    address_space_limit limit(256u << 20);
    ASSERT_TRUE(limit.active());
    EXPECT_THROW(kq_fifo fifo(1 << 30), std::bad_alloc);
}

TEST(Fifo, NewBufferIsEmpty)
{
    kq_fifo fifo(0);
    EXPECT_EQ(fifo.getcount(), 0);
    EXPECT_EQ(fifo.getcapacity(), fifo.getsize());
    unsigned char out[16];
    EXPECT_EQ(fifo.readbuf(out, sizeof out), 0);
    // The preset value shows that a readbyte which returns 0 leaves its argument untouched.
    unsigned char b = 0xAB;
    EXPECT_EQ(fifo.readbyte(b), 0);
    EXPECT_EQ(b, 0xAB);
}

TEST(Fifo, WritingExactlySizeFillsIt)
{
    kq_fifo fifo(0);
    const int size = fifo.getsize();
    auto in = streambytes(0, static_cast<size_t>(size));
    EXPECT_EQ(fifo.writebuf(in.data(), static_cast<unsigned int>(size)), size);
    EXPECT_EQ(fifo.getcount(), size);
    EXPECT_EQ(fifo.getcapacity(), 0);
    // After size bytes FIPOS has gone from 1 round to 0, where FOPOS still stands. Equal positions
    // therefore mean full, and neither a block nor a single byte is accepted.
    EXPECT_EQ(fifo.getFIPOS(), fifo.getFOPOS());
    EXPECT_EQ(fifo.writebuf(in.data(), 1), 0);
    EXPECT_EQ(fifo.writebyte(1), 0);

    std::vector<unsigned char> out(static_cast<size_t>(size));
    EXPECT_EQ(fifo.readbuf(out.data(), static_cast<unsigned int>(size)), size);
    EXPECT_EQ(out, in);
    EXPECT_EQ(fifo.getcount(), 0);
}

TEST(Fifo, OversizeWriteStoresOnlySize)
{
    kq_fifo fifo(0);
    const int size = fifo.getsize();
    auto in = streambytes(0, static_cast<size_t>(size) + 10);
    // Ten bytes more than fit are offered. The return value is the number stored, and the caller
    // keeps the rest.
    EXPECT_EQ(fifo.writebuf(in.data(), static_cast<unsigned int>(in.size())), size);
    EXPECT_EQ(fifo.getcount(), size);

    std::vector<unsigned char> out(in.size());
    EXPECT_EQ(fifo.readbuf(out.data(), static_cast<unsigned int>(out.size())), size);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, in.begin()));
}

TEST(Fifo, OversizeWriteIsCutToFreeSpace)
{
    kq_fifo fifo(0);
    const int size = fifo.getsize();
    std::vector<unsigned char> scratch(static_cast<size_t>(size));
    ASSERT_EQ(fifo.writebuf(scratch.data(), 1000), 1000);
    // With 1000 bytes already held, 1048576 - 1000 = 1047576 of the offered bytes are stored, and
    // the write returns that number instead of refusing the block.
    EXPECT_EQ(fifo.writebuf(scratch.data(), static_cast<unsigned int>(size)), size - 1000);
    EXPECT_EQ(fifo.getcapacity(), 0);
}

TEST(Fifo, BlockAcrossTheEndIsStoredInTwoPiecesAndReadInOrder)
{
    kq_fifo fifo(0);
    const int storage = fifo.getstoragelength();
    advanceby(fifo, storage - 1 - 50);  // 50 bytes left before the end of the storage
    ASSERT_EQ(fifo.getFIPOS(), storage - 50);

    auto in = streambytes(1000, 200);
    EXPECT_EQ(fifo.writebuf(in.data(), 200), 200);
    // 50 bytes fill the end of the storage and the other 150 start again at index 0, so the next
    // write goes to 150.
    EXPECT_EQ(fifo.getFIPOS(), 150);
    EXPECT_EQ(fifo.getcount(), 200);

    std::vector<unsigned char> out(200);
    EXPECT_EQ(fifo.readbuf(out.data(), 200), 200);
    EXPECT_EQ(out, in);
    // FOPOS is the index of the last byte read, one behind FIPOS when the buffer is empty: storage
    // - 51 + 200 wraps to 149.
    EXPECT_EQ(fifo.getFOPOS(), 149);
    EXPECT_EQ(fifo.getcount(), 0);
}

TEST(Fifo, ReadAcrossTheEndReturnsBytesInOrderAndLowersTheCount)
{
    kq_fifo fifo(0);
    const int storage = fifo.getstoragelength();
    // This leaves 30 bytes before the end, so the block of 300 lies as 30 there and 270 from index
    // 0. The first read takes 10 of the 30, the second the other 20 and then 80 from the start.
    advanceby(fifo, storage - 1 - 30);
    auto in = streambytes(77, 300);
    ASSERT_EQ(fifo.writebuf(in.data(), 300), 300);

    // First read ends before the end of the storage, the second crosses it.
    std::vector<unsigned char> out(300);
    EXPECT_EQ(fifo.readbuf(out.data(), 10), 10);
    EXPECT_EQ(fifo.getcount(), 290);
    EXPECT_EQ(fifo.readbuf(out.data() + 10, 100), 100);
    EXPECT_EQ(fifo.getcount(), 190);
    EXPECT_EQ(fifo.readbuf(out.data() + 110, 1000), 190);
    EXPECT_EQ(out, in);
}

TEST(Fifo, WriteEndingExactlyAtTheEndWrapsTheInputPosition)
{
    kq_fifo fifo(0);
    const int storage = fifo.getstoragelength();
    advanceby(fifo, storage - 1 - 64);
    auto in = streambytes(5, 64);
    ASSERT_EQ(fifo.writebuf(in.data(), 64), 64);
    // The last of the 64 bytes lands at index storage - 1. The input position must become 0 at
    // once, as storage itself is not a valid index.
    EXPECT_EQ(fifo.getFIPOS(), 0);
    std::vector<unsigned char> out(64);
    EXPECT_EQ(fifo.readbuf(out.data(), 64), 64);
    EXPECT_EQ(fifo.getFOPOS(), storage - 1);
    EXPECT_EQ(out, in);
}

TEST(Fifo, PartialReadTakesTheOldestAndLeavesTheRest)
{
    kq_fifo fifo(0);
    auto in = streambytes(0, 1000);
    ASSERT_EQ(fifo.writebuf(in.data(), 1000), 1000);
    std::vector<unsigned char> out(300);
    EXPECT_EQ(fifo.readbuf(out.data(), 300), 300);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(fifo.getcount(), 700);
    // A read of length zero returns 0 and moves nothing, so the next read goes on at byte 300.
    EXPECT_EQ(fifo.readbuf(out.data(), 0), 0);
    EXPECT_EQ(fifo.getcount(), 700);
    EXPECT_EQ(fifo.readbuf(out.data(), 300), 300);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + 300));
}

TEST(Fifo, BytesWrapAroundWithWritebyteAndReadbyte)
{
    kq_fifo fifo(0);
    const int storage = fifo.getstoragelength();
    advanceby(fifo, storage - 1 - 2);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(fifo.writebyte(static_cast<unsigned char>(k + 1)), 1);
    // Two bytes go to the last two places and three to indexes 0 to 2, which leaves FIPOS at 3.
    EXPECT_EQ(fifo.getFIPOS(), 3);
    EXPECT_EQ(fifo.getcount(), 5);
    for (int k = 0; k < 5; ++k) {
        unsigned char b = 0;
        EXPECT_EQ(fifo.readbyte(b), 1);
        EXPECT_EQ(b, k + 1);
    }
    EXPECT_EQ(fifo.getcount(), 0);
}

// Writes and reads of varying lengths, several times round the storage: the count always
// equals the bytes written minus the bytes read, and every byte comes out as written.
TEST(Fifo, InterleavedWritesAndReadsOverSeveralTimesTheStorage)
{
    kq_fifo fifo(0);
    const uint64_t total = 5ull * static_cast<uint64_t>(fifo.getstoragelength());
    uint64_t written = 0, read = 0;
    uint32_t rng = 12345;
    // The fixed seed gives the same lengths on every run. The shift drops the low bits, which
    // repeat soonest in such a generator, and the result runs from 0 to bound - 1, so empty blocks
    // occur too.
    auto next = [&rng](uint32_t bound) { rng = rng * 1664525u + 1013904223u; return (rng >> 8) % bound; };
    std::vector<unsigned char> out(300000);
    while (read < total) {
        const unsigned int w = next(300000);
        // The block starts at the count of bytes stored so far, so bytes cut off by a full buffer
        // are generated again in the next round.
        auto in = streambytes(written, w);
        const int stored = fifo.writebuf(in.data(), w);
        // The space is worked out before written is raised, because it has to be the room that
        // writebuf found.
        const uint64_t space = static_cast<uint64_t>(fifo.getsize()) - (written - read);
        ASSERT_EQ(static_cast<uint64_t>(stored), std::min<uint64_t>(w, space));
        written += static_cast<uint64_t>(stored);
        ASSERT_EQ(static_cast<uint64_t>(fifo.getcount()), written - read);

        const unsigned int r = next(300000);
        const int taken = fifo.readbuf(out.data(), r);
        ASSERT_EQ(static_cast<uint64_t>(taken), std::min<uint64_t>(r, written - read));
        for (int k = 0; k < taken; ++k) ASSERT_EQ(out[static_cast<size_t>(k)], streambyte(read + k)) << "at " << read + k;
        read += static_cast<uint64_t>(taken);
        ASSERT_EQ(static_cast<uint64_t>(fifo.getcount()), written - read);
        ASSERT_EQ(fifo.getcapacity(), fifo.getsize() - fifo.getcount());
    }
}

// One writer and one reader on two threads, 64 MiB through a 1 MiB buffer.
TEST(Fifo, WriterAndReaderThreadsMoveEveryByteInOrder)
{
    kq_fifo fifo(0);
    const uint64_t total = 64ull << 20;
    std::thread writer([&] {
        std::vector<unsigned char> block;
        uint64_t written = 0;
        unsigned int length = 1;
        while (written < total) {
            // The remainder plus one keeps the length between 1 and 65521, never zero. The first
            // blocks are 8, 57 and 400 bytes long.
            length = length * 7 % 65521 + 1;
            const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(length, total - written));
            block = streambytes(written, n);
            unsigned int done = 0;
            // writebuf stores only what fits, so the rest of the block is offered again from where
            // it stopped, with a yield to let the reader make room.
            while (done < n) {
                done += static_cast<unsigned int>(fifo.writebuf(block.data() + done, n - done));
                if (done < n) std::this_thread::yield();
            }
            written += n;
        }
    });
    std::vector<unsigned char> out(100000);
    uint64_t read = 0;
    // The result is kept in a flag because an ASSERT would return from the test with the writer
    // still joinable, and destroying such a std::thread ends the program.
    bool intact = true;
    while (read < total && intact) {
        // The return value can be ignored: after a timeout readbuf takes 0 bytes and the loop goes
        // round again.
        fifo.waitforcondition(1000);
        const int taken = fifo.readbuf(out.data(), static_cast<unsigned int>(out.size()));
        for (int k = 0; k < taken && intact; ++k) intact = out[static_cast<size_t>(k)] == streambyte(read + k);
        read += static_cast<uint64_t>(taken);
    }
    writer.join();
    EXPECT_TRUE(intact) << "first difference near byte " << read;
    EXPECT_EQ(read, total);
    EXPECT_EQ(fifo.getcount(), 0);
}

TEST(Fifo, WaitReturnsTheCountAtOnceWhenBytesAreWaiting)
{
    kq_fifo fifo(0);
    unsigned char in[123] = {};
    ASSERT_EQ(fifo.writebuf(in, sizeof in), 123);
    // Without a limit: a wait here would never end.
    EXPECT_EQ(fifo.waitforcondition(UINT_MAX), 123);
    EXPECT_EQ(fifo.waitforcondition(0), 123);
}

TEST(Fifo, WaitTimesOutWithZeroOnAnEmptyBuffer)
{
    kq_fifo fifo(0);
    // Zero stands for no data, so a caller can tell a timeout from a wait that found bytes.
    EXPECT_EQ(fifo.waitforcondition(0), 0);
    EXPECT_EQ(fifo.waitforcondition(20), 0);
}

// The writer stores one block each time the reader has drained the buffer and is about to
// wait; the reader waits without a limit, so a wake-up that went missing would hang here.
// Each wait returns exactly the block just written, whether it found the block at once or
// was woken by it.
TEST(Fifo, WaitEndsWithTheCountAfterAWriteOnAnotherThread)
{
    kq_fifo fifo(0);
    const int rounds = 2000;
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;  // rounds the reader is ready for
    std::thread writer([&] {
        unsigned char block[37] = {};
        for (int round = 1; round <= rounds; ++round) {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers a notification sent before this wait began as well as a
            // spurious wake-up.
            cv.wait(lock, [&] { return ready >= round; });
            // The mutex guards only ready. It is released before the write, so the fifo's own
            // signalling has to wake the reader.
            lock.unlock();
            fifo.writebuf(block, sizeof block);
        }
    });
    unsigned char out[64];
    int wrong = 0;
    for (int round = 1; round <= rounds; ++round) {
        {
            std::lock_guard<std::mutex> lock(m);
            ready = round;
        }
        cv.notify_one();
        // The count is exactly 37 because ready is raised only after the previous block was read,
        // so two blocks are never in the buffer together. Mistakes are counted, not asserted, so
        // that the join is reached.
        if (fifo.waitforcondition(UINT_MAX) != 37) ++wrong;
        if (fifo.readbuf(out, sizeof out) != 37) ++wrong;
    }
    writer.join();
    EXPECT_EQ(wrong, 0);
}
