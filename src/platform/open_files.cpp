// POSIX: RLIMIT_NOFILE.
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <mutex>

namespace corvane::platform {
namespace {

OpenFileLimit raise_once() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
    OpenFileLimit out{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_cur)};
    if (lim.rlim_cur == lim.rlim_max) return out;
    rlimit wanted = lim;
    wanted.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is refused by Linux for RLIMIT_NOFILE (it caps
    // at fs.nr_open): fall back to that cap.
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0 && lim.rlim_max == RLIM_INFINITY) {
        wanted.rlim_cur = 1u << 20;
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return out;
    }
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) out.now = static_cast<std::uint64_t>(lim.rlim_cur);
    return out;
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
    static std::once_flag once;
    static OpenFileLimit result;
    std::call_once(once, [] { result = raise_once(); });
    return result;
}

bool is_resource_exhaustion(int error_number) {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

}  // namespace corvane::platform
