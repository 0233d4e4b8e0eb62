// The multi-thread runtime: one io_context run by one thread per processor.
#pragma once

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace corvane {

class AppRuntime {
public:
    // Starts `threads` workers (0: one per processor). Throws
    // std::system_error when a thread cannot be started.
    explicit AppRuntime(unsigned threads = 0);
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
    // Stops the context and joins the workers; tasks still alive are
    // abandoned (their frames are destroyed with the context).
    ~AppRuntime();

    boost::asio::io_context& context() { return *context_; }

private:
    struct Work;
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<Work> work_;
    std::vector<std::thread> workers_;
};

}  // namespace corvane
