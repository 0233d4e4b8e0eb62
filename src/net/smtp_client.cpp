#include "net/smtp_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/text.hpp"

namespace corvane {
namespace {

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the conversation showed: whether the EHLO reply offered AUTH, and
// the last reply that refused (4xx or 5xx), which names the failure; the
// reply to the QUIT libcurl sends after a refusal does not. libcurl hands
// every reply line to the header callback; nothing else of the
// conversation is traced.
struct Conversation {
    bool auth_offered = false;
    bool refused_without_auth = false;
    const SmtpHandOver* hand_over = nullptr;
    bool withheld = false;  // the hand-over said no: the mail was never completed
    const SmtpTaken* taken = nullptr;
    bool dot_sent = false;  // the next reply answers the terminating dot

    // Whether the conversation may go on (wait: and complete the mail).
    bool may_go_on(bool wait) {
        if (!withheld && hand_over && *hand_over && !(*hand_over)(wait)) withheld = true;
        return !withheld;
    }
    std::string reply;    // the lines of the reply being read
    std::string refusal;  // the last complete reply with a code of 400 or more
    std::string pending;  // an incoming line not complete yet

    void incoming(std::string_view data) {
        pending.append(data);
        std::size_t start = 0;
        while (true) {
            auto lf = pending.find('\n', start);
            if (lf == std::string::npos) break;
            std::string_view line(pending.data() + start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            reply_line(line);
            start = lf + 1;
        }
        pending.erase(0, start);
    }

    void reply_line(std::string_view line) {
        if (!reply.empty()) reply += ' ';
        reply.append(line);
        // "250-AUTH PLAIN LOGIN", also the old "250-AUTH=LOGIN" form. Only
        // the EHLO reply has such a line before MAIL FROM: the greeting is a
        // 220, and nothing later is asked before the log-in check.
        if (line.size() >= 4) {
            std::string_view keyword = line.substr(4);
            if (ascii_istarts_with(line, "250") && ascii_istarts_with(keyword, "AUTH") &&
                (keyword.size() == 4 || keyword[4] == ' ' || keyword[4] == '='))
                auth_offered = true;
        }
        // A line "ddd-" continues the reply; any other ends it.
        if (line.size() >= 4 && line[3] == '-') return;
        if (!line.empty() && line[0] >= '4' && line[0] <= '5') refusal = std::move(reply);
        if (std::exchange(dot_sent, false) && !line.empty() && line[0] == '2' && taken && *taken) (*taken)();
        reply.clear();
    }
};

size_t on_reply(char* data, size_t size, size_t count, void* user) {
    static_cast<Conversation*>(user)->incoming(std::string_view(data, size * count));
    return size * count;
}

// Runs after greeting and login, before MAIL FROM: libcurl skips the login
// silently when the server offers no AUTH, so the send stops here instead.
int on_prereq(void* user, char*, char*, int, int) {
    auto* conv = static_cast<Conversation*>(user);
    if (!conv->auth_offered) {
        conv->refused_without_auth = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return conv->may_go_on(false) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct Upload {
    const SmtpMessageSource* source = nullptr;
    Conversation* conv = nullptr;
};

// libcurl asks for more only once what it had is on its way, and sends the
// terminating dot after the end this returns, never after an abort (the
// connection is then closed as it stands, in the middle of the text). So
// the hand-over is waited for when everything but the dot has gone; before,
// it is only asked whether the mail is refused already.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    // A second guard: never hand the text to a server we did not log in to.
    if (!up->conv->auth_offered) {
        up->conv->refused_without_auth = true;
        return CURL_READFUNC_ABORT;
    }
    if (!up->conv->may_go_on(false)) return CURL_READFUNC_ABORT;
    std::size_t n = (*up->source)(buffer, size * count);
    if (n == 0 && !up->conv->may_go_on(true)) return CURL_READFUNC_ABORT;
    if (n == 0) up->conv->dot_sent = true;  // libcurl sends it now
    return n;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string url_for(const SmtpServer& server) {
    std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    std::string helo = server.helo_name.empty() ? smtp_helo_name() : server.helo_name;
    return fmt::format("smtps://{}:{}/{}", host, server.port, percent_encode(helo));
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The trust anchors every upstream send verifies against: the file named by
// SSL_CERT_FILE alone, or else the bundle and folder libcurl was built to
// trust. Parsing them costs more than a whole conversation with a local
// server, so each is parsed once and shared by every send, on any thread.
// nullptr when they cannot be loaded: libcurl then tries itself and names
// what failed.
X509_STORE* trust_store(CURL* c) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<X509_STORE, StoreFree>> loaded;

    const char* env = std::getenv("SSL_CERT_FILE");
    const std::string key = env && *env ? env : "";
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(key); it != loaded.end()) return it->second.get();

    std::string file = key, folder;
    if (file.empty()) {
        char* info = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CAINFO, &info) == CURLE_OK && info) file = info;
        info = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CAPATH, &info) == CURLE_OK && info) folder = info;
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || (!file.empty() && !X509_STORE_load_file(store.get(), file.c_str())) ||
        (!folder.empty() && !X509_STORE_load_path(store.get(), folder.c_str()))) {
        ERR_clear_error();
        return nullptr;
    }
    return loaded.emplace(key, std::move(store)).first->second.get();
}

