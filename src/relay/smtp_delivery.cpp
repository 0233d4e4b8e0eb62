#include "relay/smtp_delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gmime.hpp"
#include "common/hidden_address.hpp"
#include "common/text.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "core/own_inbox_mail.hpp"
#include "core/runtime.hpp"
#include "relay/outbox_store.hpp"
#include "relay/upstream_send.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

}  // namespace

// ---- reception -------------------------------------------------------------------

namespace {

// The text as it is scanned out of the reader's buffer: one line at a time,
// a line possibly spread over several reads.
class TextScan {
public:
    explicit TextScan(std::string& text) : text_(text) {}

    // Takes the complete lines of `in` and what of a line not yet complete
    // can be known; returns the bytes taken. Sets `done` after the line ".".
    std::size_t scan(std::string_view in, bool& lines, bool& done) {
        std::size_t used = 0;
        while (used < in.size()) {
            std::string_view rest = in.substr(used);
            auto lf = rest.find('\n');
            std::string_view part = lf == std::string_view::npos ? rest : rest.substr(0, lf);
            used += part.size();
            line_bytes_ += part.size();
            if (line_start_ && !part.empty()) {
                line_start_ = false;
                if (part[0] == '.') {  // dot-unstuffing: the first full stop goes
                    dot_only_ = true;
                    part.remove_prefix(1);
                }
            }
            // CRs at the end of what has come may end the line: they are
            // held back until a byte other than CR or LF follows.
            auto last = part.find_last_not_of('\r');
            if (last == std::string_view::npos) {
                crs_ += part.size();
            } else {
                open_line();
                if (crs_ > 0 && !dropping_) text_.append(crs_, '\r');  // they were not the line's end
                append(part.substr(0, last + 1));
                crs_ = part.size() - last - 1;
                dot_only_ = false;
            }
            if (lf == std::string_view::npos) break;
            ++used;  // the line feed
            lines = true;
            if (dot_only_) {
                done = true;
                return used;
            }
            size_ += line_bytes_ + 1;
            line_bytes_ = 0;
            open_line();
            line_start_ = true;
            opened_ = false;
            crs_ = 0;
        }
        return used;
    }

    // The bytes of the text as sent, line ends included (not the line ".").
    std::size_t size() const { return size_ + line_bytes_; }
    // Past the size limit: what follows is read and dropped.
    void drop() {
        dropping_ = true;
        text_.clear();
        text_.shrink_to_fit();
    }
    bool dropping() const { return dropping_; }

private:
    // The separator before a line's first byte, once it is known not to be
    // the terminating line.
    void open_line() {
        if (opened_) return;
        opened_ = true;
        if (!first_) append("\r\n");
        first_ = false;
    }
    void append(std::string_view bytes) {
        if (!dropping_) text_.append(bytes);
    }

    std::string& text_;
    bool line_start_ = true;  // no byte of the current line taken yet
    bool opened_ = false;     // the current line's separator is written
    bool first_ = true;       // no line has been opened yet
    bool dot_only_ = false;   // the current line is so far "." (and CRs)
    std::size_t crs_ = 0;     // CRs held back
    std::size_t size_ = 0;        // bytes of the complete lines
    std::size_t line_bytes_ = 0;  // bytes of the current line so far
    bool dropping_ = false;
};

}  // namespace

asio::awaitable<Result<MailText>> receive_mail_text(net::LineReader& reader) {
    MailText mail;
    TextScan scan(mail.text);
    while (true) {
        std::string_view in = reader.buffered();
        bool lines = false, done = false;
        std::size_t used = scan.scan(in, lines, done);
        reader.take(used);
        if (lines) reader.lines_taken();
        if (!scan.dropping() && scan.size() > kSmtpMaxMessageSize) scan.drop();
        if (done) {
            mail.end = scan.dropping() ? MailText::End::TooLarge : MailText::End::Complete;
            co_return mail;
        }
        auto read = co_await reader.fill();
        if (!read) co_return fail(read.error());
        if (read->timed_out) {
            mail.text.clear();
            mail.end = MailText::End::TimedOut;
            co_return mail;
        }
        if (read->size == 0) {
            // The client never finished the mail: nothing is delivered.
            mail.text.clear();
            mail.end = MailText::End::Closed;
            co_return mail;
        }
    }
}

