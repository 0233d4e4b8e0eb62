// The connection places of a listener (POP3, the relay, the console; plain
// and TLS listeners of one server share them).
//
// While places are free every accepted connection takes one, up to the
// per-address bound (when there is one): past it a connection from that
// client address is refused. At the limit of a listener without eviction a
// new connection is refused. At the limit of one with eviction
// (Eviction::OldestIdle) the new connection takes the place of an idle one:
// neither logged in nor at work (a password check under way, a console
// request being read past its head and answered). A TLS connection counts as
// idle from its accept, handshake included. The idle connection given up is
// the oldest of the client address that holds the most idle ones (of two
// such addresses, the one whose oldest is older), so a flood from one address
// evicts only its own. That one is told it lost its place
// (evicted) and ends itself. Only when no connection is idle is the new one
// refused.
//
// A connection that logs in as a user name counts for that name; a name
// that holds the most logged-in connections logs in no further one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace corvane::net {

class ConnectionSlots;

// One connection's place; given back when it goes away.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
public:
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // The client logged in: its place is its own from now on. As `user` (not
    // empty) it counts for that name: false, and nothing changes, when the
    // name already holds the most logged-in connections.
    bool logged_in(const std::string& user = {});
    // Work starts (a password check, a request past its head); false (and
    // nothing starts) once evicted. The place is not given up meanwhile.
    bool begin_work();
    void end_work();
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
    ConnectionSlot(std::shared_ptr<Shared> shared, boost::asio::any_io_executor ex, std::string address)
        : shared_(std::move(shared)), ex_(std::move(ex)), address_(std::move(address)) {}
    void interrupt();

    std::shared_ptr<Shared> shared_;
    boost::asio::any_io_executor ex_;
    const std::string address_;
    // Guarded by the shared mutex.
    std::uint64_t order_ = 0;  // accept order
    bool holds_place_ = true;
    bool logged_in_ = false;
    bool working_ = false;
    std::string user_;  // the name it logged in as
    std::atomic<bool> evicted_{false};
    // Connection's executor only.
    std::function<void()> cancel_;
    std::function<void()> wake_;
};

class ConnectionSlots {
public:
    enum class Eviction { None, OldestIdle };
    struct Limits {
        std::size_t total = 100;
        Eviction eviction = Eviction::OldestIdle;
        std::size_t per_address = 0;  // 0: no bound of its own
        std::size_t per_user = 10;    // logged-in connections per user name (0: no bound)
    };
    explicit ConnectionSlots(Limits limits);
    explicit ConnectionSlots(std::size_t total) : ConnectionSlots(Limits{.total = total}) {}

    // A place for a connection from `address` accepted now, whose executor
    // (strand) is `ex`; null when there is none to take.
    std::shared_ptr<ConnectionSlot> take(const boost::asio::any_io_executor& ex, const std::string& address = {});
    std::size_t in_use() const;
    // The places held by connections from `address`.
    std::size_t held_by(const std::string& address) const;

private:
    std::shared_ptr<ConnectionSlot::Shared> shared_;
};

}  // namespace corvane::net
