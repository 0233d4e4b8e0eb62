#include "net/line_stream.hpp"

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.hpp"
#include "net/connection_slots.hpp"
#include "net/listener.hpp"
#include "net/tls_server.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Watchdog::Clock;

constexpr std::size_t kReadChunk = 4 * 1024;

// The text of a line whose bytes are `raw`, without its line end.
std::string_view line_text(std::string_view raw, bool one_cr) {
    if (!one_cr) {
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
        return raw;
    }
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    return raw;
}

asio::awaitable<void> watch(std::shared_ptr<Watchdog> dog, tcp::socket& socket) {
    while (!dog->done) {
        dog->timer.expires_at(dog->login_deadline ? std::min(dog->deadline, *dog->login_deadline) : dog->deadline);
        co_await dog->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (dog->done) break;
        const bool login_due = dog->login_deadline && Clock::now() >= *dog->login_deadline;
        if (login_due) {
            dog->login_deadline.reset();
            dog->login_expired = true;
        } else if (Clock::now() < dog->deadline) {
            continue;  // touched meanwhile
        }
        boost::system::error_code ignored;
        if (login_due && !dog->reading) continue;  // the server's next read sees it
        if (login_due && !dog->farewell_grace) {
            socket.cancel(ignored);
            continue;
        }
        if (!dog->waiting) {
            // The reply that ends the server's work starts a new period anyway.
            dog->touch();
            continue;
        }
        dog->expired = true;
        if (!dog->farewell_grace) {
            socket.close(ignored);
            break;
        }
        socket.cancel(ignored);
        // The server may still say farewell; give it one more period.
        dog->touch();
        dog->timer.expires_at(dog->deadline);
        co_await dog->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!dog->done) socket.close(ignored);
        break;
    }
}

}  // namespace

// The line whose bytes are `raw` (its end included, if any), after `dropped`
// bytes of it were thrown away already.
LineReader::Line LineReader::finished_line(std::string_view raw, std::size_t dropped, bool dropping,
                                           std::size_t max_length) {
    Line line;
    line.wire_size = dropped + raw.size();
    std::string_view text = line_text(raw, rules_.one_cr);
    if (dropping || text.size() > max_length) {
        line.kind = Kind::TooLong;
        refused_ = rules_.overlong == LineRules::Overlong::Refuse;
    } else {
        line.kind = Kind::Line;
        line.text = rules_.repair_utf8 ? utf8_make_valid(text) : std::string(text);
    }
    return line;
}

asio::awaitable<Result<LineReader::Line>> LineReader::read_line(std::size_t max_length) {
    if (refused_) co_return Line{Kind::TooLong, {}, 0};
    bool dropping = false;  // the line passed the limit: its bytes are thrown away
    std::size_t dropped = 0;
    std::size_t scan = start_;
    // Room past the limit for the CR of a line end still on its way; with
    // every CR at the end taken off, one byte more.
    const std::size_t room = rules_.one_cr ? 1 : 2;
    while (true) {
        auto lf = buffer_.find('\n', scan);
        if (lf != std::string::npos) {
            std::string_view raw(buffer_.data() + start_, lf + 1 - start_);
            Line line = finished_line(raw, dropped, dropping, max_length);
            start_ = lf + 1;
            if (!refused_) stream_.line_received();
            co_return line;
        }
        std::size_t pending = buffer_.size() - start_;
        if (pending > max_length + room) {
            if (rules_.overlong == LineRules::Overlong::Refuse) {
                refused_ = true;
                co_return Line{Kind::TooLong, {}, pending};
            }
            dropping = true;
            dropped += pending;
            buffer_.clear();
            start_ = 0;
        } else if (start_ > 0 && (start_ >= buffer_.size() / 2 || buffer_.size() > kReadChunk * 4)) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        scan = buffer_.size();

        std::size_t old = buffer_.size();
        // Once the peer has closed, no read again: a socket read after the
        // end of its input may wait for ever.
        Result<LineStream::Read> got = LineStream::Read{};
        if (!closed_) {
            buffer_.resize(old + kReadChunk);
            got = co_await stream_.read_some(buffer_.data() + old, kReadChunk);
            if (!got) {
                buffer_.resize(old);
                co_return fail(got.error());
            }
            buffer_.resize(old + got->size);
        }
        if (got->timed_out) {
            co_return Line{Kind::TimedOut, {}, 0};
        }
        if (got->size == 0) {
            closed_ = true;
            // End of input: what is left is the last line, without a line feed.
            std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
            const bool last_line = rules_.unended_last_line && (!rest.empty() || dropping);
            Line line = last_line ? finished_line(rest, dropped, dropping, max_length) : Line{Kind::Closed, {}, 0};
            buffer_.clear();
            start_ = 0;
            co_return line;
        }
    }
}

