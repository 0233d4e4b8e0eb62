/*
 * Opens a blocking, verified TLS connection to a host and moves bytes over it. connect resolves
 * the host, tries each address with a non-blocking socket, takes a shared SSL_CTX cached per trust
 * file and version floor, sets SNI and the name or address check, then runs the handshake through
 * Impl::drive. drive repeats one OpenSSL call, polling the socket whenever OpenSSL wants to read
 * or write, until it succeeds, reaches end of stream, fails or its deadline passes. read_some and
 * write_all each take a fresh deadline from io_timeout_ and go through the same drive; prepare
 * only builds the context.
 */
#include "net/tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A nullopt timeout gives no deadline, which wait_fd treats as no limit; otherwise the deadline is
// fixed now, so every wait sharing it draws on one budget.
Deadline deadline_after(const std::optional<std::chrono::milliseconds>& timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

// The oldest queued OpenSSL error as text, clearing the queue.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        // Only the oldest queued code is reported; its short reason text is preferred, and the
        // full formatted string in buf is used when OpenSSL has no reason text for that code.
        const char* reason = ERR_reason_error_string(code);
        text = reason ? reason : buf;
    }
    ERR_clear_error();
    return text.empty() ? "unknown TLS error" : text;
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Contexts are expensive to build (the trust store is parsed) and safe to
// share between threads, so one is kept per trust file and version floor.
Result<SSL_CTX*> client_context(int min_version) {
    // Both statics live for the whole process and cached contexts are never freed, so the raw
    // pointers handed out stay valid for every session made from them.
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, CtxPtr> cache;

    // SSL_CERT_FILE is read on each call, so changing it later yields a separate cached context
    // instead of altering an existing one.
    const char* env = std::getenv("SSL_CERT_FILE");
    std::string trust_file = env && *env ? env : "";
    std::lock_guard lock(mutex);
    auto key = std::make_pair(trust_file, min_version);
    if (auto it = cache.find(key); it != cache.end()) return it->second.get();

    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return failf("cannot create TLS context: {}", openssl_error_text());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (min_version != 0 && SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1)
        return failf("cannot set the TLS version floor: {}", openssl_error_text());
    // Without this, OpenSSL's default security level would still reject the older protocol
    // versions that the floor allows.
    if (min_version != 0 && min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
    int ok = trust_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                : SSL_CTX_load_verify_locations(ctx.get(), trust_file.c_str(), nullptr);
    if (ok != 1) return failf("cannot load trusted certificates: {}", openssl_error_text());
    // A peer that closes without close_notify reads as an ordinary end of
    // stream; the protocols on top frame their own messages.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let write_all advance by whatever each SSL_write_ex took; the moving-buffer
    // mode permits a retry with a different pointer to the same pending bytes.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX* raw = ctx.get();
    // A context is cached only after every setting succeeded, so a failure above leaves nothing
    // cached and the next call tries again.
    cache.emplace(key, std::move(ctx));
    return raw;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_fd(int fd, short events, const Deadline& deadline, std::string_view what) {
    while (true) {
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return failf("{} timed out", what);
            // poll takes an int timeout, so remaining times over 2^30 ms are capped and the loop
            // simply polls again.
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait_ms);
        // Any returned event counts as ready, POLLERR or POLLHUP included; the caller's next step
        // finds the actual error, through SO_ERROR for connect or OpenSSL's result for TLS.
        if (n > 0) return {};
        if (n == 0) continue;  // re-checks the deadline
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

bool is_ip_literal(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<int> connect_tcp(const std::string& host, std::uint16_t port, const Deadline& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return failf("cannot resolve {}: {}", host, gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    // The error from the last address tried is what the caller sees; this text remains only when
    // the address list is empty.
    Error last("no address found for " + host);
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The descriptor stays non-blocking after connect, which drive relies on to get WANT_READ
        // or WANT_WRITE instead of a blocked call.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = last_os_error();
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        if (errno == EINPROGRESS) {
            Status st = wait_fd(fd, POLLOUT, deadline, "connect");
            if (st) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                // SO_ERROR holds the outcome of the pending connect; becoming writable alone does
                // not mean the connection succeeded.
                if (err == 0) {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    return fd;
                }
                last = os_error(err);
            } else {
                last = st.error();
            }
        } else {
            last = last_os_error();
        }
        ::close(fd);
        // Once the shared deadline has passed, the remaining addresses are not tried, since each
        // would time out at once.
        if (deadline && Clock::now() >= *deadline) break;
    }
    return fail(std::move(last));
}

}  // namespace

struct TlsClient::Impl {
    int fd = -1;
    SSL* ssl = nullptr;

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // Drives one OpenSSL call to completion, waiting on the socket as it asks.
    template <class F>
    Result<int> drive(F&& call, const Deadline& deadline, std::string_view what) {
        while (true) {
            // Clearing the queue first makes SSL_get_error and ERR_peek_error reflect this call
            // alone.
            ERR_clear_error();
            int ret = call();
            if (ret > 0) return ret;
            int err = SSL_get_error(ssl, ret);
            switch (err) {
                case SSL_ERROR_WANT_READ: {
                    // The same deadline covers every retry, so it bounds the whole call rather
                    // than each wait.
                    Status st = wait_fd(fd, POLLIN, deadline, what);
                    if (!st) return fail(st.error());
                    break;
                }
                case SSL_ERROR_WANT_WRITE: {
                    Status st = wait_fd(fd, POLLOUT, deadline, what);
                    if (!st) return fail(st.error());
                    break;
                }
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                case SSL_ERROR_SYSCALL:
                    // An OS-level failure with no OpenSSL error queued reports errno's text.
                    if (errno != 0 && ERR_peek_error() == 0) return failf("{} failed: {}", what, last_os_error());
                    if (ERR_peek_error() == 0) return 0;  // the peer closed without close_notify
                    [[fallthrough]];
                default:
                    return failf("{} failed: {}", what, openssl_error_text());
            }
        }
    }
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

Status TlsClient::prepare(const TlsClientOptions& options) {
    TRY(client_context(options.min_version));
    return {};
}

Result<std::unique_ptr<TlsClient>> TlsClient::connect(const std::string& host, std::uint16_t port,
                                                      const TlsClientOptions& options) {
    SSL_CTX* ctx = TRY(client_context(options.min_version));
    // One deadline spans the TCP connect over all addresses and the handshake.
    Deadline deadline = deadline_after(options.connect_timeout);

    auto impl = std::make_unique<Impl>();
    impl->fd = TRY(connect_tcp(host, port, deadline));
    impl->ssl = SSL_new(ctx);
    if (!impl->ssl) return failf("cannot create TLS session: {}", openssl_error_text());
    SSL_set_fd(impl->ssl, impl->fd);

    X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return failf("invalid address {}", host);
    } else {
        // SNI carries host names only, never address literals.
        SSL_set_tlsext_host_name(impl->ssl, host.c_str());
        // Wildcards covering only part of a label are rejected, so a certificate for
        // f*.example.com does not match foo.example.com.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(impl->ssl, host.c_str()) != 1) return failf("invalid host name {}", host);
    }

    Impl* raw = impl.get();
    auto hs = raw->drive([raw] { return SSL_connect(raw->ssl); }, deadline, "TLS handshake");
    if (!hs || *hs == 0) {
        // The verify result is checked first so a rejected certificate is reported with its reason
        // instead of OpenSSL's generic handshake error.
        long verify = SSL_get_verify_result(raw->ssl);
        if (verify != X509_V_OK)
            return failf("TLS handshake failed: certificate verify failed ({})", X509_verify_cert_error_string(verify));
        if (!hs) return fail(hs.error());
        return fail("TLS handshake failed: connection closed by the server");
    }

    // new instead of make_unique because the constructor is private.
    std::unique_ptr<TlsClient> client(new TlsClient(std::move(impl)));
    client->io_timeout_ = options.io_timeout;
    return client;
}

Result<std::size_t> TlsClient::read_some(char* buffer, std::size_t size) {
    Impl* raw = impl_.get();
    std::size_t got = 0;
    // io_timeout_ bounds each read on its own, and set_io_timeout takes effect from the next call.
    Deadline deadline = deadline_after(io_timeout_);
    auto r = raw->drive(
        [&] { return SSL_read_ex(raw->ssl, buffer, size, &got) == 1 ? 1 : 0; }, deadline, "read");
    // SSL_read_ex reports failure as 0, so the error kind comes from SSL_get_error inside drive.
    if (!r) return fail(r.error());
    // drive yields 0 for close_notify or end of stream, which reaches the caller as 0 bytes;
    // otherwise got holds the count SSL_read_ex stored.
    return *r == 0 ? 0 : got;
}

Status TlsClient::write_all(std::string_view bytes) {
    Impl* raw = impl_.get();
    while (!bytes.empty()) {
        std::size_t done = 0;
        // Each pass gets its own deadline, so a buffer written in several partial pieces may take
        // longer in total than io_timeout_.
        Deadline deadline = deadline_after(io_timeout_);
        auto r = raw->drive(
            [&] { return SSL_write_ex(raw->ssl, bytes.data(), bytes.size(), &done) == 1 ? 1 : 0; }, deadline,
            "write");
        if (!r) return fail(r.error());
        // Unlike read_some, a peer close here is an error because bytes remain unsent.
        if (*r == 0) return fail("write failed: connection closed by the server");
        // Under partial-write mode done can be less than the view; a 20000-byte view taken as
        // 16384 leaves 3616 for the next pass.
        bytes.remove_prefix(done);
    }
    return {};
}

void TlsClient::shutdown() {
    Impl* raw = impl_.get();
    if (!raw->ssl) return;
    ERR_clear_error();
    // One non-blocking SSL_shutdown sends close_notify if the socket takes it; it neither waits on
    // the socket nor for the peer's reply, and its result is ignored.
    SSL_shutdown(raw->ssl);
    // Any error it queued is cleared so it cannot surface as the text of a later failure.
    ERR_clear_error();
}

}  // namespace corvane
