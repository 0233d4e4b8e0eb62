// A mail the gateway itself puts into an employee's mailbox (the relay's
// delivery report): stored as a fetched mail is, an inbox mail file and an
// unread inbox row assigned to the employee, which the POP3 server serves.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/database.hpp"

namespace corvane {

struct OwnInboxMail {
    std::int64_t employee_id = 0;
    // The row's header values, as the intake takes them from a mail.
    std::string message_id;
    std::string from_addr;
    std::string to_addr;
    std::string subject;
    std::string bytes;  // the whole mail, CR LF line ends
};

struct StoredInboxMail {
    std::string file_path;
    std::int64_t pop3_uid = 0;
    std::int64_t row_id = 0;
};

// Writes the file under ./emails/inbox/{YYYY-MM}/{ms}_{r}.eml (a temporary
// name flushed to disk, then its own name, never replacing a file), then its
// row with the next pop3_uid in one transaction. On a failure neither stays.
boost::asio::awaitable<Result<StoredInboxMail>> store_own_inbox_mail(const DbPool& db, OwnInboxMail mail);

}  // namespace corvane
