/*
 * Hands out the next POP3 number from the highest in either table, e.g. inbox 7 and outbox 12 give
 * 13.
 */
#include "core/pop3_uid.hpp"

#include <algorithm>

#include "core/database.hpp"

namespace corvane {

Result<std::int64_t> next_pop3_uid(Db& db) {
    auto inbox = TRY(db.query_i64("SELECT MAX(pop3_uid) FROM inbox"));
    auto outbox = TRY(db.query_i64("SELECT MAX(pop3_uid) FROM outbox"));
    return std::max(inbox.value_or(0), outbox.value_or(0)) + 1;
}

}  // namespace corvane
