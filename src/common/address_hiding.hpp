// Hiding the sender of a mail in the header block that an employee is
// served: the addresses of the sender headers become the placeholder, and so
// does every other occurrence of them in the header block.
#pragma once

#include <cstddef>
#include <memory>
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

// The limits that keep the rewrite of a header block of any size within a
// small buffer (HeaderBlockHider).
struct HeaderHidingLimits {
    // A field (a line with its continuation lines) of up to this many bytes
    // is rewritten whole, as hide_header_addresses describes. A longer one is
    // taken in parts, each cut where no address can stand across the cut
    // (after white space or a separator that is not near a quote):
    // - a sender field shows its name and colon, then one space and the
    //   placeholder, for all of its value; its addresses are still learnt;
    // - another field has the sender addresses replaced in each part, which
    //   serves the same bytes as the whole field would; where no such cut
    //   stands within this many bytes, the rest of the field is served as
    //   the placeholder when there are sender addresses to hide.
    std::size_t field = 256 * 1024;
    // The most bytes of sender addresses remembered (each counted with what
    // it costs to keep). Past it every address in the other fields is
    // replaced, whoever it belongs to; so is it after a sender field whose
    // addresses could not all be read (no cut within the field limit).
    std::size_t addresses = 1024 * 1024;
};

// The rewrite of a header block taken in pieces of any size. The header
// block is given twice or more: once to learn(), which finds the sender
// addresses, then to rewrite() for each text built from it (the first to
// count the bytes, the next to serve them, say). Its memory stays within a
// few times the field limit whatever the header block holds.
class HeaderBlockHider {
public:
    explicit HeaderBlockHider(HeaderHidingLimits limits = {});
    HeaderBlockHider(HeaderBlockHider&& other) noexcept;
    HeaderBlockHider& operator=(HeaderBlockHider&& other) noexcept;
    ~HeaderBlockHider();

    // The next piece of the header block, then its end.
    void learn(std::string_view piece);
    void end_learning();

    // The next piece of the header block, from its start, rewritten and
    // appended to `out`; end_rewrite appends what its end completes and
    // readies the next rewrite from the start.
    void rewrite(std::string_view piece, std::string& out);
    void end_rewrite(std::string& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
// Fields and address lists past `limits` are handled as HeaderHidingLimits
// says. HeaderBlockHider gives the same text in pieces.
std::string hide_header_addresses(std::string_view headers, HeaderHidingLimits limits = {});

}  // namespace corvane
