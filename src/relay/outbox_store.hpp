// The relay's outbox: one copy of an accepted mail per recipient, each a
// file under emails/outbox/<month>/ and a row of the outbox table, kept
// whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/upstream_message.hpp"

namespace corvane {

struct OutboxCopy {
    std::string file_path;
    std::string message_id;
    std::string sent_at;
    std::int64_t pop3_uid = 0;
    std::int64_t row_id = 0;
};
// Told whether the mail is kept (true once every file and row is on disk),
// on the thread that learns it, before the store's caller resumes: an
// upstream send waiting for it goes on without a detour through the caller.
using StoreOutcome = std::move_only_function<void(bool stored)>;

// Keeps the mail whole or not at all: one outbox file per recipient (never
// replacing one), then all their rows in one transaction. On any failure no
// file and no row of the mail stays.
boost::asio::awaitable<Result<std::vector<OutboxCopy>>> store_outbox_copies(std::int64_t employee_id,
                                                                            const SmtpConfig& smtp,
                                                                            const std::vector<std::string>& recipients,
                                                                            const ReceivedMail& mail, const DbPool& db,
                                                                            StoreOutcome told = {});

}  // namespace corvane
