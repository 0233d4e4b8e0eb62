// Memory the heap has freed, given back to the system.
//
// glibc's malloc keeps what a crowd of connections freed in its arenas (one
// per thread that allocated, up to eight per CPU), so the process stays at
// its peak long after the crowd has gone. MemoryReturn watches the bytes in
// use and, once they have fallen well below their peak, has malloc give the
// free pages back. Elsewhere than glibc this does nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace corvane::platform {

// The reactor's record of a socket (Asio keeps one per socket ever open at
// once and reuses it, never frees it) for `sockets` sockets, made now: made
// during a crowd of connections they would lie scattered between the
// connections' memory and keep its pages from going back afterwards. Opens
// and closes that many sockets, at most half the open-file limit.
void reserve_socket_states(boost::asio::io_context& context, std::size_t sockets);

// As many as the POP3 server and the SMTP relay hold at once at their limits.
inline constexpr std::size_t kReservedSocketStates = 2560;

// Fewer arenas than glibc's eight per CPU: less memory held apart per
// thread, and big blocks always mapped apart, so that a big mail's buffers
// go back to the system when freed. Call before the threads that allocate
// start.
void limit_malloc_arenas(unsigned cpus);

// Bytes in use by the heap at least this far below their peak are given back.
inline constexpr std::size_t kMemoryReturnSlack = 4u << 20;

class MemoryReturn {
public:
    // Starts the watching thread; it looks once a second.
    MemoryReturn();
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace corvane::platform
