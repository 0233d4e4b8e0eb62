/*
 * Builds the server TLS context from PEM files and runs the non-blocking OpenSSL steps behind
 * TlsServerStream. load_server_tls reads both files into memory, sets a TLS 1.2 floor and buffer
 * modes, then installs the leaf, its chain and the matching private key. The stream's constructor
 * binds a new server-side session to the asio socket's descriptor; attempt performs one handshake,
 * read, write or shutdown step and turns OpenSSL's result into either a socket wait for Op to
 * arrange or a boost error code, setting failed_ on fatal errors so later steps stop short.
 */
#include "net/tls_server.hpp"

#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/files.hpp"

namespace corvane {
namespace {

// Unlike the client's version, this returns the full formatted string of the oldest code.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the string's own bytes, so the string must outlive it, as cert_pem and key_pem do
// here.
BioPtr memory_bio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> load_server_tls(const std::string& cert_path,
                                                                    const std::string& key_path) {
    std::string cert_pem = TRY(read_file(cert_path));
    std::string key_pem = TRY(read_file(key_path));

    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // An idle connection keeps no record buffers; a write may be taken in
    // part, and retried from the same bytes wherever they are.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // Certificate chain: the first certificate is the leaf, the rest its chain.
    {
        auto bio = memory_bio(cert_pem);
        X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!leaf) {
            ERR_clear_error();
            return fail("No certificate found");
        }
        // SSL_CTX_use_certificate keeps its own reference, so the local one is freed whatever the
        // result.
        int ok = SSL_CTX_use_certificate(raw, leaf);
        X509_free(leaf);
        if (ok != 1) return fail(openssl_error_text());
        // The loop ends when no further certificate can be read, which leaves an error queued.
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            // add0 takes ownership only on success; on failure the certificate is still freed
            // here.
            if (SSL_CTX_add0_chain_cert(raw, extra) != 1) {
                X509_free(extra);
                return fail(openssl_error_text());
            }
        }
        // The end-of-data error is cleared so it cannot appear in a later, unrelated error text.
        ERR_clear_error();
    }

    // The first private key of the file, whichever PEM form it takes.
    {
        auto bio = memory_bio(key_pem);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!key) {
            ERR_clear_error();
            return fail("No private key found");
        }
        int ok = SSL_CTX_use_PrivateKey(raw, key);
        EVP_PKEY_free(key);
        if (ok != 1) return fail(openssl_error_text());
        // A key that does not match the leaf installed above fails here, at load time.
        if (SSL_CTX_check_private_key(raw) != 1) return fail(openssl_error_text());
    }
    return ctx;
}

namespace net {

TlsServerStream::TlsServerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (!ssl_) throw std::system_error(ENOMEM, std::generic_category(), openssl_error_text());
    boost::system::error_code ec;
    // Non-blocking, so OpenSSL's socket calls return WANT_READ or WANT_WRITE and attempt can hand
    // the wait to the reactor.
    socket_.non_blocking(true, ec);
    // The socket BIO leaves the descriptor to the socket; a closed socket
    // is never handed to OpenSSL (attempt).
    if (ec || SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) failed_ = true;
    SSL_set_accept_state(ssl_);
    // A record's header and body, and whatever else the socket holds, in
    // one read.
    SSL_set_read_ahead(ssl_, 1);
}

TlsServerStream::~TlsServerStream() { SSL_free(ssl_); }

TlsServerStream::Outcome TlsServerStream::attempt(Step step, void* data, std::size_t size) {
    Outcome out;
    // Checked before failed_, so a socket closed from elsewhere reports bad_descriptor.
    if (!socket_.is_open()) {
        out.ec = boost::asio::error::bad_descriptor;
        return out;
    }
    if (failed_) {
        out.ec = boost::asio::error::broken_pipe;
        return out;
    }
    if ((step == Step::Read || step == Step::Write) && size == 0) return out;
    ERR_clear_error();
    // errno is zeroed so that, after SSL_ERROR_SYSCALL, a nonzero value comes from this call.
    errno = 0;
    int rc = 0;
    switch (step) {
        case Step::Handshake:
            rc = SSL_do_handshake(ssl_);
            break;
        case Step::Read:
            rc = SSL_read_ex(ssl_, data, size, &out.bytes);
            break;
        case Step::Write:
            rc = SSL_write_ex(ssl_, data, size, &out.bytes);
            break;
        case Step::Shutdown:
            rc = SSL_shutdown(ssl_);
            // 0: our close_notify is out; the second call waits for the peer's.
            if (rc == 0) rc = SSL_shutdown(ssl_);
            break;
    }
    if (rc > 0) return out;
    out.bytes = 0;
    // Saved before SSL_get_error, which may itself change errno.
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            out.wait = Wait::Readable;
            return out;
        case SSL_ERROR_WANT_WRITE:
            out.wait = Wait::Writable;
            return out;
        case SSL_ERROR_ZERO_RETURN:
            out.ec = boost::asio::error::eof;
            return out;
        case SSL_ERROR_SYSCALL:
            failed_ = true;
            // An OS error with nothing queued keeps its errno; otherwise, including EOF without
            // close_notify, the stream counts as truncated.
            if (ERR_peek_error() == 0 && saved_errno != 0) {
                out.ec = boost::system::error_code(saved_errno, boost::system::system_category());
            } else {
                out.ec = boost::asio::ssl::error::stream_truncated;
            }
            ERR_clear_error();
            return out;
        default: {
            failed_ = true;
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            // An unexpected EOF reported through the queue maps to stream_truncated too, so
            // callers see one code for a missing close_notify.
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                out.ec = boost::asio::ssl::error::stream_truncated;
            } else {
                out.ec = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
            }
            return out;
        }
    }
}

}  // namespace net
}  // namespace corvane
