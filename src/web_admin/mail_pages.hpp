// The pieces of the mail lists and the mail view that need no request: the
// row record, the pager's window, the shown date of a Date header, and the
// walk that picks a mail's body and lists its attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmime/gmime.h>

#include "common/error.hpp"

namespace corvane {
class Statement;
}

namespace corvane::web {

// One inbox or outbox row joined with its employee's display name.
struct MailListRow {
    std::int64_t id = 0;
    std::string message_id;
    std::int64_t employee_id = 0;
    std::string from_addr;
    std::string to_addr;
    std::optional<std::string> subject;
    std::string date;  // received_at (inbox) or sent_at (outbox)
    std::int64_t is_read = 0;
    std::int64_t is_deleted = 0;
    std::int64_t pop3_uid = 0;
    std::string file_path;
    std::optional<std::string> display_name;
};

// The selected columns and joins of both tables, up to the WHERE.
inline constexpr std::string_view kInboxRowSelect =
    "SELECT m.id, m.message_id, m.employee_id, m.from_addr, m.to_addr, m.subject, m.received_at, m.is_read, "
    "m.is_deleted, m.pop3_uid, m.file_path, e.display_name FROM inbox m LEFT JOIN employees e ON m.employee_id = e.id";
inline constexpr std::string_view kOutboxRowSelect =
    "SELECT m.id, m.message_id, m.employee_id, m.from_addr, m.to_addr, m.subject, m.sent_at, 0 as is_read, "
    "m.is_deleted, m.pop3_uid, m.file_path, e.display_name FROM outbox m LEFT JOIN employees e ON m.employee_id = e.id";

// Reads a row of either select; `date_column` is received_at or sent_at.
Result<MailListRow> decode_mail_list_row(const Statement& row, std::string_view date_column);

// ------------------------------------------------------------------ pager

struct PagerItem {
    enum Kind { Link, Current, Ellipsis } kind;
    std::int64_t page = 0;  // Link and Current
    bool operator==(const PagerItem&) const = default;
};

// The entries between "Previous" and "Next" for page `page` of `total_pages`:
// the first page and an ellipsis when far from it, a window of five numbers,
// then an ellipsis and the last page when far from it.
std::vector<PagerItem> pager_items(std::int64_t page, std::int64_t total_pages);

// The query string of a pager link: "?page=N", then "&search=" and the
// percent-encoded term when there is one.
std::string pager_href(std::int64_t page, std::string_view search);

// --------------------------------------------------------------- Date header

// The date and time as written in a Date header (RFC 2822, else RFC 3339),
// in its own offset, as "YYYY-MM-DD HH:MM:SS"; nullopt when it is neither.
std::optional<std::string> shown_mail_date(std::string_view header);

// ------------------------------------------------------------------ the body

struct AttachmentInfo {
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;
    bool operator==(const AttachmentInfo&) const = default;
};

struct MailBody {
    std::string mime_type;  // "text/plain" or "text/html"
    std::string text;
};

// Walks the part depth first: the first text/plain or text/html part whose
// body decodes is the body; multipart/mixed, related and alternative are
// descended; any other part with a Content-Type `name` is appended to
// `attachments`. The walk visits the whole tree.
std::optional<MailBody> find_mail_body(GMimeObject* part, std::vector<AttachmentInfo>& attachments);

}  // namespace corvane::web
