/*
 * Runs g_mime_init a single time, however many threads call ensure_gmime.
 */
#include "common/gmime.hpp"

#include <mutex>

namespace corvane {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace corvane
