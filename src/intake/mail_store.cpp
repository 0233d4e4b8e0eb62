#include "intake/mail_store.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "intake/assignment_engine.hpp"
#include "common/charset.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "core/logging.hpp"
#include "core/pop3_uid.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "imap_poller";

// Room left for "{ms}_{r}_" before the name and the temporary suffix the
// atomic write adds, within the 255 bytes of one file-name component.
constexpr std::size_t kMaxSafeNameBytes = 200;
constexpr std::size_t kMaxKeptExtensionBytes = 16;
// Draws of a new random number when a file name is taken.

// The bytes of a GMime memory stream.
std::string stream_bytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!array || array->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The content of a leaf part, decoded by its transfer encoding.
Result<std::string> decoded_content(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::string();
    auto stream = adopt(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0)
        return fail("cannot decode the body of the part");
    return stream_bytes(stream.get());
}

// Where the body of the message starts in the raw bytes: after the first
// empty line; the end when there is none.
std::size_t body_offset(std::string_view raw) {
    if (raw.starts_with("\r\n")) return 2;
    if (raw.starts_with("\n")) return 1;
    std::size_t lf = raw.find("\n\n");
    std::size_t crlf = raw.find("\n\r\n");
    std::size_t best = std::string_view::npos;
    if (lf != std::string_view::npos) best = lf + 2;
    if (crlf != std::string_view::npos && (best == std::string_view::npos || crlf + 3 < best)) best = crlf + 3;
    return best == std::string_view::npos ? raw.size() : best;
}

// Decodes base64 or quoted-printable text the way the parts' own contents are.
std::string decode_transfer(std::string_view bytes, GMimeContentEncoding encoding) {
    if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
        encoding != GMIME_CONTENT_ENCODING_UUENCODE)
        return std::string(bytes);
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    std::string out(g_mime_encoding_outlen(&state, bytes.size()) + 16, '\0');
    std::size_t n = g_mime_encoding_step(&state, bytes.data(), bytes.size(), out.data());
    out.resize(n);
    return out;
}

// Runs `write` with fresh random numbers until it finds a free name. The
// file's folder is not flushed here: the store flushes each folder once
// (prepare_mail).
template <class MakePath>
Result<std::string> write_new_file(MakePath make_path, std::string_view bytes) {
    auto written = TRY(write_file_new_named(make_path, bytes, FolderSync::Later));
    return std::move(written.path);
}

// True when `line` (without its line break) is the delimiter "--{boundary}",
// or with `final` the close delimiter "--{boundary}--", followed only by
// spaces or tabs (GMime's rule).
bool is_delimiter(std::string_view line, std::string_view boundary, bool final) {
    if (!line.starts_with("--")) return false;
    line.remove_prefix(2);
    if (!line.starts_with(boundary)) return false;
    line.remove_prefix(boundary.size());
    if (final) {
        if (!line.starts_with("--")) return false;
        line.remove_prefix(2);
    }
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The bodies of the direct subparts of a multipart `body`, as sent: each
// part runs from the end of its delimiter line to the line break before the
// next delimiter line (RFC 2046), and its body from the end of its header.
std::vector<std::string_view> sent_part_bodies(std::string_view body, std::string_view boundary) {
    std::vector<std::string_view> out;
    std::size_t part_start = std::string_view::npos;  // none before the first delimiter
    std::size_t pos = 0;
    auto close_part = [&](std::size_t end) {
        std::string_view part = body.substr(part_start, end - part_start);
        out.push_back(part.substr(body_offset(part)));
    };
    while (pos < body.size()) {
        std::size_t eol = body.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? body.size() : eol + 1;
        std::string_view line = body.substr(pos, next - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        bool final = is_delimiter(line, boundary, true);
        if (final || is_delimiter(line, boundary, false)) {
            if (part_start != std::string_view::npos) {
                // The line break before the delimiter belongs to the delimiter.
                std::size_t end = pos;
                if (end > part_start && body[end - 1] == '\n') --end;
                if (end > part_start && body[end - 1] == '\r') --end;
                close_part(end);
            }
            if (final) return out;
            part_start = next;
        }
        pos = next;
    }
    if (part_start != std::string_view::npos) close_part(body.size());  // no close delimiter
    return out;
}

// The bytes an attachment file holds: the part's body as sent, decoded only
// by its transfer encoding. Without the bytes as sent (GMime split the parts
// differently), what GMime decoded is taken instead.
Result<std::string> attachment_content(GMimeObject* part, std::optional<std::string_view> sent_body) {
    if (sent_body) {
        auto encoding = g_mime_content_encoding_from_string(header_value(part, "Content-Transfer-Encoding").c_str());
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
            return decode_transfer(*sent_body, encoding);
        return std::string(*sent_body);
    }
    if (GMIME_IS_PART(part)) return decoded_content(GMIME_PART(part));
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner) return std::string();
        auto stream = adopt(g_mime_stream_mem_new());
        if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get()) < 0)
            return fail("cannot decode the body of the part");
        return stream_bytes(stream.get());
    }
    return std::string();
}