asio::awaitable<Result<LineStream::Read>> LineReader::fill() {
    // What is left untaken is at most a few bytes at the start of a line.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    if (closed_) co_return LineStream::Read{};
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto got = co_await stream_.read_some(buffer_.data() + old, kReadChunk);
    if (!got) {
        buffer_.resize(old);
        co_return fail(got.error());
    }
    buffer_.resize(old + got->size);
    if (!got->timed_out && got->size == 0) closed_ = true;
    co_return *got;
}

std::size_t read_at_once(tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    std::size_t n = socket.read_some(buffer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    return n;
}

std::size_t write_at_once(tcp::socket& socket, std::string_view bytes, boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::size_t done = 0;
    while (!ec && done < bytes.size()) done += socket.write_some(asio::buffer(bytes.substr(done)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    return done;
}

bool is_peer_close(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

void start_watch(const std::shared_ptr<Watchdog>& dog, tcp::socket& socket) {
    asio::co_spawn(socket.get_executor(), watch(dog, socket), asio::detached);
}

LoginGate watch_login(const std::shared_ptr<Watchdog>& dog, tcp::socket& socket, std::chrono::milliseconds login_timeout,
                      std::shared_ptr<LoginPenalty> penalty, const std::string& peer, std::shared_ptr<ConnectionSlot> slot) {
    const auto deadline = Clock::now() + login_timeout;
    dog->login_deadline = deadline;
    slot->on_evict([dog, &socket] {
        if (dog->done || dog->authenticated) return;
        dog->lost_slot = true;
        boost::system::error_code ignored;
        if (dog->evict_cancels_write ? dog->waiting : dog->reading) socket.cancel(ignored);
    });
    return LoginGate{std::move(penalty), client_address(peer), deadline, std::move(slot)};
}

asio::awaitable<boost::system::error_code> tls_handshake(TlsServerStream& stream, Watchdog& dog) {
    dog.waiting = dog.reading = true;
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    dog.waiting = dog.reading = false;
    co_return ec;
}

asio::awaitable<void> tls_farewell(TlsServerStream& stream, Watchdog& dog, std::chrono::milliseconds limit) {
    dog.deadline = Clock::now() + limit;
    dog.timer.cancel();  // the watch looks at the new deadline
    dog.waiting = true;
    auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    dog.waiting = false;
}

template <class S>
asio::awaitable<Result<LineStream::Read>> WatchedStream<S>::read_some(char* data, std::size_t capacity) {
    if (dog_.expired || dog_.login_expired || dog_.lost_slot) co_return Read{0, true};
    // No touch: only a complete line (line_received) starts a new period.
    boost::system::error_code ec;
    std::size_t n = 0;
    if constexpr (std::is_same_v<S, tcp::socket>) n = read_at_once(stream_, asio::buffer(data, capacity), ec);
    bool timed_out = false;
    if (n == 0 && !ec) {
        dog_.waiting = dog_.reading = true;
        std::tie(ec, n) =
            co_await stream_.async_read_some(asio::buffer(data, capacity), asio::as_tuple(asio::use_awaitable));
        timed_out = dog_.expired || dog_.login_expired || dog_.lost_slot;
    }
    // From here the server works on what it read.
    dog_.waiting = dog_.reading = false;
    if (timed_out) co_return Read{0, true};
    if (is_peer_close(ec)) co_return Read{0, false};
    if (ec) co_return fail(net_error(ec));
    co_return Read{n, false};
}

template <class S>
asio::awaitable<Result<bool>> WatchedStream<S>::write_all(std::string_view bytes) {
    const bool was_expired = dog_.expired;
    const bool activity = dog_.authenticated || accepted_(bytes);
    if (activity) dog_.touch();
    boost::system::error_code ec;
    if constexpr (std::is_same_v<S, tcp::socket>) bytes.remove_prefix(write_at_once(stream_, bytes, ec));
    if (!ec && !bytes.empty()) {
        dog_.waiting = true;
        auto [async_ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = async_ec;
    }
    dog_.waiting = false;
    // A write that the watchdog had to cancel timed out; the farewell after
    // an idle read gets its own period.
    if (dog_.expired && !was_expired) co_return false;
    if (activity) dog_.touch();
    if (ec) co_return fail(net_error(ec));
    co_return true;
}

template class WatchedStream<tcp::socket>;
template class WatchedStream<TlsServerStream>;

}  // namespace corvane::net
