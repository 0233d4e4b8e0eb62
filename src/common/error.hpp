// The one error type of the system: a message and a chain of causes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // The top-level message only, without causes.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }

    // Wraps this error as the cause of a new one with the given message.
    [[nodiscard]] Error context(std::string message) const {
        std::vector<std::string> chain;
        chain.reserve(causes_.size() + 1);
        chain.push_back(message_);
        chain.insert(chain.end(), causes_.begin(), causes_.end());
        return Error(std::move(message), std::move(chain));
    }

    // "Error: <message>" followed, when there are causes, by an empty line,
    // "Caused by:" and one indented line per cause (numbered when more than one).
    [[nodiscard]] std::string report() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error of a failed system call, with the operating system's message
// for errno `code` (for example "No such file or directory (os error 2)").
Error os_error(int code);
// os_error(errno)
Error last_os_error();

// Ends the process for a state the program cannot recover from.
[[noreturn]] void fatal(std::string_view message);

}  // namespace corvane

// Unwraps a Result inside a function that returns a Result or Status,
// returning the error unchanged. Usage: auto v = TRY(f());
#define CORVANE_TRY_CONCAT_(a, b) a##b
#define CORVANE_TRY_NAME_(line) CORVANE_TRY_CONCAT_(corvane_try_, line)
#define CORVANE_TRY_IMPL_(ret, expr)                                             \
    __extension__({                                                               \
        auto&& CORVANE_TRY_NAME_(__LINE__) = (expr);                              \
        if (!CORVANE_TRY_NAME_(__LINE__))                                         \
            ret ::std::unexpected(std::move(CORVANE_TRY_NAME_(__LINE__)).error()); \
        std::move(CORVANE_TRY_NAME_(__LINE__)).value();                           \
    })
#define TRY(expr) CORVANE_TRY_IMPL_(return, expr)
// Not for coroutines: g++ 12 mishandles co_return inside a statement
// expression, so coroutines test their results explicitly.

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const corvane::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