// Called by libcurl with the TLS context of each new connection, before the
// handshake: it verifies against the shared store instead of its own copy.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Lends this thread's handle to one conversation. The handle keeps its
// internal state between sends (the looked-up host names, its wake-up
// sockets), never a connection; its options are reset when the conversation
// ends, so it points into none that is over.
class ThreadHandle {
public:
    ThreadHandle() {
        thread_local std::unique_ptr<CURL, CurlDeleter> handle;
        if (!handle) {
            ensure_curl();
            handle.reset(curl_easy_init());
        }
        c_ = handle.get();
    }
    ~ThreadHandle() {
        if (c_) curl_easy_reset(c_);
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    CURL* get() const { return c_; }

private:
    CURL* c_ = nullptr;
};

// Sets up the handle `c` for one conversation with `server`.
void prepare(CURL* c, const SmtpServer& server, Conversation& conv, char* errbuf) {
    long timeout = static_cast<long>(server.timeout.count());
    // A connection of its own, closed after the send. Its handshake resumes
    // the TLS session of this thread's last send to the same server when the
    // server allows it (libcurl keeps the sessions in the handle, keyed by
    // host, port and TLS settings): no certificate to send and check again.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url_for(server).c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (X509_STORE* trust = trust_store(c)) {
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, trust);
    } else if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, server.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    // A stalled socket (nothing moves for `timeout` seconds) ends the send.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_reply);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &conv);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &conv);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
}

SmtpOutcome outcome(CURL* c, CURLcode rc, const Conversation& conv, const char* errbuf) {
    if (conv.refused_without_auth)
        return std::unexpected(transient_failure("the server offers no authentication (AUTH); nothing was sent"));
    if (conv.withheld) return std::unexpected(transient_failure("the message was withheld"));
    if (rc == CURLE_OK) return {};
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    SmtpFailure f;
    f.reply_code = static_cast<int>(code);
    f.permanent = code >= 500 && code <= 599;
    f.message = *errbuf ? errbuf : curl_easy_strerror(rc);
    f.login_refused = rc == CURLE_LOGIN_DENIED && code >= 400;  // not a server that offers no mechanism
    if (code >= 400 && !conv.refusal.empty()) {
        f.message += fmt::format(" (server replied: {})", conv.refusal);
        f.reply = conv.refusal;
    }
    return std::unexpected(std::move(f));
}

// One conversation; `size`, when known, is the message's length (libcurl
// then reads no further than that: no hand-over goes with it).
SmtpOutcome send_mail(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                      const SmtpMessageSource& source, std::optional<std::size_t> size, const SmtpHandOver& hand_over,
                      const SmtpTaken& taken);

}  // namespace

SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                           std::string_view message) {
    return smtp_send_mail(server, envelope_from, envelope_to, message, std::string_view());
}

SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                           std::string_view head, std::string_view body) {
    SmtpMessageSource source = [head, body](char* out, std::size_t capacity) mutable {
        std::string_view& piece = head.empty() ? body : head;
        std::size_t n = std::min(capacity, piece.size());
        std::memcpy(out, piece.data(), n);
        piece.remove_prefix(n);
        return n;
    };
    return send_mail(server, envelope_from, envelope_to, source, head.size() + body.size(), {}, {});
}

SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                           const SmtpMessageSource& source, const SmtpHandOver& hand_over, const SmtpTaken& taken) {
    return send_mail(server, envelope_from, envelope_to, source, std::nullopt, hand_over, taken);
}

namespace {

SmtpOutcome send_mail(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                      const SmtpMessageSource& source, std::optional<std::size_t> size, const SmtpHandOver& hand_over,
                      const SmtpTaken& taken) {
    Conversation conv;
    conv.hand_over = &hand_over;
    conv.taken = &taken;
    char errbuf[CURL_ERROR_SIZE] = {0};
    ThreadHandle handle;
    CURL* c = handle.get();
    if (!c) return std::unexpected(transient_failure("the SMTP client could not be created"));
    prepare(c, server, conv, errbuf);

    std::string from(envelope_from);
    std::string to(envelope_to);
    std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, to.c_str()));
    Upload upload{&source, &conv};
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    if (size) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));

    CURLcode rc = curl_easy_perform(c);
    return outcome(c, rc, conv, errbuf);
}

}  // namespace

std::string smtp_helo_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "[127.0.0.1]";
    std::string_view name(buf);
    bool valid = !name.empty() && name.size() <= 253 && name.front() != '-' && name.front() != '.' &&
                 std::all_of(name.begin(), name.end(), [](unsigned char c) {
                     return std::isalnum(c) || c == '-' || c == '.';
                 });
    return valid ? std::string(name) : "[127.0.0.1]";
}

}  // namespace corvane
