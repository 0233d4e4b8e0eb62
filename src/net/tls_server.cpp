#include "net/tls_server.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/files.hpp"

namespace corvane {
namespace {

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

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

    // Certificate chain: the first certificate is the leaf, the rest its chain.
    {
        auto bio = memory_bio(cert_pem);
        X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!leaf) {
            ERR_clear_error();
            return fail("No certificate found");
        }
        int ok = SSL_CTX_use_certificate(raw, leaf);
        X509_free(leaf);
        if (ok != 1) return fail(openssl_error_text());
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            if (SSL_CTX_add0_chain_cert(raw, extra) != 1) {
                X509_free(extra);
                return fail(openssl_error_text());
            }
        }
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
        if (SSL_CTX_check_private_key(raw) != 1) return fail(openssl_error_text());
    }
    return ctx;
}

}  // namespace corvane
