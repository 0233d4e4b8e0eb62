// One connection's bytes and lines, whatever carries them (TCP, TLS, an
// in-memory stream in tests and fuzzing), and the watchdog that bounds how
// long a connection may idle and how long it may stay without a log-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "net/login_penalty.hpp"

namespace corvane::net {

class TlsServerStream;

// One connection's bytes. Implementations bound each operation by their own
// time limit and report it as `timed_out`.
class LineStream {
public:
    struct Read {
        std::size_t size = 0;  // 0: the peer closed the connection
        bool timed_out = false;
    };
    virtual ~LineStream() = default;
    virtual boost::asio::awaitable<Result<Read>> read_some(char* data, std::size_t capacity) = 0;
    // Writes all bytes and flushes them; false when the time limit passed.
    virtual boost::asio::awaitable<Result<bool>> write_all(std::string_view bytes) = 0;
    // The line reader took a complete line from the stream: a stream with an
    // idle limit starts a new period here, not at every read, so partial
    // lines do not keep an idle connection open.
    virtual void line_received() {}
    // The client has logged in: the log-in deadline no longer applies.
    virtual void logged_in() {}
    // A read timed out because the log-in deadline passed (not the idle limit).
    virtual bool login_timed_out() const { return false; }
    // A read timed out because a newer connection took this one's slot.
    virtual bool lost_slot() const { return false; }
    // A read timed out because the idle limit passed.
    virtual bool idle_timed_out() const { return false; }
};

// How a protocol's lines are cut: the relay's rules are the defaults.
struct LineRules {
    enum class Overlong {
        Drop,    // read up to its line feed and dropped; the next line follows
        Refuse,  // reported as soon as it passes the limit; nothing more is read
    };
    Overlong overlong = Overlong::Drop;
    // The line end taken off: the line feed and exactly one CR before it, or
    // every CR and LF at the end.
    bool one_cr = false;
    // Invalid UTF-8 in a line replaced by U+FFFD.
    bool repair_utf8 = false;
    // At the end of the input, bytes after the last line feed are a line.
    bool unended_last_line = true;
};

// Lines from a LineStream through one buffer, so that bytes sent early
// (pipelining) wait for the next read.
class LineReader {
public:
    enum class Kind {
        Line,      // `text` holds the line without its line end
        Closed,    // the peer closed the connection before any byte of a line
        TooLong,   // the line passed the limit (see LineRules::Overlong)
        TimedOut,  // no byte came within the stream's time limit
    };
    struct Line {
        Kind kind = Kind::Closed;
        std::string text;
        std::size_t wire_size = 0;  // bytes taken from the stream, line end included
    };

    explicit LineReader(LineStream& stream, LineRules rules = {}) : stream_(stream), rules_(rules) {}

    // Reads up to and including the next line feed, or to the end of the
    // input when none follows. A line whose text passes `max_length` bytes
    // is TooLong.
    boost::asio::awaitable<Result<Line>> read_line(std::size_t max_length);
    // A complete line waits in the buffer: read_line returns it without a read.
    bool line_waiting() const { return buffered().find('\n') != std::string_view::npos; }

    // A body of text (the mail of a DATA command) is scanned where it lies
    // instead of line by line: the bytes read and not yet taken, the taking
    // of some of them, and a read of more (size 0: the peer closed the
    // connection).
    std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
    void take(std::size_t n) { start_ += n; }
    boost::asio::awaitable<Result<LineStream::Read>> fill();
    // Complete lines were taken (see LineStream::line_received).
    void lines_taken() { stream_.line_received(); }

private:
    Line finished_line(std::string_view raw, std::size_t dropped, bool dropping, std::size_t max_length);

    LineStream& stream_;
    LineRules rules_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool closed_ = false;   // the stream reported the end of its input
    bool refused_ = false;  // a line passed the limit under Overlong::Refuse
};

// Cancels the connection's pending operation once the idle time has passed
// since the last activity (the protocol decides what counts: see
// WatchedStream). The time the server itself works (a password check, the
// database, an upstream send) does not count. Until the client has logged
// in, a log-in deadline applies as well. Runs on the connection's strand.
struct Watchdog {
    using Clock = boost::asio::steady_timer::clock_type;

