// The parts of the service-control layer that every platform shares: error
// texts, state names and the command-line quoting rules.
#include "platform/service_control.hpp"

#include <charconv>

namespace corvane::platform {

namespace {
// Every error of this layer carries exactly this message, and scm_error_code compares against it
// to tell the layer's errors from any other Error.
constexpr std::string_view kWinapiMessage = "IO error in winapi call";
// scm_error_code searches for the last occurrence of this marker, so a text that itself contains
// it still yields the trailing number.
constexpr std::string_view kCodeMarker = " (os error ";
}  // namespace

// Numbers without a case here, such as 0 or a raw errno value, all get "Unknown error".
std::string scm_error_text(std::uint32_t code) {
    switch (code) {
        case scm_error::kFileNotFound: return "The system cannot find the file specified.";
        case scm_error::kAccessDenied: return "Access is denied.";
        case scm_error::kCallNotImplemented:
            return "This function is not supported on this system.";
        case scm_error::kInvalidName:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case scm_error::kBadExeFormat: return "The service executable is not a valid program.";
        case scm_error::kFilenameTooLong: return "The filename or extension is too long.";
        case scm_error::kInvalidServiceControl:
            return "The requested control is not valid for this service.";
        case scm_error::kServiceRequestTimeout:
            return "The service did not respond to the start or control request in a timely fashion.";
        case scm_error::kServiceAlreadyRunning: return "An instance of the service is already running.";
        case scm_error::kServiceDoesNotExist:
            return "The specified service does not exist as an installed service.";
        case scm_error::kServiceCannotAcceptCtrl:
            return "The service cannot accept control messages at this time.";
        case scm_error::kServiceNotActive: return "The service has not been started.";
        case scm_error::kFailedServiceControllerConnect:
            return "The service process could not connect to the service controller.";
        case scm_error::kProcessAborted: return "The process terminated unexpectedly.";
        case scm_error::kServiceExists: return "The specified service already exists.";
        case scm_error::kInternalError: return "An internal error occurred.";
        default: return "Unknown error";
    }
}

Error scm_failure(std::uint32_t code) { return scm_failure(code, scm_error_text(code)); }

// The single cause ends in the number, so scm_error_code can read it back. For example, 1060 with
// its standard text gives "The specified service does not exist as an installed service. (os error
// 1060)".
Error scm_failure(std::uint32_t code, std::string_view text) {
    return Error(std::string(kWinapiMessage), {fmt::format("{}{}{})", text, kCodeMarker, code)});
}

// Returns 0 unless the cause ends in the marker, the decimal digits and a closing parenthesis with
// nothing after it. "… (os error 5)" yields 5, while "… (os error 5) x" or a number too large for
// uint32 yields 0.
std::uint32_t scm_error_code(const Error& error) {
    if (error.message() != kWinapiMessage || error.causes().empty()) return 0;
    const std::string& cause = error.causes().front();
    const auto at = cause.rfind(kCodeMarker);
    if (at == std::string::npos) return 0;
    const char* first = cause.data() + at + kCodeMarker.size();
    const char* last = cause.data() + cause.size();
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(first, last, code);
    // The first check returns 0 before the dereference when the digits run to the end of the
    // cause.
    if (ec != std::errc() || end + 1 != last || *end != ')') return 0;
    return code;
}

bool is_registry_refusal(const Error& error) {
    // front() is reached only when scm_error_code found a number, which needs a non-empty cause
    // list.
    return scm_error_code(error) == scm_error::kAccessDenied && error.causes().front().starts_with(kUnsafeRegistryText);
}

std::string_view service_state_name(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped: return "Stopped";
        case ServiceState::StartPending: return "StartPending";
        case ServiceState::StopPending: return "StopPending";
        case ServiceState::Running: return "Running";
        case ServiceState::ContinuePending: return "ContinuePending";
        case ServiceState::PausePending: return "PausePending";
        case ServiceState::Paused: return "Paused";
    }
    // Reached by a value cast from a number outside 1 to 7.
    return "Unknown";
}

std::string quote_command_line_argument(std::string_view argument) {
    // Backslashes alone do not force quoting: they are literal unless they precede a quote.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    // Backslashes are counted, not written, until the next character decides whether they must be
    // doubled.
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote escaped.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

// An empty or all-blank line gives no arguments. Unquoted spaces and tabs separate arguments, and
// each unescaped quote switches quoted mode without being kept.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t count = 0;
                // The whole run is consumed first, because its meaning depends on what follows it.
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Before a quote, 2n backslashes give n and the quote still toggles, while
                    // 2n+1 give n and a literal quote. For example, \\\" yields \".
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    // Not followed by a quote, every backslash is kept as written.
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // "" inside quotes is one literal quote.
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // Pushed even when empty, so `""` yields one empty argument, the form
        // quote_command_line_argument gives for an empty string.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace corvane::platform
