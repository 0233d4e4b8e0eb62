// POSIX adapter enumeration (getifaddrs).
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace corvane::platform {

std::string address_text(std::span<const std::uint8_t> bytes) {
    char buf[INET6_ADDRSTRLEN] = {0};
    int family = bytes.size() == 4 ? AF_INET : bytes.size() == 16 ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC) return {};
    // glibc writes IPv6 the RFC 5952 way: lower case, the longest run of two
    // or more zero groups (the first of equal runs) as "::", IPv4-mapped
    // addresses with a dotted tail.
    if (!::inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
    return buf;
}

Result<std::vector<std::string>> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(last_os_error());
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

    std::vector<std::string> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        const sockaddr* sa = it->ifa_addr;
        if (!sa) continue;
        if (sa->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            out.push_back(address_text({reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4}));
        } else if (sa->sa_family == AF_INET6) {
            // The scope id lives beside the address, so the text carries no
            // "%eth0" suffix.
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            out.push_back(address_text({reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16}));
        }
    }
    return out;
}

}  // namespace corvane::platform
