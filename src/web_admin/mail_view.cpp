// The mail view of one inbox or outbox mail (header fields, the body in a
// sandboxed frame or as text, the attachments found in the stored file) and
// the reassignment of an inbox mail to another employee.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/charset.hpp"
#include "common/files.hpp"
#include "common/gmime.hpp"
#include "core/database.hpp"
#include "core/db_async.hpp"
#include "embedded/web_admin_templates_mail_view_html.hpp"
#include "core/logging.hpp"
#include "common/mime.hpp"
#include "common/random.hpp"
#include "core/runtime.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/mail_pages.hpp"
#include "web_admin/render.hpp"
#include "common/text.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLogModule = "web_admin";

// The part's MIME type as "type/subtype" in lower case; a part without a
// Content-Type header is text/plain.
std::string mime_type_of(GMimeObject* part) {
    if (!g_mime_object_get_header(part, "Content-Type")) return "text/plain";
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    if (!ct) return "text/plain";
    GString_ mime(g_mime_content_type_get_mime_type(ct));
    return mime ? ascii_lower(mime.get()) : std::string("text/plain");
}

// The body of a leaf part after its transfer encoding is undone.
std::optional<std::string> transfer_decoded(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::string();
    auto stream = adopt(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) return std::nullopt;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (!array || array->len == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// A text part's body as UTF-8 text: transfer encoding undone, then the
// declared charset converted. nullopt when the charset is unknown or the
// bytes are not valid in it.
std::optional<std::string> decoded_text(GMimePart* part) {
    auto bytes = transfer_decoded(part);
    if (!bytes) return std::nullopt;
    return charset_to_utf8(*bytes, g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"));
}

std::uint64_t decoded_size(GMimeObject* part) {
    if (GMIME_IS_PART(part)) {
        auto bytes = transfer_decoded(GMIME_PART(part));
        return bytes ? bytes->size() : 0;
    }
    auto stream = adopt(g_mime_stream_mem_new());
    GMimeObject* inner = part;
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!message) return 0;
        inner = GMIME_OBJECT(message);
    } else {
        return 0;
    }
    if (g_mime_object_write_to_stream(inner, nullptr, stream.get()) < 0) return 0;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return array ? array->len : 0;
}

void walk(GMimeObject* part, std::optional<MailBody>& body, std::vector<AttachmentInfo>& attachments) {
    std::string type = mime_type_of(part);
    if (type == "text/plain" || type == "text/html") {
        if (body || !GMIME_IS_PART(part)) return;
        if (auto text = decoded_text(GMIME_PART(part))) body = MailBody{type, std::move(*text)};
        return;
    }
    if ((type == "multipart/mixed" || type == "multipart/related" || type == "multipart/alternative") &&
        GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), body, attachments);
        return;
    }
    const char* name = g_mime_object_get_content_type_parameter(part, "name");
    if (name) attachments.push_back(AttachmentInfo{name, type, decoded_size(part)});
}

}  // namespace

std::optional<MailBody> find_mail_body(GMimeObject* part, std::vector<AttachmentInfo>& attachments) {
    std::optional<MailBody> body;
    if (part) walk(part, body, attachments);
    return body;
}

