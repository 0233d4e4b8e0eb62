// A blocking TLS client stream over OpenSSL for the upstream mail servers.
//
// The server's certificate chain is verified against the system's trusted
// roots, or against the file named by SSL_CERT_FILE alone when that variable
// is set, and the certificate must be valid for the host name (or address)
// that was dialled. Host names are sent as SNI. Every wait (connect, the
// handshake, each read and write) is bounded by the time limits given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

struct TlsClientOptions {
    // Covers name resolution, the TCP connect of every address tried and the
    // handshake. nullopt waits as long as the operating system does.
    std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(30);
    // Each read and each write on its own.
    std::optional<std::chrono::milliseconds> io_timeout = std::chrono::seconds(120);
    // The lowest protocol version accepted (TLS1_VERSION, TLS1_2_VERSION, ...);
    // 0 keeps OpenSSL's default.
    int min_version = 0;
};

class TlsClient {
public:
    // Resolves `host`, connects to each address in turn until one answers,
    // then performs the TLS handshake with verification.
    static Result<std::unique_ptr<TlsClient>> connect(const std::string& host, std::uint16_t port,
                                                      const TlsClientOptions& options = {});

    // Builds (or finds) the TLS context that connect uses for `options`,
    // without dialling: its error is the one connect would fail with first.
    static Status prepare(const TlsClientOptions& options = {});

    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Reads what is available, at least one byte; 0 means the peer closed.
    Result<std::size_t> read_some(char* buffer, std::size_t size);
    Status write_all(std::string_view bytes);
    // Sends close_notify (best effort, bounded by the I/O time limit).
    void shutdown();

    void set_io_timeout(std::optional<std::chrono::milliseconds> timeout) { io_timeout_ = timeout; }

    struct Impl;

private:
    explicit TlsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::optional<std::chrono::milliseconds> io_timeout_;
};

}  // namespace corvane
