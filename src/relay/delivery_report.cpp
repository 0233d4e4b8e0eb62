/*
 * Builds the RFC 3464 report placed in a sender's own inbox when some recipients failed.
 * delivery_report writes the report's header fields and then three parts split by a boundary made
 * from the time in milliseconds and a random number: a readable list of the failed recipients, a
 * status block for each of them, and the original mail's header block. Each recipient's status
 * comes from the enhanced code in the upstream's reply, else from the reply's first digit, else
 * from whether the failure was permanent. The report is addressed to the original mail's From
 * field.
 */
#include "relay/delivery_report.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/random.hpp"
#include "common/text.hpp"
#include "net/smtp_client.hpp"

namespace corvane {
namespace {

// Display name of the report's From; its address is the configured smtp.from_address.
constexpr std::string_view kReportSender = "Mail Delivery System";

// RFC 5322's date, in UTC.
std::string mail_date(SystemTime t) {
    // Cut to whole seconds and formatted as a sys time, so the text is UTC and the fixed +0000
    // offset holds.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", std::chrono::sys_seconds(seconds.time_since_epoch()));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The enhanced status code (RFC 3463) a reply begins with after its code,
// "550 5.1.1 ...": "5.1.1"; nothing when it has none.
std::optional<std::string> enhanced_status(std::string_view reply) {
    // Skips the three-digit code and its separator: "550 5.1.1 User unknown" gives the code
    // "5.1.1", while "550 Mailbox full" stops at 'M' and gives nothing.
    if (reply.size() < 4 || !is_digit(reply[0])) return std::nullopt;
    std::string_view rest = trim_ascii_space(reply.substr(4));
    std::size_t end = rest.find(' ');
    std::string_view code = rest.substr(0, end);
    // class "." subject "." detail, each of digits
    int dots = 0;
    bool digits = false;
    for (char c : code) {
        if (c == '.') {
            // A dot with no digits before it, as in "5..1" or ".1.1", means the reply carries no
            // enhanced code.
            if (!digits) return std::nullopt;
            ++dots;
            digits = false;
        } else if (is_digit(c)) {
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    // Needs exactly three digit groups, the last not empty, and a class equal to the reply's first
    // digit: "450 5.1.1" gives nothing.
    if (dots != 2 || !digits || code[0] != reply[0]) return std::nullopt;
    return std::string(code);
}

std::string status_of(const FailedRecipient& f) {
    if (auto code = enhanced_status(f.reply)) return *code;
    // Without an enhanced code, a 4xx or 5xx reply gives its class followed by zeros, so "421 Try
    // later" gives "4.0.0"; any other reply, or an empty one, falls back to the permanent flag.
    if (!f.reply.empty() && (f.reply[0] == '4' || f.reply[0] == '5')) return fmt::format("{}.0.0", f.reply[0]);
    return f.permanent ? "5.0.0" : "4.0.0";
}

// The address the recipient text names, for Final-Recipient.
std::string address_of(const std::string& recipient) {
    std::optional<std::string> address = mailbox_address(recipient);
    // When mailbox_address finds no address, the trimmed recipient text is used as it stands.
    return address ? *address : std::string(trim_ascii_space(recipient));
}

std::string header_value(std::string_view header, std::string_view name) {
    std::string out;
    bool found = false;
    // The first field of that name in any letter case wins and later ones are ignored; the result
    // is empty when there is no such field.
    for_each_header_field(header, [&](std::string_view n, std::string value) {
        if (found || !ascii_iequals(n, name)) return;
        found = true;
        out = std::string(trim_ascii_space(value));
    });
    return out;
}

std::string readable_part(const ReceivedMail& mail, std::size_t delivered, const std::vector<FailedRecipient>& failed) {
    // The total counts both delivered and failed recipients: 3 delivered and 2 failed reads "3 of
    // its 5".
    std::string out = fmt::format("Your mail \"{}\" was sent to {} of its {} recipients.\r\n"
                                  "It could not be delivered to:\r\n\r\n",
                                  mail.subject, delivered, delivered + failed.size());
    for (const FailedRecipient& f : failed)
        out += fmt::format("  {}\r\n    {}\r\n", f.recipient, f.reply.empty() ? f.reason : f.reply);
    return out;
}

std::string status_part(const SmtpConfig& smtp, const std::vector<FailedRecipient>& failed, SystemTime now) {
    // Arrival-Date carries `now`, the report's own time, and Reporting-MTA is the name this server
    // greets with.
    std::string out = fmt::format("Reporting-MTA: dns; {}\r\nArrival-Date: {}\r\n", smtp_helo_name(), mail_date(now));
    for (const FailedRecipient& f : failed) {
        out += fmt::format("\r\nFinal-Recipient: rfc822; {}\r\nAction: failed\r\nStatus: {}\r\n",
                           address_of(f.recipient), status_of(f));
        // Remote-MTA and Diagnostic-Code appear only for recipients the upstream refused;
        // Remote-MTA names the configured smtp.host.
        if (!f.reply.empty())
            out += fmt::format("Remote-MTA: dns; {}\r\nDiagnostic-Code: smtp; {}\r\n", smtp.host, f.reply);
    }
    return out;
}

}  // namespace

OwnInboxMail delivery_report(const SmtpConfig& smtp, std::int64_t employee_id, const ReceivedMail& mail,
                             std::size_t delivered, const std::vector<FailedRecipient>& failed, SystemTime now) {
    // The same millisecond count and random number make both the boundary and the report's
    // Message-ID.
    const long long ms = unix_millis(now);
    const std::uint64_t r = thread_random(1000, 9998);
    const std::string boundary = fmt::format("=_report_{}_{}", ms, r);
    // Only a header block of its own: a mail without one has its text as body.
    std::string header(mail.layout.separated ? mail.header() : std::string_view());
    // A header block lacking a final line end gets CR LF, so that its last field ends before the
    // part's closing boundary line.
    if (!header.empty() && !header.ends_with('\n')) header += "\r\n";

    OwnInboxMail report;
    report.employee_id = employee_id;
    report.message_id = fmt::format("<report-{}-{}@corvane>", ms, r);
    report.from_addr = fmt::format("{} <{}>", kReportSender, smtp.from_address);
    // With no header block or no From field this is empty, and then no To line is written.
    report.to_addr = header_value(header, "from");
    report.subject = "Undelivered mail: " + (mail.subject.empty() ? std::string("(No Subject)") : mail.subject);

    // The mail text is built in place in report.bytes.
    std::string& m = report.bytes;
    m = fmt::format("From: {}\r\n", report.from_addr);
    if (!report.to_addr.empty()) m += fmt::format("To: {}\r\n", report.to_addr);
    m += fmt::format("Subject: {}\r\nDate: {}\r\nMessage-ID: {}\r\n", report.subject, mail_date(now), report.message_id);
    m += fmt::format("MIME-Version: 1.0\r\n"
                     "Content-Type: multipart/report; report-type=delivery-status; boundary=\"{}\"\r\n\r\n",
                     boundary);
    m += fmt::format("--{}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}\r\n",
                     boundary, readable_part(mail, delivered, failed));
    m += fmt::format("--{}\r\nContent-Type: message/delivery-status\r\n\r\n{}\r\n", boundary,
                     status_part(smtp, failed, now));
    // The third part is empty when the mail had no header block of its own.
    m += fmt::format("--{}\r\nContent-Type: text/rfc822-headers\r\n\r\n{}\r\n--{}--\r\n", boundary, header, boundary);
    return report;
}

}  // namespace corvane