namespace {

struct MailDetail {
    std::string mail_type;
    MailListRow row;
    std::optional<std::string> text_body;
    std::optional<std::string> html_body;
    std::string raw_content;
    std::vector<AttachmentInfo> attachments;
};

// The stored file is read as bytes, as the POP3 server serves it: the
// parser decodes each part's charset, so a mail in Latin-1 is shown like
// any other. Only a file that cannot be read falls back to the notice.
void fill_content(MailDetail& detail) {
    const std::string& path = detail.row.file_path;
    auto bytes = read_file(path);
    if (!bytes) {
        LOG_WARN(fmt::format("Failed to read email file {}: {}", path, bytes.error().message()));
        detail.raw_content =
            fmt::format("Unable to load email content. File may not exist or is corrupted.\n\nFile path: {}", path);
        return;
    }
    auto message = parse_mail(*bytes);
    detail.raw_content = utf8_make_valid(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    if (!message) {
        LOG_WARN(fmt::format("Failed to parse email: {}", message.error().message()));
        return;
    }
    // A header block past the parse's limit: the file is shown as it is.
    if (mail_body_unread(message->get())) return;
    auto body = find_mail_body(g_mime_message_get_mime_part(message->get()), detail.attachments);
    if (!body) return;
    // The file text is shown only when the mail has no body to show.
    std::string().swap(detail.raw_content);
    if (body->mime_type == "text/html")
        detail.html_body = std::move(body->text);
    else
        detail.text_body = std::move(body->text);
}

boost::asio::awaitable<std::optional<MailDetail>> load_mail_detail(const AppState& app, bool inbox,
                                                                   std::int64_t mail_id) {
    if (!app.db) co_return std::nullopt;
    auto row = co_await db_call(app.db, [inbox, mail_id](Db& db) -> Result<std::optional<MailListRow>> {
        auto st = TRY(db.prepare(fmt::format("{} WHERE m.id = ?", inbox ? kInboxRowSelect : kOutboxRowSelect)));
        st.bind_all(mail_id);
        if (!TRY(st.step())) return std::optional<MailListRow>{};
        return std::optional<MailListRow>(TRY(decode_mail_list_row(st, inbox ? "received_at" : "sent_at")));
    });
    if (!row || !*row) co_return std::nullopt;

    MailDetail detail;
    detail.mail_type = inbox ? "inbox" : "outbox";
    detail.row = std::move(**row);
    // Reading and parsing a whole mail runs on the pool of blocking threads.
    auto job = [detail = std::move(detail)]() mutable {
        fill_content(detail);
        return std::move(detail);
    };
    co_return co_await run_blocking(std::move(job));
}

// Puts `text`, HTML-escaped, in the place of `marker` in `page`, building the
// page once at its final size: a mail's text is by far the largest part of
// its page, and the templates would hold it several times over as it grows.
void splice_escaped(std::string& page, std::string_view marker, std::string_view text) {
    constexpr std::size_t kPiece = 64u << 10;
    std::size_t at = page.find(marker);
    if (at == std::string::npos) return;
    auto each_piece = [&](auto&& use) {
        for (std::size_t pos = 0; pos < text.size(); pos += kPiece) use(html_escape(text.substr(pos, kPiece)));
    };
    std::size_t escaped = 0;
    each_piece([&](const std::string& piece) { escaped += piece.size(); });
    std::string out;
    out.reserve(page.size() - marker.size() + escaped);
    out.append(page, 0, at);
    each_piece([&](const std::string& piece) { out += piece; });
    out.append(page, at + marker.size());
    page = std::move(out);
}

Response render_mail_view(const AppState& app, const MailDetail& d) {
    Data data;
    data.set("id", num(d.row.id));
    data.set("inbox", Data(d.mail_type == "inbox"));
    data.set("subject", d.row.subject.value_or("(No Subject)"));
    data.set("from_addr", d.row.from_addr);
    data.set("to_addr", d.row.to_addr);
    data.set("date", d.row.date);
    data.set("is_read", Data(d.row.is_read != 0));
    // The content shown stands in the page's data as a marker that no mail
    // can know in advance, and is escaped straight into the rendered page.
    bool has_text = !d.html_body && d.text_body;
    data.set("has_html", Data(d.html_body.has_value()));
    data.set("has_text", Data(has_text));
    const std::string marker = fmt::format("\x01{:016x}\x01", thread_random(0, UINT64_MAX - 1));
    data.set(d.html_body ? "html_body" : has_text ? "text_body" : "raw_content", marker);
    const std::string& shown = d.html_body ? *d.html_body : has_text ? *d.text_body : d.raw_content;
    List attachments;
    for (const auto& a : d.attachments) {
        Data item;
        item.set("filename", a.filename);
        item.set("content_type", a.content_type);
        item.set("size", std::to_string(a.size));
        attachments.push_back(std::move(item));
    }
    data.set("has_attachments", Data(!d.attachments.empty()));
    data.set("attachment_count", num(static_cast<std::int64_t>(d.attachments.size())));
    data.set("attachments", std::move(attachments));
    Response page = render_page(app, {.title = "View Email"}, embedded::web_admin_templates_mail_view_html, data);
    if (page.status == 200) splice_escaped(page.body, marker, shown);
    return page;
}

Reply view_mail(Request& req, bool inbox, std::int64_t mail_id) {
    auto detail = co_await load_mail_detail(req.app(), inbox, mail_id);
    if (!detail) co_return empty(404);
    co_return render_mail_view(req.app(), *detail);
}

}  // namespace

Reply view_inbox_mail(Request& req, Path<std::int64_t> mail_id) { return view_mail(req, true, *mail_id); }
Reply view_outbox_mail(Request& req, Path<std::int64_t> mail_id) { return view_mail(req, false, *mail_id); }

Reply reassign_mail(Request& req, Path<std::int64_t> mail_id_param) {
    // The body is read as a map: the last value of a key counts, other keys
    // are ignored.
    if (!is_form_content_type(req.content_type)) co_return form_type_refusal();
    auto params = parse_urlencoded(req.body);
    if (!params) co_return form_refusal(std::move(params.error()));
    std::optional<std::string> value;
    for (const auto& [k, v] : *params)
        if (k == "employee_id") value = v;
    if (!value) co_return text(400, "Missing employee_id");
    auto employee = parse_decimal<std::int64_t>(*value);
    if (!employee) co_return text(400, "Invalid employee_id");

    const AppState& app = req.app();
    std::int64_t mail_id = *mail_id_param;
    std::int64_t employee_id = *employee;
    if (!app.db) co_return text(500, "Database error");

    enum class Outcome { MailLookupFailed, NoMail, EmployeeLookupFailed, NoEmployee, UpdateFailed, Done };
    auto r = co_await db_call(app.db, [mail_id, employee_id](Db& db) -> Result<Outcome> {
        auto mail = db.query_i64("SELECT id FROM inbox WHERE id = ?", mail_id);
        if (!mail) return Outcome::MailLookupFailed;
        if (!*mail) return Outcome::NoMail;
        auto found = db.query_i64("SELECT id FROM employees WHERE id = ? AND is_active = 1", employee_id);
        if (!found) return Outcome::EmployeeLookupFailed;
        if (!*found) return Outcome::NoEmployee;
        if (!db.execute("UPDATE inbox SET employee_id = ? WHERE id = ?", employee_id, mail_id))
            return Outcome::UpdateFailed;
        return Outcome::Done;
    });
    // A job that never got the connection fails like the first lookup.
    Outcome outcome = r ? *r : Outcome::MailLookupFailed;
    switch (outcome) {
        case Outcome::MailLookupFailed:
        case Outcome::EmployeeLookupFailed: co_return text(500, "Database error");
        case Outcome::NoMail: co_return text(404, "Mail not found");
        case Outcome::NoEmployee: co_return text(400, "Employee not found or inactive");
        case Outcome::UpdateFailed: co_return text(500, "Failed to update mail assignment");
        case Outcome::Done: break;
    }
    LOG_INFO(fmt::format("Mail {} reassigned to employee {}", mail_id, employee_id));
    co_return text(200, "Mail reassigned successfully");
}

}  // namespace corvane::web
