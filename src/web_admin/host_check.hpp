// The names under which the console answers. A page of another site whose
// name the attacker makes resolve to this machine (DNS rebinding) sends its
// own name in Host, and its Origin agrees with that Host: only the Host
// itself tells such a request from the administrator's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web {

// The environment variable with further names of the console (for a proxy
// in front of it), comma-separated.
inline constexpr const char* kAdminHostsVariable = "CORVANE_ADMIN_HOSTS";

class ConsoleHosts {
public:
    ConsoleHosts() = default;
    // `names`: host names besides the IP literals and "localhost"; compared
    // without regard to ASCII case.
    explicit ConsoleHosts(std::vector<std::string> names);

    // "localhost", the machine's host name (short and fully qualified) and
    // the names of CORVANE_ADMIN_HOSTS. Blocking: the fully qualified name
    // is looked up with the resolver.
    static ConsoleHosts of_this_machine();

    // Whether a request with this Host header value (nullopt: none) is for
    // the console: an IPv4 literal, an IPv6 literal in brackets, or one of
    // the names, each optionally followed by ":" and a port. A name may
    // end with one dot (the fully qualified form).
    bool allows(std::optional<std::string_view> host) const;

    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

// The names of a CORVANE_ADMIN_HOSTS value: split at commas, trimmed of
// ASCII white space, empty pieces dropped, lower-cased.
std::vector<std::string> parse_admin_hosts(std::string_view value);

}  // namespace corvane::web
