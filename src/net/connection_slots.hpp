// The connection places of a listener (POP3, the relay, the console; plain
// and TLS listeners of one server share them).
//
// While places are free every accepted connection takes one. At the limit of
// a listener without log-ins (the console) a new connection is refused. At
// the limit of one with log-ins (Eviction::OldestNotLoggedIn) a
// new connection takes the place of the oldest connection that has neither
// logged in nor a password check under way (a TLS connection counts as not
// logged in from its accept, handshake included): that one is told it lost
// its place (evicted) and answers "too many connections" itself. Only when
// every connection is logged in or checking is the new one refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace corvane::net {

class ConnectionSlots;

// One connection's place; given back when it goes away.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
public:
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // The client logged in: its place is its own from now on.
    void logged_in();
    // A password check starts; false (and nothing starts) once evicted.
    bool begin_check();
    void end_check();
    // The place went to a newer connection.
    bool evicted() const { return evicted_.load(); }

    // On the connection's executor only: what runs there when the place is
    // lost, e.g. cancelling a pending read (`on_evict`) and waking a waiting
    // password check (`set_waker`; an empty function clears it).
    void on_evict(std::function<void()> cancel) { cancel_ = std::move(cancel); }
    void set_waker(std::function<void()> wake) { wake_ = std::move(wake); }

    struct Shared;

private:
    friend class ConnectionSlots;
    ConnectionSlot(std::shared_ptr<Shared> shared, boost::asio::any_io_executor ex)
        : shared_(std::move(shared)), ex_(std::move(ex)) {}
    void interrupt();

    std::shared_ptr<Shared> shared_;
    boost::asio::any_io_executor ex_;
    // Guarded by the shared mutex.
    std::list<ConnectionSlot*>::iterator candidate_;
    bool is_candidate_ = false;  // neither logged in nor evicted
    bool holds_place_ = true;
    bool checking_ = false;
    std::atomic<bool> evicted_{false};
    // Connection's executor only.
    std::function<void()> cancel_;
    std::function<void()> wake_;
};

class ConnectionSlots {
public:
    enum class Eviction { None, OldestNotLoggedIn };
    explicit ConnectionSlots(std::size_t limit, Eviction eviction = Eviction::OldestNotLoggedIn);

    // A place for a connection accepted now, whose executor (strand) is
    // `ex`; null when there is none to take.
    std::shared_ptr<ConnectionSlot> take(const boost::asio::any_io_executor& ex);
    std::size_t in_use() const;

private:
    std::shared_ptr<ConnectionSlot::Shared> shared_;
};

}  // namespace corvane::net