MailHeaders scan_mail_headers(std::string_view text) {
    MailHeaders out;
    out.layout = mail_layout(text);
    auto wanted = [](std::string_view name) {
        return ascii_iequals(name, "subject") || ascii_iequals(name, "in-reply-to");
    };
    for_each_header_field(text.substr(0, out.layout.header_end), wanted, [&](std::string_view name, std::string value) {
        if (ascii_iequals(name, "subject")) {
            out.subject = std::string(trim_ascii_space(value));  // a later one replaces an earlier one
        } else if (ascii_iequals(name, "in-reply-to")) {
            std::string_view v = trim_ascii_space(value);
            auto open = v.find('<');
            auto close = open == std::string_view::npos ? open : v.find('>', open);
            if (close != std::string_view::npos)
                out.in_reply_to = std::string(v.substr(open, close - open + 1));
            else if (!out.in_reply_to && !v.empty())
                out.in_reply_to = std::string(v);
        }
    });
    return out;
}

ReceivedMail received_mail(std::string text) {
    ReceivedMail mail;
    MailHeaders headers = scan_mail_headers(text);
    mail.text = std::move(text);
    mail.layout = headers.layout;
    mail.subject = std::move(headers.subject);
    mail.in_reply_to = std::move(headers.in_reply_to);
    return mail;
}

// ---- recipients ------------------------------------------------------------------

namespace {

// How much of a stored mail is read for its header block.
constexpr std::size_t kOriginHeaderLimit = 1024 * 1024;

// The header block of a stored mail file, or as much of it as the limit allows.
Result<std::string> read_header_block(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return failf("cannot open {}: {}", path, std::strerror(errno));
    std::string head;
    char chunk[16 * 1024];
    while (head.size() < kOriginHeaderLimit) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        if (n == 0) {
            if (std::ferror(file.get())) return failf("cannot read {}", path);
            break;
        }
        // A line end that the earlier chunk ended in may begin the empty line.
        std::size_t from = head.size() > 2 ? head.size() - 2 : 0;
        head.append(chunk, n);
        if (head.find("\n\n", from) != std::string::npos || head.find("\n\r\n", from) != std::string::npos) break;
    }
    head.resize(mail_layout(head).header_end);
    return head;
}

}  // namespace

bool is_hidden_placeholder(std::string_view recipient) { return ascii_iequals(recipient, HIDDEN_ADDRESS_PLACEHOLDER); }

Result<std::optional<ReplyOrigin>> fetch_reply_origin_row(Db& db, const std::string& message_id,
                                                          std::int64_t employee_id) {
    auto st = TRY(db.prepare("SELECT from_addr, file_path FROM inbox WHERE message_id = ? AND employee_id = ?"));
    st.bind(1, message_id);
    st.bind(2, employee_id);
    if (!TRY(st.step())) return std::optional<ReplyOrigin>();
    ReplyOrigin row;
    row.from_addr = TRY(st.get_text("from_addr"));
    row.file_path = TRY(st.get_text("file_path"));
    return std::optional<ReplyOrigin>(std::move(row));
}

namespace {

// The answered mail's reply address names the placeholder itself.
bool names_placeholder(const std::string& recipient) {
    std::optional<std::string> address = mailbox_address(recipient);
    return is_hidden_placeholder(address ? std::string_view(*address) : trim_ascii_space(recipient));
}

// A recipient's address in lower case, or its text when it names none.
std::string address_key(const std::string& recipient) {
    std::optional<std::string> address = mailbox_address(recipient);
    return ascii_lower(address ? *address : trim_ascii_space(recipient));
}

std::vector<std::string> without_placeholder(std::vector<std::string> recipients) {
    std::erase_if(recipients, names_placeholder);
    return recipients;
}

}  // namespace

std::vector<std::string> reply_origin_recipients(const ReplyOrigin& origin) {
    auto head = read_header_block(origin.file_path);
    if (!head) {
        LOG_WARN(fmt::format("The answered mail's file could not be read; the reply goes to its From: {}",
                             head.error()));
        return without_placeholder({origin.from_addr});
    }
    std::optional<std::string> reply_to;
    for_each_header_field(*head, [&](std::string_view name, std::string value) {
        if (!reply_to && ascii_iequals(name, "reply-to")) reply_to = std::move(value);
    });
    std::vector<std::string> out;
    if (reply_to) out = mailbox_texts(*reply_to);
    if (out.empty()) out.push_back(origin.from_addr);
    return without_placeholder(std::move(out));
}

std::vector<std::string> distinct_recipients(std::vector<std::string> recipients) {
    std::vector<std::string> out, seen;
    for (std::string& r : recipients) {
        std::string key = address_key(r);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.push_back(std::move(r));
    }
    return out;
}