// Parts nested deeper than this add nothing to the keyword text.
constexpr int kMaxKeywordPartDepth = 32;

bool is_attachment(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// Adds one piece of the keyword text on a line of its own, so that the end
// of one piece and the start of the next never read as one word.
void append_piece(std::string& out, std::string_view piece) {
    if (!out.empty()) out += '\n';
    out.append(piece);
}

// "Name: value" for every header of `object`, values decoded.
void append_headers(GMimeObject* object, std::string& out) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* value = g_mime_header_get_value(header);
        append_piece(out, fmt::format("{}: {}", g_mime_header_get_name(header), value ? value : ""));
    }
}

// The keyword text of `part` and the parts below it (see mail_body_text);
// `with_headers` is false for the top-level part, whose header is the mail's.
void append_keyword_text(GMimeObject* part, bool with_headers, int depth, std::string& out) {
    if (depth > kMaxKeywordPartDepth) return;
    if (with_headers) append_headers(part, out);
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            append_keyword_text(g_mime_multipart_get_part(multipart, i), true, depth + 1, out);
        return;
    }
    if (is_attachment(part)) return;
    if (GMIME_IS_MESSAGE_PART(part)) {
        // A mail forwarded inline: its header and its text count as well.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner) return;
        append_headers(GMIME_OBJECT(inner), out);
        if (GMimeObject* body = g_mime_message_get_mime_part(inner)) append_keyword_text(body, false, depth + 1, out);
        return;
    }
    if (!GMIME_IS_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* media = type ? g_mime_content_type_get_media_type(type) : "text";
    if (g_ascii_strcasecmp(media, "text") != 0) return;
    GMimePart* leaf = GMIME_PART(part);
    // The unrestricted raw form of RFC 2045 is not read as text.
    if (g_mime_part_get_content_encoding(leaf) == GMIME_CONTENT_ENCODING_BINARY) return;
    auto bytes = decoded_content(leaf);
    if (!bytes) return;
    auto text = charset_to_utf8(*bytes, g_mime_object_get_content_type_parameter(part, "charset"));
    if (text) append_piece(out, *text);
}

}  // namespace

std::string mail_body_text(GMimeMessage* message) {
    std::string out;
    if (GMimeObject* top = g_mime_message_get_mime_part(message)) append_keyword_text(top, false, 0, out);
    return out;
}

bool message_id_missing(std::string_view id) {
    id = trim_ascii_space(id);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = trim_ascii_space(id.substr(1, id.size() - 2));
    return id.empty();
}

std::string generated_message_id() {
    return fmt::format("<generated-{}-{}@delvora>", unix_millis(now_utc()), thread_random(100000, 999998));
}

