// Compresses chunks of line data on worker threads, as HDF5's shuffle and deflate filters
// would, so that gzip does not hold up the thread that drains the ring buffer: one core of
// gzip does not keep up with a full-rate stream of sensor data. The chunks come back in the
// order they were given. Only the worker threads compress; the caller's thread does every
// HDF5 and library call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane_tool {

class ChunkCompressor {
public:
    struct Chunk {
        std::vector<std::uint8_t> data;  // shuffled and deflated
        std::uint64_t rows = 0;          // lines of the chunk that hold data
    };

    // level: zlib's compression level; threads: workers.
    ChunkCompressor(int level, unsigned threads);
    ~ChunkCompressor();
    ChunkCompressor(const ChunkCompressor&) = delete;
    ChunkCompressor& operator=(const ChunkCompressor&) = delete;

    // Queues a chunk of 16-bit samples (stored little-endian) holding rows lines.
    void submit(std::vector<std::uint16_t> samples, std::uint64_t rows);
    // The oldest chunk once it is compressed; with wait, waits for it. Nothing when no chunk
    // is queued (or, without wait, the oldest is not done yet). Throws a Failure when zlib
    // failed on it.
    std::optional<Chunk> next(bool wait);
    // Chunks queued and not yet taken with next().
    std::size_t in_flight() const;

private:
    struct Job {
        std::vector<std::uint16_t> input;
        Chunk output;
        bool done = false;
        std::string error;
    };

    void work();
    void compress(Job& job) const;

    int level_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> order_;    // every job not yet taken, oldest first
    std::deque<std::shared_ptr<Job>> pending_;  // jobs no worker has started
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace kelvane_tool
