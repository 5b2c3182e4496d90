/*
 * Compresses chunks of samples on several threads and hands them back in the order they were
 * submitted. Each job stands in two queues: pending_, from which the workers take it, and order_,
 * from which next() takes it once it is done. One mutex guards both queues, the done flags and
 * stopping_.
 */
#include "outputs/chunk_compressor.h"

#include "camera/errors.h"

#include <zlib.h>

#include <algorithm>

namespace kelvane_tool {

ChunkCompressor::ChunkCompressor(int level, unsigned threads) : level_(level)
{
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        workers_.emplace_back([this] { work(); });
}

ChunkCompressor::~ChunkCompressor()
{
    {
        // Workers look at stopping_ before pending_, so chunks not yet started are dropped;
        // whoever needs them must call next() until it returns nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ChunkCompressor::submit(std::vector<std::uint16_t> samples, std::uint64_t rows)
{
    auto job = std::make_shared<Job>();
    job->input = std::move(samples);
    job->output.rows = rows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(job);
        pending_.push_back(job);
    }
    work_ready_.notify_one();
}

// Without wait, an empty result means either no chunk left or the oldest one unfinished;
// in_flight() tells which. Meant for one consuming thread, since the wait gives up the lock before
// pop_front.
std::optional<ChunkCompressor::Chunk> ChunkCompressor::next(bool wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (order_.empty())
        return std::nullopt;
    const auto job = order_.front();
    if (!job->done) {
        if (!wait)
            return std::nullopt;
        job_done_.wait(lock, [&job] { return job->done; });
    }
    order_.pop_front();
    lock.unlock();
    // The failed job has already left the queue, so a later call goes on with the following chunk.
    if (!job->error.empty())
        throw Failure(job->error);
    return std::move(job->output);
}

std::size_t ChunkCompressor::in_flight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

void ChunkCompressor::work()
{
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_)
                return;
            job = pending_.front();
            pending_.pop_front();
        }
        // Runs without the lock, so that the workers compress in parallel.
        compress(*job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job->done = true;
        }
        job_done_.notify_all();
    }
}

void ChunkCompressor::compress(Job& job) const
{
    // HDF5's byte shuffle of little-endian 16-bit samples: every low byte, then every high byte.
    const std::vector<std::uint16_t>& in = job.input;
    // Samples 0x0102 and 0x0304 become the bytes 02 04 01 03.
    const std::size_t n = in.size();
    std::vector<std::uint8_t> shuffled(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        shuffled[i] = static_cast<std::uint8_t>(in[i] & 0xff);
        shuffled[n + i] = static_cast<std::uint8_t>(in[i] >> 8);
    }

    // Room for the worst case; compress2 then sets length to the size really used.
    uLongf length = compressBound(static_cast<uLong>(shuffled.size()));
    job.output.data.resize(length);
    const int rc = compress2(job.output.data.data(), &length, shuffled.data(), static_cast<uLong>(shuffled.size()),
                             level_);
    if (rc != Z_OK) {
        job.error = std::string("compressing line data failed (zlib: ") + zError(rc) + ")";
        return;
    }
    job.output.data.resize(length);
    // Frees the samples now, as a finished chunk may wait long for its turn.
    job.input = {};
}

} // namespace kelvane_tool
