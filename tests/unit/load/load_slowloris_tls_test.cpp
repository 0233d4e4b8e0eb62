// Slow clients on the implicit-TLS ports of the POP3 server and the SMTP
// relay, in-process with a short idle limit: a TLS handshake that never
// completes and a command dribbled one TLS record per byte are closed like
// silent connections.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "core/runtime.hpp"

#include "load/load_client.hpp"
#include "pop3/pop3_fixture.hpp"
#include "pop3/pop3_server.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LineClient;
using testing::Mailbox;
using testing::free_port;

// A self-signed P-256 certificate for localhost, as PEM files.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    ASSERT_TRUE(key && cert);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    FILE* f = std::fopen(cert_path.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// A TLS client over a non-blocking socket: every wait ends after five seconds.
class TlsClient {
public:
    explicit TlsClient(std::uint16_t port, const char* source = nullptr)
        : raw_(port, source), ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
        if (!raw_.connected() || !ctx_) return;
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);  // a throwaway certificate
        ssl_.reset(SSL_new(ctx_.get()));
        ::fcntl(raw_.fd(), F_SETFL, ::fcntl(raw_.fd(), F_GETFL) | O_NONBLOCK);
        SSL_set_fd(ssl_.get(), raw_.fd());
        while (true) {
            int rc = SSL_connect(ssl_.get());
            if (rc == 1) {
                ready_ = true;
                return;
            }
            if (!wait(SSL_get_error(ssl_.get(), rc), 5000)) return;
        }
    }

    bool ready() const { return ready_; }

    // False when the bytes could not all be sent within five seconds.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            int rc = SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (rc > 0) {
                sent += static_cast<std::size_t>(rc);
                continue;
            }
            if (!wait(SSL_get_error(ssl_.get(), rc), 5000)) return false;
        }
        return true;
    }

    // The next line with its CR LF; what is left when the connection closed.
    std::string line() {
        while (true) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                return out;
            }
            if (!fill(5000)) return std::exchange(buffer_, {});
        }
    }

    // True when the server has closed the connection by now; does not wait.
    bool peer_closed() {
        while (!eof_ && fill(0)) {
        }
        return eof_;
    }

    // True when the server closes the connection within five seconds.
    bool closed() {
        while (!eof_ && fill(5000)) buffer_.clear();
        return eof_;
    }

    // One TLS record per byte, every `gap`, until the server closes the
    // connection or `max` went out; returns the number sent.
    int dribble(char byte, std::chrono::milliseconds gap, int max) {
        for (int i = 0; i < max; ++i) {
            if (peer_closed()) return i;
            int rc = SSL_write(ssl_.get(), &byte, 1);
            if (rc != 1 && !wait(SSL_get_error(ssl_.get(), rc), 5000)) return i;
            std::this_thread::sleep_for(gap);
        }
        return max;
    }

private:
    // Waits for the socket as OpenSSL asks; false on an error or the close.
    bool wait(int ssl_error, int timeout_ms) {
        short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            eof_ = true;
            return false;
        }
        pollfd p{raw_.fd(), events, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }

    // Reads what has come within `timeout_ms`; false when nothing did.
    bool fill(int timeout_ms) {
        char buf[4096];
        while (true) {
            int n = SSL_read(ssl_.get(), buf, sizeof buf);
            if (n > 0) {
                buffer_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            int err = SSL_get_error(ssl_.get(), n);
            if (err != SSL_ERROR_WANT_READ) {
                eof_ = true;  // close_notify, the peer's close or a reset
                return false;
            }
            pollfd p{raw_.fd(), POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) != 1) return false;
        }
    }

    LineClient raw_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
    bool ready_ = false;
    bool eof_ = false;
    std::string buffer_;
};

class SlowTlsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A byte may cross the server's close: a failed write, not the end of the tests.
        std::signal(SIGPIPE, SIG_IGN);
        // The relay reads its certificate from data/ in the working directory.
        old_cwd_ = fs::current_path();
        fs::create_directories(box.path("data"));
        fs::current_path(box.path(""));
        write_self_signed(box.path("data/server.crt"), box.path("data/server.key"));

        pop3_.port = free_port();
        pop3_.tls_port = free_port();
        pop3_.enable_tls = true;
        pop3_.ssl_cert_path = box.path("data/server.crt");
        pop3_.ssl_key_path = box.path("data/server.key");
        smtp_.relay_port = free_port();
        smtp_.ssl_port = free_port();
        SystemConfig system;
        system.enable_ssl = true;
        Pop3Limits pop3_limits;
        pop3_limits.idle_timeout = idle_;
        pop3_limits.login_timeout = login_;
        pop3_limits.max_connections = static_cast<std::uint32_t>(connections_);
        namespace asio = boost::asio;
        asio::co_spawn(io_, run_pop3_server_with(pop3_, system, box.pool(), pop3_limits), asio::detached);
        asio::co_spawn(io_,
                       run_smtp_relay_with(create_smtp_relay(smtp_, box.pool(), system),
                                           {.max_connections = connections_, .idle_timeout = idle_, .login_timeout = login_}),
                       asio::detached);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
        for (auto port : {pop3_.tls_port, smtp_.ssl_port}) {
            bool up = false;
            for (int i = 0; i < 300 && !up; ++i) {
                up = LineClient(port).connected();
                if (!up) std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(up) << "nothing listens on " << port;
        }
    }
    void TearDown() override {
        // A job may still hold a copy of one of our executors.
        wait_for_blocking_jobs(std::chrono::seconds(30));
        io_.stop();
        for (auto& t : threads_) t.join();
        box.wait_for_jobs();
        fs::current_path(old_cwd_);
    }

    Mailbox box;
    std::chrono::milliseconds idle_ = 300ms, login_ = std::chrono::minutes(3);
    std::size_t connections_ = 100;  // per server
    Pop3Config pop3_;
    SmtpConfig smtp_;
    boost::asio::io_context io_;
    std::thread threads_[2];
    fs::path old_cwd_;
};

constexpr auto kGap = 50ms;
constexpr int kMaxDribble = 100;

TEST_F(SlowTlsClientTest, HandshakesThatNeverEndAreClosed) {
    // A handshake record announcing 512 bytes, which then come one at a time.
    const std::string record_header("\x16\x03\x01\x02\x00", 5);
    for (auto port : {pop3_.tls_port, smtp_.ssl_port}) {
        LineClient c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(record_header));
        int sent = c.dribble('\x01', kGap, kMaxDribble);
        EXPECT_LT(sent, kMaxDribble) << "port " << port << " still open";
        EXPECT_TRUE(c.closed()) << port;
    }
}

TEST_F(SlowTlsClientTest, CommandsDribbledOneRecordPerByteAreClosed) {
    const struct {
        const char* name;
        std::uint16_t port;
        std::string greeting, farewell;
    } cases[] = {
        {"POP3", pop3_.tls_port, "+OK Corvane POP3 Ready\r\n", ""},
        {"SMTP", smtp_.ssl_port, "220 Corvane ESMTP Ready\r\n", "421 4.4.2 Idle timeout\r\n"},
    };
    for (const auto& k : cases) {
        TlsClient c(k.port);
        ASSERT_TRUE(c.ready()) << k.name;
        EXPECT_EQ(c.line(), k.greeting) << k.name;
        int sent = c.dribble('N', kGap, kMaxDribble);
        EXPECT_LT(sent, kMaxDribble) << k.name << " still open";
        if (!k.farewell.empty()) {
            EXPECT_EQ(c.line(), k.farewell) << k.name;
        }
        EXPECT_TRUE(c.closed()) << k.name;
    }
}

// The log-in deadline, short here, while the idle limit is long.
class TlsLoginDeadlineTest : public SlowTlsClientTest {
protected:
    TlsLoginDeadlineTest() {
        idle_ = 20000ms;
        login_ = 600ms;
    }
};

