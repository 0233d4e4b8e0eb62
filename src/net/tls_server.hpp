// TLS server contexts for the POP3 server and the SMTP relay, and the
// stream their implicit-TLS connections run on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include "common/error.hpp"

typedef struct ssl_st SSL;

namespace corvane {

// A server context with the PEM certificate chain at `cert_path` and the
// first private key (PKCS #1, PKCS #8 or SEC1) at `key_path`. A key file
// without a key fails with "No private key found". Its connections give
// their record buffers back whenever they are empty.
Result<std::shared_ptr<boost::asio::ssl::context>> load_server_tls(const std::string& cert_path,
                                                                    const std::string& key_path);

namespace net {

// The server side of a TLS connection, with OpenSSL reading and writing the
// socket itself. Unlike boost::asio::ssl::stream, which keeps two 17 KiB
// buffers of its own and a 2 × 17 KiB BIO pair for every connection, an idle
// connection holds only OpenSSL's state: its record buffers go back while
// they are empty. Waits for the socket through the reactor; one read and one
// write may be pending at once, from the socket's strand. A socket closed
// meanwhile (a watchdog) fails the operation; OpenSSL never sees its
// descriptor again.
class TlsServerStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // Throws std::system_error when OpenSSL cannot make the connection's state.
    TlsServerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    ~TlsServerStream();
    TlsServerStream(const TlsServerStream&) = delete;
    TlsServerStream& operator=(const TlsServerStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() { return socket_; }

    // The server's handshake; `type` is always server.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        (void)type;
        return start<false>(Step::Handshake, nullptr, 0, std::forward<Token>(token));
    }

    // Application data; the end of the peer's data is boost::asio::error::eof
    // after its close_notify, boost::asio::ssl::error::stream_truncated
    // without one.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        auto b = first_buffer<boost::asio::mutable_buffer>(buffers);
        return start<true>(Step::Read, b.data(), b.size(), std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        auto b = first_buffer<boost::asio::const_buffer>(buffers);
        return start<true>(Step::Write, const_cast<void*>(b.data()), b.size(), std::forward<Token>(token));
    }

    // Sends our close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<false>(Step::Shutdown, nullptr, 0, std::forward<Token>(token));
    }

private:
    enum class Step { Handshake, Read, Write, Shutdown };
    enum class Wait { None, Readable, Writable };
    struct Outcome {
        Wait wait = Wait::None;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };

    // Runs the OpenSSL call of `step` once, without blocking.
    Outcome attempt(Step step, void* data, std::size_t size);

    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    // Retries the step whenever the socket is ready for what OpenSSL wants.
    // A step done at once completes through the executor, never inside the
    // call that started it.
    template <bool WithSize>
    struct Op {
        TlsServerStream& stream;
        Step step;
        void* data;
        std::size_t size;
        bool started = false;
        std::optional<Outcome> ready;

        template <class Self>
        void operator()(Self& self, boost::system::error_code wait_ec = {}) {
            Outcome out;
            if (ready) {
                out = *ready;
            } else if (wait_ec) {
                out.ec = wait_ec;
            } else {
                out = stream.attempt(step, data, size);
                if (out.wait != Wait::None) {
                    started = true;
                    stream.socket_.async_wait(out.wait == Wait::Readable ? boost::asio::socket_base::wait_read
                                                                         : boost::asio::socket_base::wait_write,
                                              std::move(self));
                    return;
                }
                if (!started) {
                    ready = out;
                    boost::asio::post(stream.socket_.get_executor(), std::move(self));
                    return;
                }
            }
            if constexpr (WithSize) {
                self.complete(out.ec, out.bytes);
            } else {
                self.complete(out.ec);
            }
        }
    };

    template <bool WithSize, class Token>
    auto start(Step step, void* data, std::size_t size, Token&& token) {
        using Signature = std::conditional_t<WithSize, void(boost::system::error_code, std::size_t),
                                             void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(Op<WithSize>{*this, step, data, size, false, std::nullopt}, token, socket_);
    }

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    bool failed_ = false;  // a fatal error: no further OpenSSL call on this connection
};

}  // namespace net
}  // namespace corvane