    Watchdog(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit)
        : timer(ex), limit(limit), deadline(Clock::now() + limit) {}
    boost::asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    // A read, a write or the TLS handshake is pending: the server waits for
    // the peer. Otherwise the server is working and the peer waits for it.
    bool waiting = true;
    // A read or the TLS handshake is pending: a log-in deadline that passes
    // ends it. A pending write is left to finish; the next read sees it.
    bool reading = true;
    bool expired = false;
    bool done = false;
    // Until the client has logged in: the time by which it must have. Once
    // it passed, login_expired: the next read (or the pending one, which is
    // cancelled) times out.
    std::optional<Clock::time_point> login_deadline;
    bool login_expired = false;
    bool authenticated = false;
    bool lost_slot = false;  // a newer connection took the slot

    // The protocol's rules. With a farewell (the relay), passing the idle
    // limit, or the log-in deadline during a read, cancels what waits and
    // gives the server's farewell one more period before the socket closes.
    // Without (POP3) the idle limit closes the socket at once, and the
    // log-in deadline cancels a pending read: the connection answers itself.
    bool farewell_grace = true;
    // A lost slot cancels a pending write as well as a read or handshake.
    bool evict_cancels_write = true;

    void touch() { deadline = Clock::now() + limit; }
    void stop() {
        done = true;
        timer.cancel();
    }
};

// Watches `socket` until the watchdog stops, by the watchdog's rules.
void start_watch(const std::shared_ptr<Watchdog>& dog, boost::asio::ip::tcp::socket& socket);

// Starts the log-in deadline of a connection served, counted from now (its
// accept): losing `slot` to a newer connection ends what it waits for (see
// Watchdog::evict_cancels_write). The gate it returns slows the failed
// log-ins of the peer's address.
LoginGate watch_login(const std::shared_ptr<Watchdog>& dog, boost::asio::ip::tcp::socket& socket,
                      std::chrono::milliseconds login_timeout, std::shared_ptr<LoginPenalty> penalty,
                      const std::string& peer, std::shared_ptr<ConnectionSlot> slot);

// The server side of the TLS handshake, bounded by the watchdog.
boost::asio::awaitable<boost::system::error_code> tls_handshake(TlsServerStream& stream, Watchdog& dog);
// The TLS farewell, waiting at most `limit` for the peer's.
boost::asio::awaitable<void> tls_farewell(TlsServerStream& stream, Watchdog& dog, std::chrono::milliseconds limit);

// On a plain socket: the bytes already there, read, and the bytes the socket
// takes at once, written, straight from this thread with no trip through
// the reactor and back to the strand (would-block is no error).
std::size_t read_at_once(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                         boost::system::error_code& ec);
std::size_t write_at_once(boost::asio::ip::tcp::socket& socket, std::string_view bytes, boost::system::error_code& ec);
// The peer ended the connection (TCP end of input, or TLS without its farewell).
bool is_peer_close(const boost::system::error_code& ec);

// Before log-in only a reply that accepts a command (and the line it
// answers) counts as activity: a client cannot hold its slot with refused
// ones. After log-in every complete line and every reply counts.
using AcceptedReply = bool (*)(std::string_view reply);

// A TCP or TLS stream under a watchdog; on a plain socket with the fast
// path of read_at_once and write_at_once.
template <class S>
class WatchedStream final : public LineStream {
public:
    WatchedStream(S& stream, Watchdog& dog, AcceptedReply accepted) : stream_(stream), dog_(dog), accepted_(accepted) {}

    boost::asio::awaitable<Result<Read>> read_some(char* data, std::size_t capacity) override;
    boost::asio::awaitable<Result<bool>> write_all(std::string_view bytes) override;

    // Before log-in the reply decides whether the line counted (write_all).
    void line_received() override {
        if (dog_.authenticated) dog_.touch();
    }
    void logged_in() override {
        dog_.authenticated = true;
        dog_.login_deadline.reset();
        dog_.login_expired = false;
    }
    bool login_timed_out() const override { return dog_.login_expired; }
    bool lost_slot() const override { return dog_.lost_slot; }
    bool idle_timed_out() const override { return dog_.expired; }

private:
    S& stream_;
    Watchdog& dog_;
    AcceptedReply accepted_;
};

extern template class WatchedStream<boost::asio::ip::tcp::socket>;
extern template class WatchedStream<TlsServerStream>;

}  // namespace corvane::net
