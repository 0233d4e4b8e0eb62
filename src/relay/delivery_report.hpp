// The delivery report a sending employee gets in their own mailbox when some
// recipients of a mail that went out could not be reached: a report of
// RFC 3464 (multipart/report; report-type=delivery-status) with a readable
// part, one status block per failed recipient with the upstream's reply, and
// the header block of the mail as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/time_text.hpp"
#include "core/config.hpp"
#include "core/own_inbox_mail.hpp"
#include "net/upstream_message.hpp"

namespace corvane {

struct FailedRecipient {
    std::string recipient;  // as it was to be sent to
    bool permanent = false;  // a 5xx refusal, or an address that can never be used
    // The upstream's reply when it refused, else empty.
    std::string reply;
    // Why it failed, as the log says it.
    std::string reason;
};

// The report on `mail`, which went to `delivered` recipients, for
// `employee_id`, drawn up at `now`.
OwnInboxMail delivery_report(const SmtpConfig& smtp, std::int64_t employee_id, const ReceivedMail& mail,
                             std::size_t delivered, const std::vector<FailedRecipient>& failed, SystemTime now);

}  // namespace corvane
