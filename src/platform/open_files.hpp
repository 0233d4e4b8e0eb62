// How many files and sockets the process may hold open at once.
//
// The servers hold one descriptor per connection; the soft limit that a
// POSIX process inherits is often 1024, below the connections the POP3
// server and the SMTP relay are meant to carry together. Windows has no such
// per-process limit on sockets, so there this is a no-op.
#pragma once

#include <cstdint>

namespace corvane::platform {

struct OpenFileLimit {
    std::uint64_t before = 0;  // the soft limit found (0: unknown)
    std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Raises the soft limit to the hard one, once per process; later calls
// return what the first one did. Never fails: a limit that cannot be raised
// stays as it was.
OpenFileLimit raise_open_file_limit();

// True for an accept error that says the process or the system has no room
// for another descriptor or buffer right now: the listener is fine and
// accepting again a little later may succeed.
bool is_resource_exhaustion(int error_number);

}  // namespace corvane::platform
