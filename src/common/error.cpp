/*
 * Turns an error and its causes into report text, makes errors from errno values, and ends the
 * process on unrecoverable states.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {

std::string Error::report() const {
    std::string out = "Error: " + message_;
    if (!causes_.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes_.size(); ++i) {
            out += "\n    ";
            // Numbered from 0, and only when two or more causes exist.
            if (causes_.size() > 1) out += fmt::format("{}: ", i);
            out += causes_[i];
        }
    }
    return out;
}

Error os_error(int code) {
    char buf[256];
    // The GNU form of strerror_r returns the text itself, which may or may not be written into
    // buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, code));
}

Error last_os_error() { return os_error(errno); }

void fatal(std::string_view message) {
    // The precision bounds the print, since a string_view need not end in a null byte; the flush
    // keeps the message from being lost at abort.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvane
