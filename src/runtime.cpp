#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace corvane {

boost::asio::thread_pool& blocking_pool() {
    // Blocking jobs wait on the network (IMAP, connection tests) or burn CPU
    // (bcrypt); a generous pool keeps one slow peer from holding the others.
    static boost::asio::thread_pool pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace corvane
