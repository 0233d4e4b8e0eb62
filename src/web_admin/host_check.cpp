/*
 * Builds the set of host names the console answers to and checks a Host header value against it.
 * of_this_machine gathers "localhost", the machine's host name with its first label, the
 * resolver's canonical name and the names of the environment variable, and the constructor
 * lower-cases, sorts and de-duplicates them. allows splits off an optional port, accepts any IPv4
 * literal or bracketed IPv6 literal, and otherwise compares the name, less one trailing dot,
 * without regard to ASCII case.
 */
#include "web_admin/host_check.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

// At most five digits, so the value cannot overflow before the range check. "65536" passes the
// length test and is refused by the final comparison, and an empty port ("host:") is refused.
bool is_port(std::string_view s) {
    if (s.empty() || s.size() > kMaxPortDigits) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= kMaxPort;
}

// (inet_pton reads up to a NUL; a NUL inside the value is no literal.)
bool is_ipv4_literal(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    in_addr out{};
    return ::inet_pton(AF_INET, std::string(s).c_str(), &out) == 1;
}

bool is_ipv6_literal(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    in6_addr out{};
    return ::inet_pton(AF_INET6, std::string(s).c_str(), &out) == 1;
}

// Adds a name and, when it is qualified, its first label.
void add_with_short_form(std::vector<std::string>& out, std::string_view name) {
    if (name.empty()) return;
    out.push_back(ascii_lower(name));
    // The dot must not be first, so ".example" adds no empty short form; "mail.example.org" adds
    // both "mail.example.org" and "mail".
    if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) out.push_back(ascii_lower(name.substr(0, dot)));
}

}  // namespace

ConsoleHosts::ConsoleHosts(std::vector<std::string> names) : names_(std::move(names)) {
    // Lower-casing before sorting lets unique collapse "Host" and "host" into one entry.
    for (auto& n : names_) n = ascii_lower(n);
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

ConsoleHosts ConsoleHosts::of_this_machine() {
    std::vector<std::string> names{std::string(kLocalhost)};
    char own[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name stays
    // NUL-terminated even when gethostname truncates it.
    if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
        add_with_short_form(names, own);
        // The fully qualified name is the canonical name the resolver gives
        // for the host name (as `hostname -f` shows it).
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(own, nullptr, &hints, &found) == 0) {
            // The canonical name may be absent; freeaddrinfo runs only after a successful call,
            // the only case in which found was filled.
            if (found && found->ai_canonname) add_with_short_form(names, found->ai_canonname);
            ::freeaddrinfo(found);
        }
    }
    if (const char* listed = std::getenv(kAdminHostsVariable))
        for (auto& n : parse_admin_hosts(listed)) names.push_back(std::move(n));
    return ConsoleHosts(std::move(names));
}

bool ConsoleHosts::allows(std::optional<std::string_view> host) const {
    if (!host) return false;
    std::string_view h = *host;
    std::string_view port;
    // Inside brackets only an IPv6 literal is accepted, and after ']' only nothing or ":" and a
    // port: "[::1]:8080" passes, while "[::1]x" and "[localhost]" are refused.
    if (h.starts_with('[')) {
        std::size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
        return is_ipv6_literal(h.substr(1, close - 1));
    }
    // The first colon splits off the port, so an unbracketed IPv6 literal such as "::1" is
    // refused: its port text ":1" holds a colon and fails is_port.
    if (std::size_t colon = h.find(':'); colon != std::string_view::npos) {
        port = h.substr(colon + 1);
        h = h.substr(0, colon);
        if (!is_port(port)) return false;
    }
    if (h.empty()) return false;
    // Any IPv4 literal is accepted, whether or not it is an address of this machine.
    if (is_ipv4_literal(h)) return true;
    if (h.ends_with('.')) h.remove_suffix(1);
    // A lone "." becomes empty here and is refused.
    if (h.empty()) return false;
    if (ascii_iequals(h, kLocalhost)) return true;
    return std::any_of(names_.begin(), names_.end(), [h](const std::string& n) { return ascii_iequals(h, n); });
}

// For " a.example , ,B " this yields "a.example" and "b"; the last piece, with no comma after it,
// is the rest of the value.
std::vector<std::string> parse_admin_hosts(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        std::size_t comma = value.find(',');
        std::string_view piece = trim_ascii_space(value.substr(0, comma));
        if (!piece.empty()) out.push_back(ascii_lower(piece));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace corvane::web
