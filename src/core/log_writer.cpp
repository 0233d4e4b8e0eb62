#include "core/log_writer.hpp"

#include <cerrno>
#include <future>
#include <thread>
#include <utility>

#include <unistd.h>

namespace corvane::log {

bool LineQueue::push(std::string line) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        lines_.push_back(std::move(line));
        // Only a sleeping consumer needs the (system call) wake-up.
        wake = std::exchange(consumer_waiting_, false);
    }
    if (wake) wake_.notify_one();
    return true;
}

bool LineQueue::take_all(std::deque<std::string>& out) {
    std::unique_lock lock(mutex_);
    while (lines_.empty() && !closed_) {
        consumer_waiting_ = true;
        wake_.wait(lock);
    }
    consumer_waiting_ = false;
    if (lines_.empty()) return false;
    out.swap(lines_);
    lines_.clear();
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

std::size_t LineQueue::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::size_t LineQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

namespace {

// Appends the whole buffer; a failed write loses the rest of this batch
// (write errors are not reported: the next batch tries again).
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void drain(LineQueue& queue, int fd) {
    std::deque<std::string> batch;
    std::string buffer;
    while (queue.take_all(batch)) {
        buffer.clear();
        for (auto& line : batch) buffer += line;
        batch.clear();
        write_all(fd, buffer);
        // Keep a burst's buffer from pinning memory for the rest of the run.
        if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
    }
    ::close(fd);
}

class WriterGuard final : public FlushGuard {
public:
    WriterGuard(std::shared_ptr<LineQueue> queue, int fd, std::chrono::milliseconds flush_wait)
        : queue_(std::move(queue)), flush_wait_(flush_wait) {
        std::promise<void> finished;
        finished_ = finished.get_future();
        thread_ = std::thread([queue = queue_, fd, finished = std::move(finished)]() mutable {
            drain(*queue, fd);
            finished.set_value();
        });
    }

    ~WriterGuard() override {
        queue_->close();
        if (finished_.wait_for(flush_wait_) == std::future_status::ready)
            thread_.join();
        else
            thread_.detach();  // the thread owns its queue and file; what is left is lost
    }

private:
    std::shared_ptr<LineQueue> queue_;
    std::chrono::milliseconds flush_wait_;
    std::future<void> finished_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FlushGuard> start_file_writer(std::shared_ptr<LineQueue> queue, int fd,
                                              std::chrono::milliseconds flush_wait) {
    return std::make_unique<WriterGuard>(std::move(queue), fd, flush_wait);
}

}  // namespace corvane::log
