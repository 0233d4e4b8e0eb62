// Reading a mail: the parse that every reader of stored or fetched mail
// shares, and header values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "common/error.hpp"
#include "common/gmime.hpp"

namespace corvane {

// How much of a mail is parsed. A mail past them is still stored whole and
// served as it is; only the parse stops.
struct MailLimits {
    // The top-level header block: the fields that begin within its first
    // this many bytes are read; a longer block leaves the body unparsed.
    std::size_t max_header_block = 256u << 10;
    // Parts below the top-level one, counted in message order, and the bytes
    // of their header blocks (and of the mails forwarded in them) together:
    // the parse ends before the part that goes past either. (The parser's objects for a part or a header line
    // cost many times its bytes, and GLib keeps them for its next use.)
    std::size_t max_parts = 1000;
    std::size_t max_part_headers = 64u << 10;
};

// Parses a whole message within `limits`. Of the top-level header only the
// fields a reader of a stored mail asks for are kept (From, To, Subject,
// Message-ID, Date, MIME-Version and the MIME fields Content-Type,
// -Transfer-Encoding, -Disposition, -ID, -Description, -Location, -Base and
// -Language), the first of each name. Empty input gives an empty message. Lines before and between
// the header lines that are no header field are passed over, as the upstream
// server's envelope does; bytes with no header at all give a message with an
// empty header whose body is all of them.
Result<GPtr<GMimeMessage>> parse_mail(std::string_view raw, const MailLimits& limits = {});

// True when parse_mail left the body of `message` unread (its header block
// was past the limit): the message has the header values and an empty body.
bool mail_body_unread(GMimeMessage* message);

// The value of the first header named `name` (ASCII case ignored) of a
// part, unfolded and with RFC 2047 words decoded; empty when missing.
std::string header_value(GMimeObject* object, const char* name);

}  // namespace corvane
