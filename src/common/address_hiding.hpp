// Hiding the sender of a mail in the header block that an employee is
// served: the addresses of the sender headers become the placeholder, and so
// does every other occurrence of them in the header block.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The header names whose every address is hidden (lower case).
inline constexpr std::string_view kHiddenAddressHeaders[] = {
    "from",           "reply-to",        "sender",         "return-path",
    "resent-from",    "resent-sender",   "resent-reply-to", "mail-followup-to",
    "mail-reply-to",  "disposition-notification-to",        "return-receipt-to",
    "errors-to",      "x-original-from",
};

// `headers` is a header block: its lines, each ended by a line feed (a CR
// before it is part of the line end; the last may lack its line feed at the
// end of a mail without a body), without the empty line that ends it.
// Returns it with every line that ended in a line feed ended by CR LF, and:
// - in the fields named in kHiddenAddressHeaders (the name in any letter
//   case, white space allowed before the colon, folded lines included) every
//   address replaced by HIDDEN_ADDRESS_PLACEHOLDER; a display name or comment
//   holding an address is dropped, a null address ("<>") stays;
// - in every other field each occurrence of one of those addresses (letter
//   case aside) replaced by the placeholder, so that trace and
//   authentication fields keep their shape but not the address.
std::string hide_header_addresses(std::string_view headers);

}  // namespace corvane
