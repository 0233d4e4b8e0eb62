// The two connection tests of the settings page: log in to the upstream
// SMTP account and send it one real test message, or log in to the upstream
// IMAP mailbox and select INBOX. Each runs as a blocking job with a
// connection of its own; every outcome is one sentence answered with 200.
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/time_text.hpp"
#include "core/logging.hpp"
#include "net/imap_client.hpp"
#include "net/smtp_client.hpp"
#include "net/tls_client.hpp"
#include "core/runtime.hpp"
#include "net/upstream_message.hpp"
#include "web_admin/handlers.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLogModule = "web_admin";

constexpr std::chrono::seconds kSmtpTimeout{10};
// The mailbox test bounds its waits too, so a server that accepts and then
// stays silent cannot hold a blocking thread for ever.
constexpr std::chrono::seconds kImapConnectTimeout{30};
constexpr std::chrono::seconds kImapReadTimeout{30};

constexpr std::string_view kTestSubject = "SMTP Connection Test";
constexpr std::string_view kTestBody = "This is a test email to verify SMTP connection.";

std::string security_label(std::string_view security) {
    if (security == "ssl") return "SSL";
    if (security == "tls") return "TLS";
    return "None";
}

// The host goes into the client's smtps:// address, so it must be a host
// name or an address literal and nothing that could change where that
// address leads (a '/', '@', '?', '#' or white space).
Status check_smtp_host(const std::string& host) {
    if (host.empty()) return fail("no host name given");
    bool name = std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
    bool v6 = host.find(':') != std::string::npos && std::all_of(host.begin(), host.end(), [](unsigned char c) {
                  return std::isxdigit(c) || c == ':' || c == '.';
              });
    if (!name && !v6) return failf("invalid host name: {}", host);
    return {};
}

constexpr std::string_view kSavedPasswordOnly =
    "the saved password is only used for the saved server; type the password to test another";

// An empty password field stands for the stored password, but only for the
// stored account itself. False when the field is empty and the form names
// another server, port or user.
template <class Account>
bool fill_stored_password(std::string& password, std::string_view host, std::uint16_t port,
                          std::string_view username, const Account& stored) {
    if (!password.empty()) return true;
    if (!is_stored_account(host, port, username, stored)) return false;
    password = stored.password;
    return true;
}

}  // namespace

std::string run_smtp_test(const SmtpTestForm& f) {
    SmtpServer server;
    server.host = f.smtp_host;
    server.port = f.smtp_port;
    server.username = f.smtp_username;
    server.password = f.smtp_password;
    server.timeout = kSmtpTimeout;
    server.helo_name = smtp_helo_name();
    if (Status ok = check_smtp_host(server.host); !ok) return fmt::format("SMTP configuration error: {}", ok.error());

    // The sender is read before the recipient, so a bad address names the sender.
    if (Status ok = check_mailbox(fmt::format("{} <{}>", f.smtp_display_name, f.smtp_from_address)); !ok)
        return fmt::format("Invalid sender email format: {}", ok.error());
    std::string recipient = fmt::format("Test <{}>", f.smtp_from_address);
    if (Status ok = check_mailbox(recipient); !ok) return fmt::format("Invalid recipient email format: {}", ok.error());

    SmtpConfig account;
    account.from_address = f.smtp_from_address;
    account.display_name = f.smtp_display_name;
    ReceivedMail mail;
    mail.subject = std::string(kTestSubject);
    mail.text = std::string(kTestBody);  // no header block: the text is the body
    auto message = build_upstream_message(account, recipient, mail, now_utc());
    if (!message) return fmt::format("Failed to build test email: {}", message.error());

    // Implicit TLS whatever the security choice says: it only names the
    // choice in the sentence.
    SmtpOutcome sent = smtp_send_mail(server, f.smtp_from_address, f.smtp_from_address, message->head, message->body);
    if (!sent) return fmt::format("SMTP authentication failed: {}", sent.error().message);
    return fmt::format("SMTP connection test successful - authentication verified ({}:{}, Security: {})", f.smtp_host,
                       f.smtp_port, security_label(f.smtp_security));
}

std::string run_imap_test(const ImapTestForm& f) {
    TlsClientOptions options;
    options.min_version = TLS1_VERSION;
    options.connect_timeout = kImapConnectTimeout;
    options.io_timeout = kImapReadTimeout;
    if (Status ok = TlsClient::prepare(options); !ok) return fmt::format("IMAP TLS connector creation failed: {}", ok.error());

    auto client = imap::Client::connect(f.imap_host, f.imap_port, options);
    if (!client)
        return fmt::format("IMAP connection failed: Cannot connect to {}:{} - {}", f.imap_host, f.imap_port,
                           client.error());
    // A refused login drops the connection without LOGOUT.
    if (Status ok = client->login(f.imap_username, f.imap_password); !ok)
        return fmt::format("IMAP authentication failed: {}", ok.error());
    if (auto box = client->select("INBOX"); !box) {
        (void)client->logout();
        return fmt::format("IMAP login successful but cannot access INBOX: {}", box.error());
    }
    (void)client->logout();
    return fmt::format("IMAP connection test successful - authentication verified ({}:{}, Security: {})", f.imap_host,
                       f.imap_port, security_label(f.imap_security));
}

Reply test_smtp_connection(Request& req, Form<SmtpTestForm> form) {
    SmtpTestForm f = std::move(form.value);
    LOG_INFO(fmt::format("SMTP test: host={}, port={}, username={}, security={}", f.smtp_host, f.smtp_port,
                         f.smtp_username, f.smtp_security));
    // An empty field stands for the stored password, which the page never has.
    if (f.smtp_password.empty()) {
        if (!fill_stored_password(f.smtp_password, f.smtp_host, f.smtp_port, f.smtp_username,
                                  load_current_settings(req.app()).smtp))
            co_return text(200, fmt::format("SMTP authentication failed: {}", kSavedPasswordOnly));
    }
    // A named job: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto job = [&f] { return run_smtp_test(f); };
    std::string sentence;
    try {
        sentence = co_await run_blocking(job);
    } catch (const std::exception& e) {
        sentence = fmt::format("SMTP test task failed: {}", e.what());
    }
    co_return text(200, std::move(sentence));
}

Reply test_imap_connection(Request& req, Form<ImapTestForm> form) {
    ImapTestForm f = std::move(form.value);
    LOG_INFO(fmt::format("IMAP test: host={}, port={}, username={}, security={}", f.imap_host, f.imap_port,
                         f.imap_username, f.imap_security));
    if (f.imap_password.empty()) {
        if (!fill_stored_password(f.imap_password, f.imap_host, f.imap_port, f.imap_username,
                                  load_current_settings(req.app()).imap))
            co_return text(200, fmt::format("IMAP authentication failed: {}", kSavedPasswordOnly));
    }
    // A named job: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto job = [&f] { return run_imap_test(f); };
    std::string sentence;
    try {
        sentence = co_await run_blocking(job);
    } catch (const std::exception& e) {
        sentence = fmt::format("IMAP test task failed: {}", e.what());
    }
    co_return text(200, std::move(sentence));
}

}  // namespace corvane::web