std::string attachment_name(std::string_view disposition) {
    constexpr std::string_view prefix = "filename=";
    std::size_t pos = 0;
    while (pos <= disposition.size()) {
        std::size_t semi = disposition.find(';', pos);
        if (semi == std::string_view::npos) semi = disposition.size();
        std::string_view piece = trim_ascii_space(disposition.substr(pos, semi - pos));
        if (piece.starts_with(prefix)) {
            while (piece.starts_with(prefix)) piece.remove_prefix(prefix.size());
            while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
            return std::string(piece);
        }
        pos = semi + 1;
    }
    return "attachment.bin";
}

std::string safe_file_name(std::string_view name) {
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out(name);
    for (auto& c : out)
        if (c == ':' || c == '\0') c = '_';
    if (out.size() > kMaxSafeNameBytes) {
        // Keep a short extension so the file still opens with the right program.
        std::string ext;
        auto dot = out.rfind('.');
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes) ext = out.substr(dot);
        std::size_t keep = kMaxSafeNameBytes - ext.size();
        // Never cut a UTF-8 sequence in two.
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out = out.substr(0, keep) + ext;
    }
    if (out.empty() || out == "." || out == "..") return "attachment.bin";
    return out;
}

Result<AttachmentFile> save_attachment(GMimeObject* part, std::optional<std::string_view> sent_body) {
    SystemTime now = now_utc();
    std::string folder = "./emails/attachments/" + month_text(now);
    TRY(create_dirs(folder));

    AttachmentFile file;
    file.filename = attachment_name(header_value(part, "Content-Disposition"));
    std::string safe = safe_file_name(file.filename);
    std::string bytes = TRY(attachment_content(part, sent_body));

    file.content_type = "text/plain";
    if (g_mime_object_get_header(part, "Content-Type")) {
        GMimeContentType* ct = g_mime_object_get_content_type(part);
        if (ct) {
            GString_ mime(g_mime_content_type_get_mime_type(ct));
            if (mime) file.content_type = ascii_lower(mime.get());
        }
    }

    long long ms = unix_millis(now);
    file.file_path = TRY(write_new_file(
        [&](std::uint64_t r) { return fmt::format("{}/{}_{}_{}", folder, ms, r, safe); }, bytes));
    file.file_size = static_cast<std::int64_t>(bytes.size());
    return file;
}

Result<PreparedMail> prepare_mail(GMimeMessage* parsed, std::string_view raw, bool seen) {
    PreparedMail mail;
    auto* top = GMIME_OBJECT(parsed);
    mail.from = header_value(top, "From");
    mail.to = header_value(top, "To");
    mail.subject = header_value(top, "Subject");
    mail.message_id = header_value(top, "Message-ID");
    mail.generated_message_id = message_id_missing(mail.message_id);
    if (mail.generated_message_id) mail.message_id = generated_message_id();
    mail.seen = seen;
    mail.body_text = mail_body_text(parsed);

    // Every file is on disk before any row names it, so a row never names a
    // missing file; until the rows commit, the prepared mail owns its files.
    SystemTime now = now_utc();
    std::string folder = "./emails/inbox/" + month_text(now);
    TRY(create_dirs(folder));
    long long ms = unix_millis(now);
    mail.file_path =
        TRY(write_new_file([&](std::uint64_t r) { return fmt::format("{}/{}_{}.eml", folder, ms, r); }, raw));
    mail.files_.add(mail.file_path);
    mail.received_at = db_timestamp_text(now);

    GMimeObject* body = g_mime_message_get_mime_part(parsed);
    if (body && GMIME_IS_MULTIPART(body)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(body);
        int count = g_mime_multipart_get_count(multipart);
        std::vector<std::string_view> sent;
        if (const char* boundary = g_mime_multipart_get_boundary(multipart); boundary && *boundary)
            sent = sent_part_bodies(raw.substr(body_offset(raw)), boundary);
        bool have_sent = sent.size() == static_cast<std::size_t>(count);
        for (int i = 0; i < count; ++i) {
            GMimeObject* part = g_mime_multipart_get_part(multipart, i);
            if (GMIME_IS_MULTIPART(part)) continue;
            GMimeContentType* ct = g_mime_object_get_content_type(part);
            if (ct && g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "multipart") == 0) continue;
            const char* disposition = g_mime_object_get_header(part, "Content-Disposition");
            if (!disposition) continue;
            if (unicode_lower(disposition).find("attachment") == std::string::npos) continue;
            auto sent_body = have_sent ? std::optional<std::string_view>(sent[static_cast<std::size_t>(i)]) : std::nullopt;
            mail.attachments.push_back(TRY(save_attachment(part, sent_body)));
            mail.files_.add(mail.attachments.back().file_path);
        }
    }

    // The files' bytes are on disk already; their names must be before a row names them.
    sync_dirs_of(mail.files_.paths());
    return mail;
}

