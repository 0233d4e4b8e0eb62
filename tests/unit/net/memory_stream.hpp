// An in-memory net::LineStream for the tests of the sessions over it and of
// the line reader.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/line_stream.hpp"

namespace corvane::testing {

namespace asio = boost::asio;

// Holds streams at a point of their input until it opens.
struct Gate {
    bool open = false;
    std::size_t waiting = 0;  // streams that reached it
};

// Bytes in, bytes out; `chunk` bytes per read at most. With a gate, the
// input from `gate_at` on waits until the gate opens.
class MemoryStream final : public net::LineStream {
public:
    MemoryStream(std::string input, std::size_t chunk, std::shared_ptr<Gate> gate = nullptr,
                 std::size_t gate_at = std::string::npos)
        : input_(std::move(input)), chunk_(chunk), gate_(std::move(gate)), gate_at_(gate_at) {}

    asio::awaitable<Result<Read>> read_some(char* data, std::size_t capacity) override {
        // A socket read after the end of its input may never return.
        if (ended_) co_return fail("read after the end of the input");
        if (gate_ && pos_ == gate_at_ && !gate_->open) {
            ++gate_->waiting;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 10000 && !gate_->open; ++i) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        std::size_t end = gate_ && pos_ < gate_at_ && !gate_->open ? gate_at_ : input_.size();
        std::size_t n = std::min({capacity, chunk_, end - pos_});
        ended_ = n == 0;
        std::copy_n(input_.data() + pos_, n, data);
        pos_ += n;
        co_return Read{n, false};
    }
    asio::awaitable<Result<bool>> write_all(std::string_view bytes) override {
        output.append(bytes);
        co_return true;
    }
    std::string output;

private:
    std::string input_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
    std::shared_ptr<Gate> gate_;
    std::size_t gate_at_;
    bool ended_ = false;
};

}  // namespace corvane::testing