asio::awaitable<Result<ResolvedRecipients>> resolve_hidden_recipients(std::vector<std::string> recipients,
                                                                       const std::optional<std::string>& in_reply_to,
                                                                       std::int64_t employee_id, const DbPool& db) {
    ResolvedRecipients out;
    if (std::none_of(recipients.begin(), recipients.end(), [](const std::string& r) { return is_hidden_placeholder(r); })) {
        out.recipients = distinct_recipients(std::move(recipients));
        co_return out;
    }
    if (in_reply_to) {
        std::string id = *in_reply_to;
        auto row =
            co_await db_call(db, [&id, employee_id](Db& d) { return fetch_reply_origin_row(d, id, employee_id); });
        if (!row) co_return fail(row.error());
        std::vector<std::string> answer;
        if (*row) {
            const ReplyOrigin& origin = **row;
            answer = co_await run_blocking([&origin] { return reply_origin_recipients(origin); });
        }
        if (!answer.empty()) {
            // The answered mail's reply address stands where the first
            // placeholder stood; the other recipients stay.
            std::vector<std::string> list;
            bool placed = false;
            for (std::string& r : recipients) {
                if (!is_hidden_placeholder(r)) {
                    list.push_back(std::move(r));
                } else if (!placed) {
                    placed = true;
                    list.insert(list.end(), answer.begin(), answer.end());
                }
            }
            out.recipients = distinct_recipients(std::move(list));
            out.hidden = std::move(answer);
            co_return out;
        }
    }
    out.unresolved_placeholder = true;
    co_return out;
}


std::string delivery_reply(const DeliveryOutcome& outcome) {
    if (outcome.delivered > 0 || outcome.failed.empty()) return "250 Message accepted for delivery";
    if (outcome.login_refusal) return fmt::format("451 4.7.0 Upstream log-in refused: {}", *outcome.login_refusal);
    const std::size_t failed = outcome.failed.size();
    if (std::all_of(outcome.failed.begin(), outcome.failed.end(), [](const FailedRecipient& f) { return f.permanent; }))
        return fmt::format("554 5.0.0 Upstream delivery refused for {} of {} recipients", failed, failed);
    return fmt::format("451 4.4.0 Upstream delivery failed for {} of {} recipients", failed, failed);
}

namespace {

// Sends the stored copies one recipient after the other; a refused log-in
// ends the sends, since every later one would be refused as well.
asio::awaitable<void> send_copies(UpstreamSend& first, const SmtpConfig& smtp,
                                  const std::vector<std::string>& usable, const std::shared_ptr<ReceivedMail>& mail,
                                  const UpstreamTransport& transport, std::string_view peer, DeliveryOutcome& outcome) {
    for (std::size_t i = 0; i < usable.size(); ++i) {
        if (outcome.login_refusal) {
            outcome.failed.push_back({usable[i], false, "", "not tried: the upstream refused the log-in"});
            continue;
        }
        std::optional<UpstreamSend> next;
        if (i > 0) {
            next.emplace(UpstreamSend::start(smtp, usable[i], mail, transport));
            next->release(true);
        }
        auto sent = co_await (i == 0 ? first : *next).finish(peer);
        if (!sent) {
            // The message could not be built: it never will be.
            LOG_ERROR(fmt::format("SMTP relay send failed: {}", sent.error()), log::display("peer", peer));
            outcome.failed.push_back({usable[i], true, "", sent.error().message()});
            continue;
        }
        if (sent->result == UpstreamResult::Sent) {
            ++outcome.delivered;
            continue;
        }
        SmtpFailure& f = sent->failure;
        if (f.login_refused) outcome.login_refusal = f.reply.empty() ? f.message : f.reply;
        outcome.failed.push_back(
            {usable[i], sent->result == UpstreamResult::Permanent, std::move(f.reply), std::move(f.message)});
    }
}

// `text` with every occurrence of `word`, letter case aside, replaced by the placeholder.
void replace_with_placeholder(std::string& text, std::string_view word) {
    if (word.empty()) return;
    const std::string lower_word = ascii_lower(word);
    std::string lower = ascii_lower(text), out;
    std::size_t done = 0;
    for (std::size_t at = lower.find(lower_word); at != std::string::npos; at = lower.find(lower_word, done)) {
        out.append(text, done, at - done);
        out += HIDDEN_ADDRESS_PLACEHOLDER;
        done = at + lower_word.size();
    }
    out.append(text, done);
    text = std::move(out);
}

// A failed recipient that the placeholder stood for is reported as the
// placeholder: its name and address are not shown, nor in the replies.
void hide_resolved_recipients(std::vector<FailedRecipient>& failed, const std::vector<std::string>& hidden) {
    for (FailedRecipient& f : failed) {
        const std::string key = address_key(f.recipient);
        if (std::none_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return address_key(h) == key; }))
            continue;
        for (std::string* text : {&f.reply, &f.reason}) {
            replace_with_placeholder(*text, trim_ascii_space(f.recipient));
            replace_with_placeholder(*text, key);
        }
        f.recipient = std::string(HIDDEN_ADDRESS_PLACEHOLDER);
    }
}

