// The machine's network adapters and their unicast addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvane::platform {

// The address of every adapter, IPv4 and IPv6 alike, whatever the adapter's
// state, in the order the operating system reports them, as text: IPv4 in
// dotted decimal, IPv6 in the compressed lower-case form (RFC 5952) without
// a zone suffix. The error carries the system's message.
Result<std::vector<std::string>> interface_addresses();

// The text form of a raw address: 4 bytes (IPv4) or 16 bytes (IPv6), in
// network byte order; empty for any other length.
std::string address_text(std::span<const std::uint8_t> bytes);

}  // namespace corvane::platform
