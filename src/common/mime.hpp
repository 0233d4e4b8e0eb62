// Reading a mail: the parse that every reader of stored or fetched mail
// shares, and header values.
#pragma once

#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "common/error.hpp"
#include "common/gmime.hpp"

namespace corvane {

// Parses a whole message. Empty input gives an empty message. Lines before
// the first header line are passed over, as the upstream server's envelope
// does; bytes with no header at all give a message with an empty header.
Result<GPtr<GMimeMessage>> parse_mail(std::string_view raw);

// The value of the first header named `name` (ASCII case ignored) of a
// part, unfolded and with RFC 2047 words decoded; empty when missing.
std::string header_value(GMimeObject* object, const char* name);

}  // namespace corvane
