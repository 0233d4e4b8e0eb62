// The non-blocking log file writer: a bounded queue of formatted lines
// drained by one background thread, so that logging never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/logging.hpp"

namespace corvane::log {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

// A bounded multi-producer queue of lines with one consumer. A line pushed
// while the queue is full (or after it was closed) is dropped.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity = kLogQueueCapacity) : capacity_(capacity) {}

    // Queues the line; false when it was dropped.
    bool push(std::string line);

    // Waits until lines are queued or the queue is closed, then moves every
    // queued line to `out`. Returns false once the queue is closed and empty.
    bool take_all(std::deque<std::string>& out);

    // Refuses further lines and wakes the consumer, which drains what is queued.
    void close();

    std::size_t size() const;
    std::size_t dropped() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool consumer_waiting_ = false;
    bool closed_ = false;
};

// Starts the writer thread appending every queued line to the open file
// descriptor `fd` (which it then owns). Destroying the returned guard closes
// the queue and waits up to `flush_wait` for the queued lines to be written;
// what is still queued after that is lost.
std::unique_ptr<FlushGuard> start_file_writer(std::shared_ptr<LineQueue> queue, int fd,
                                              std::chrono::milliseconds flush_wait = std::chrono::seconds(1));

}  // namespace corvane::log