// The sender's report on the recipients that did not get the mail; a report
// that cannot be stored is only logged: the mail went out.
asio::awaitable<void> report_failures(const SmtpConfig& smtp, const DbPool& db, std::int64_t employee_id,
                                      const ReceivedMail& mail, const DeliveryOutcome& outcome, std::string_view peer) {
    OwnInboxMail report = delivery_report(smtp, employee_id, mail, outcome.delivered, outcome.failed, now_utc());
    auto stored = co_await store_own_inbox_mail(db, std::move(report));
    if (!stored) {
        LOG_ERROR(fmt::format("SMTP relay could not store the delivery report: {}", stored.error()),
                  log::display("peer", peer));
        co_return;
    }
    LOG_INFO(fmt::format("SMTP relay delivery report for {} of {} recipients stored for employee {} at {}",
                         outcome.failed.size(), outcome.failed.size() + outcome.delivered, employee_id,
                         stored->file_path),
             log::display("peer", peer));
}

}  // namespace

asio::awaitable<Status> deliver_mail(SmtpSession& session, const SmtpConfig& smtp, const DbPool& db, std::string text,
                                     net::LineStream& writer, const UpstreamTransport& transport) {
    // A stop lets the delivery finish and answer.
    const StopHold stop_waits;
    // Shared with the upstream jobs, which may outlive the delivery.
    auto shared = std::make_shared<ReceivedMail>(received_mail(std::move(text)));
    const ReceivedMail& mail = *shared;
    const std::int64_t employee_id = session.employee_id.value_or(0);

    auto answer = [&](std::string_view reply) -> asio::awaitable<Status> {
        auto written = co_await write_smtp_reply(writer, reply);
        session.recipients.clear();
        co_return written;
    };
    auto not_stored = [&](const Error& e) {
        LOG_ERROR(fmt::format("SMTP relay could not store the mail: {}", e), log::display("peer", session.peer));
        return answer(kStoreFailedReply);
    };

    auto resolved = co_await resolve_hidden_recipients(session.recipients, mail.in_reply_to, employee_id, db);
    if (!resolved) co_return co_await not_stored(resolved.error());
    if (resolved->unresolved_placeholder)
        co_return co_await answer(
            "550 5.1.1 Hidden recipient cannot be resolved: the reply must answer a stored message");
    if (resolved->recipients.empty()) co_return co_await answer("554 5.5.1 No valid recipients");

    // A recipient that cannot be an address is refused on its own.
    DeliveryOutcome outcome;
    std::vector<std::string> usable;
    for (const std::string& recipient : resolved->recipients) {
        if (Status ok = check_upstream_addresses(smtp, recipient); !ok) {
            LOG_WARN(fmt::format("SMTP relay recipient refused: {}", ok.error()), log::display("peer", session.peer));
            outcome.failed.push_back({recipient, true, "", ok.error().message()});
            continue;
        }
        usable.push_back(recipient);
    }
    if (!usable.empty()) {
        // Every copy is kept before a mail is completed upstream, so that a
        // store failure delivers nothing: the first send's conversation runs
        // while the copies are stored, up to the terminating dot, which the
        // store's outcome releases straight from the thread that learns it.
        auto first = UpstreamSend::start(smtp, usable[0], shared, transport);
        auto stored = co_await store_outbox_copies(employee_id, smtp, usable, mail, db,
                                                   [&first](bool kept) { first.release(kept); });
        if (!stored) co_return co_await not_stored(stored.error());
        co_await send_copies(first, smtp, usable, shared, transport, session.peer, outcome);
    }
    if (outcome.delivered > 0 && !outcome.failed.empty()) {
        hide_resolved_recipients(outcome.failed, resolved->hidden);
        co_await report_failures(smtp, db, employee_id, mail, outcome, session.peer);
    }
    co_return co_await answer(delivery_reply(outcome));
}

}  // namespace corvane