// The deadline runs from the accept: a handshake never begun counts, and
// accepted commands after it do not put it off.
TEST_F(TlsLoginDeadlineTest, ConnectionsNotLoggedInInTimeAreClosed) {
    for (auto port : {pop3_.tls_port, smtp_.ssl_port}) {
        LineClient c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_TRUE(c.closed()) << "port " << port << " without a handshake";
    }
    box.add_employee("ann", "pw");
    const struct {
        const char* name;
        std::uint16_t port;
        std::string greeting, command, reply, farewell;
    } cases[] = {
        {"POP3", pop3_.tls_port, "+OK Corvane POP3 Ready\r\n", "USER ann\r\n", "+OK User ann accepted\r\n",
         "-ERR Log-in time out\r\n"},
        {"SMTP", smtp_.ssl_port, "220 Corvane ESMTP Ready\r\n", "NOOP\r\n", "250 OK\r\n",
         "421 4.4.2 Log-in time out\r\n"},
    };
    for (const auto& k : cases) {
        TlsClient c(k.port);
        ASSERT_TRUE(c.ready()) << k.name;
        EXPECT_EQ(c.line(), k.greeting) << k.name;
        // 100 ms apart for at most 1.5 s.
        std::string got;
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!c.peer_closed()) c.send(k.command);
            got = c.line();
            if (got != k.reply) break;
        }
        EXPECT_EQ(got, k.farewell) << k.name;
        EXPECT_TRUE(c.closed()) << k.name;
    }
}

// A small connection limit on both servers.
class TlsSlotTest : public SlowTlsClientTest {
protected:
    TlsSlotTest() {
        idle_ = 20000ms;
        connections_ = 3;
    }
};

// A TLS connection counts as not logged in from its accept: at the limit a
// new client from another address takes the place of the oldest one, which
// is told so over TLS when its handshake is done, and closed without a word
// while it is still in its handshake (no ClientHello came).
TEST_F(TlsSlotTest, AFullListenerClosesItsOldestIdleConnectionForANewOne) {
    box.add_employee("ann", "pw");
    std::this_thread::sleep_for(50ms);  // the start-up probes have gone
    const struct {
        const char* name;
        std::uint16_t port;
        std::string greeting, login;
        std::vector<std::string> replies;
        std::string too_many;
    } cases[] = {
        {"POP3", pop3_.tls_port, "+OK Corvane POP3 Ready\r\n", "USER ann\r\nPASS pw\r\n",
         {"+OK User ann accepted\r\n", "+OK Mailbox ready\r\n"}, "-ERR Too many connections\r\n"},
        {"SMTP", smtp_.ssl_port, "220 Corvane ESMTP Ready\r\n",
         "AUTH LOGIN " + base64_encode(std::string("ann")) + " " + base64_encode(std::string("pw")) + "\r\n",
         {"235 Authentication successful\r\n"}, "421 4.3.2 Too many connections\r\n"},
    };
    for (const auto& k : cases) {
        TlsClient greeted(k.port);
        ASSERT_TRUE(greeted.ready()) << k.name;
        EXPECT_EQ(greeted.line(), k.greeting) << k.name;
        std::vector<std::unique_ptr<LineClient>> silent;
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(20ms);  // accepted in this order
            silent.push_back(std::make_unique<LineClient>(k.port));
            ASSERT_TRUE(silent.back()->connected()) << k.name;
        }
        std::this_thread::sleep_for(20ms);
        const auto newcomer = [&] {
            auto c = std::make_unique<TlsClient>(k.port, "127.0.0.2");
            EXPECT_TRUE(c->ready()) << k.name;
            EXPECT_EQ(c->line(), k.greeting) << k.name;
            c->send(k.login);
            for (const auto& reply : k.replies) EXPECT_EQ(c->line(), reply) << k.name;
            return c;
        };
        auto first = newcomer();
        EXPECT_EQ(greeted.line(), k.too_many) << k.name;
        EXPECT_TRUE(greeted.closed()) << k.name;
        auto second = newcomer();
        EXPECT_TRUE(silent[0]->closed_quietly()) << k.name;
        EXPECT_FALSE(silent[1]->peer_closed()) << k.name;
    }
}

}  // namespace
}  // namespace corvane
