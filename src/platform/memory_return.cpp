#include "platform/memory_return.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/open_files.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::platform {
namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr unsigned kArenasPerCpu = 2;
// Blocks from this size up are mapped apart and go back when freed. A fixed
// figure: glibc would raise it to the largest block freed so far, after which
// the buffers of the next big mail come from the arenas and stay there.
constexpr int kMapApartBytes = 256 << 10;

}  // namespace

void reserve_socket_states(boost::asio::io_context& context, std::size_t sockets) {
    const std::uint64_t limit = raise_open_file_limit().now;
    if (limit > 0) sockets = std::min<std::uint64_t>(sockets, limit / 2);
    std::vector<boost::asio::ip::tcp::socket> open;
    open.reserve(sockets);
    for (std::size_t i = 0; i < sockets; ++i) {
        boost::system::error_code ec;
        open.emplace_back(context);
        open.back().open(boost::asio::ip::tcp::v4(), ec);
        if (ec) break;
    }
}

void limit_malloc_arenas(unsigned cpus) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, cpus) * kArenasPerCpu));
    mallopt(M_MMAP_THRESHOLD, kMapApartBytes);
#else
    (void)cpus;
#endif
}

MemoryReturn::MemoryReturn() : thread_([this](std::stop_token stop) { run(stop); }) {}

MemoryReturn::~MemoryReturn() {
    thread_.request_stop();
    wake_.notify_all();
}

void MemoryReturn::run(std::stop_token stop) {
#if defined(__GLIBC__)
    std::size_t peak = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, stop, kLookEvery, [&stop] { return stop.stop_requested(); })) {
        // Bytes in chunks handed out; large blocks are mapped apart and go
        // back by themselves when freed.
        const std::size_t in_use = mallinfo2().uordblks;
        peak = std::max(peak, in_use);
        if (peak - in_use < kMemoryReturnSlack) continue;
        malloc_trim(0);
        peak = in_use;
    }
#else
    (void)stop;
#endif
}

}  // namespace corvane::platform