Result<CommittedMail> commit_mail(Db& conn, const AssignmentEngine& engine, PreparedMail& mail,
                                  const std::function<Status()>& before_commit) {
    // The duplicate check, the assignment and the rows in one transaction:
    // the number and the insert that uses it together, so that a relay
    // delivery cannot take the same number in between, and the assignment
    // counts every mail committed before this one. Rows of a mail are only
    // ever committed together with all its attachment rows, so a row found
    // here is a whole store, and a failed attempt left nothing to find.
    auto transaction = TRY(Transaction::begin(conn));
    if (TRY(conn.query_i64(kFindStoredMailSql, mail.message_id))) {
        LOG_DEBUG(fmt::format("Mail with message_id {} already exists, skipping", mail.message_id));
        return CommittedMail{true, 0};
    }
    auto employee_id = TRY(engine.assign_employee(conn, mail.from, mail.subject, mail.body_text));
    auto pop3_uid = TRY(next_pop3_uid(conn));
    TRY(conn.execute(
        "INSERT INTO inbox ( message_id, employee_id, from_addr, to_addr, subject, file_path, received_at, "
        "is_read, pop3_uid ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        mail.message_id, employee_id, mail.from, mail.to, mail.subject, mail.file_path, mail.received_at, mail.seen,
        pop3_uid));
    std::int64_t mail_id = conn.last_insert_rowid();
    for (const auto& file : mail.attachments)
        TRY(conn.execute(
            "INSERT INTO attachments (mail_type, mail_id, filename, content_type, file_path, file_size) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            "inbox", mail_id, file.filename, file.content_type, file.file_path, file.file_size));
    if (before_commit) TRY(before_commit());
    TRY(transaction.commit());
    mail.keep();
    return CommittedMail{false, employee_id};
}

void log_stored_mail(const PreparedMail& mail, const CommittedMail& committed) {
    if (committed.duplicate) return;
    LOG_INFO(fmt::format("Stored mail from {} to employee {} at {}", mail.from, committed.employee_id, mail.file_path));
}

Status store_mail(const ImapPoller& poller, GMimeMessage* parsed, std::string_view raw, bool seen) {
    DbPool db = poller.db;  // a copy shares the pool
    // A cheap read first, so that a mail stored before writes no file (a
    // generated Message-ID is new); the commit checks again.
    std::string message_id = header_value(GMIME_OBJECT(parsed), "Message-ID");
    if (!message_id_missing(message_id) &&
        TRY(db.call([&](Db& conn) { return conn.query_i64(kFindStoredMailSql, message_id); }))) {
        LOG_DEBUG(fmt::format("Mail with message_id {} already exists, skipping", message_id));
        return {};
    }
    auto mail = TRY(prepare_mail(parsed, raw, seen));
    auto committed = TRY(db.call([&](Db& conn) { return commit_mail(conn, *poller.engine, mail); }));
    log_stored_mail(mail, committed);
    return {};
}

}  // namespace corvane
