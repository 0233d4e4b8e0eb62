// The POP3 server over real sockets on 127.0.0.1: what clients hide from
// their users (pipelining, split packets, closing rules) and the limits.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"

#include "load/load_client.hpp"
#include "pop3/pop3_fixture.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_server.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

using testing::Mailbox;

using testing::free_port;

// A line client whose every wait ends after five seconds.
class Client : public testing::LineClient {
public:
    using LineClient::LineClient;

    void send(const std::string& bytes) { ASSERT_TRUE(LineClient::send(bytes)); }
    bool closed() { return closed_quietly(); }
};

// The server task on a runtime of two threads.
class Server {
public:
    Server(Pop3Config pop3, SystemConfig system, DbPool db, Pop3Limits limits) : db_(db) {
        result_ = boost::asio::co_spawn(io_, run_pop3_server_with(pop3, system, db, limits), boost::asio::use_future);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Server() {
        // A job may still hold a copy of one of our executors.
        wait_for_blocking_jobs(std::chrono::seconds(30));
        io_.stop();
        for (auto& t : threads_) t.join();
        // A database job's completion holds one of them too.
        (void)db_.call([](Db&) -> Result<int> { return 0; });
    }
    // Set when the server task ended (within five seconds).
    std::optional<Status> result() {
        if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    DbPool db_;
    boost::asio::io_context io_;
    std::future<Status> result_;
    std::thread threads_[2];
};

class Pop3ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto id = box.add_employee("ann", "pw");
        box.add_mail(id, 7, "Subject: x\r\n\r\nbody\r\n");  // 20 bytes
        pop3.port = free_port();
        pop3.tls_port = free_port();
    }

    std::unique_ptr<Server> start(Pop3Limits limits = {}) {
        auto server = std::make_unique<Server>(pop3, system, box.pool(), limits);
        for (int i = 0; i < 200; ++i) {
            Client probe(pop3.port);
            if (probe.connected() && probe.line() == "+OK Corvane POP3 Ready\r\n") return server;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "server did not start";
        return server;
    }

    // Connects and logs in as ann.
    std::unique_ptr<Client> login() {
        auto c = std::make_unique<Client>(pop3.port);
        EXPECT_EQ(c->line(), "+OK Corvane POP3 Ready\r\n");
        c->send("USER ann\r\nPASS pw\r\n");
        EXPECT_EQ(c->line(), "+OK User ann accepted\r\n");
        EXPECT_EQ(c->line(), "+OK Mailbox ready\r\n");
        return c;
    }

    Mailbox box;
    Pop3Config pop3;
    SystemConfig system;
};

TEST_F(Pop3ServerTest, CommandsAreLinesWhateverThePackets) {
    auto server = start();
    auto c = login();
    c->send("NOOP\r\nSTAT\r\nLIST 1\r\n");  // three in one packet: three answers in order
    EXPECT_EQ(c->line(), "+OK\r\n");
    EXPECT_EQ(c->line(), "+OK 1 20\r\n");
    EXPECT_EQ(c->line(), "+OK 1 20\r\n");
    c->send("NO");  // one command over three packets
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->send("OP\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->send("\nRETR 1\n");
    EXPECT_EQ(c->line(), "+OK\r\n");
    EXPECT_EQ(c->line(), "+OK 20 octets\r\n");
    EXPECT_EQ(c->line(), "Subject: x\r\n");
    EXPECT_EQ(c->line(), "\r\n");
    EXPECT_EQ(c->line(), "body\r\n");
    EXPECT_EQ(c->line(), ".\r\n");
    c->send("QUITTING\r\n");  // not QUIT: stays open
    EXPECT_EQ(c->line(), "-ERR Unknown command\r\n");
    c->send("quit\r\nNOOP\r\n");  // QUIT in any case closes after its reply
    EXPECT_EQ(c->line(), "+OK Corvane POP3 signing off\r\n");
    EXPECT_TRUE(c->closed());
}

TEST_F(Pop3ServerTest, QuitInAuthorizationCloses) {
    auto server = start();
    Client c(pop3.port);
    EXPECT_EQ(c.line(), "+OK Corvane POP3 Ready\r\n");
    c.send("\r\nSTAT\r\nQuit\r\n");
    EXPECT_EQ(c.line(), "-ERR Invalid command\r\n");
    EXPECT_EQ(c.line(), "-ERR Invalid command in this state\r\n");
    EXPECT_EQ(c.line(), "+OK Goodbye\r\n");
    EXPECT_TRUE(c.closed());
}

TEST_F(Pop3ServerTest, BadMessageNumberClosesWithoutReply) {
    auto server = start();
    for (const char* command : {"RETR x\r\n", "DELE 1.5\r\n", "LIST -\r\n"}) {
        auto c = login();
        c->send(command);
        EXPECT_TRUE(c->closed()) << command;
    }
}

TEST_F(Pop3ServerTest, OverlongLineIsRefused) {
    auto server = start();
    Client c(pop3.port);
    EXPECT_EQ(c.line(), "+OK Corvane POP3 Ready\r\n");
    c.send("NOOP\r\n" + std::string(kPop3MaxLine + 10, 'a'));
    EXPECT_EQ(c.line(), "-ERR Invalid command in this state\r\n");
    EXPECT_EQ(c.line(), "-ERR Line too long\r\n");
    EXPECT_TRUE(c.closed());
}

// Logged-in connections keep their places: one more is turned away. (A
// connection that has not logged in gives its place up: login_burst_test.)
TEST_F(Pop3ServerTest, ConnectionsOverTheLimitAreTurnedAway) {
    Pop3Limits limits;
    limits.max_connections = 2;
    auto server = start(limits);
    auto first = login();
    auto second = login();
    {
        Client third(pop3.port);
        EXPECT_EQ(third.line(), "-ERR Too many connections\r\n");
        EXPECT_TRUE(third.closed());
    }
    first.reset();
    // The freed place is taken again once the server has seen the close.
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        Client c(pop3.port);
        served = c.line() == "+OK Corvane POP3 Ready\r\n";
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

TEST_F(Pop3ServerTest, IdleConnectionsAreClosed) {
    Pop3Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(200);
    auto server = start(limits);
    Client c(pop3.port);
    EXPECT_EQ(c.line(), "+OK Corvane POP3 Ready\r\n");
    EXPECT_TRUE(c.closed());
}

TEST_F(Pop3ServerTest, StartFailuresEndTheTask) {
    {
        // The plain port is taken.
        auto first = start();
        Server second(pop3, system, box.pool(), {});
        auto result = second.result();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result);
        EXPECT_NE(result->error().message().find("Address already in use"), std::string::npos)
            << result->error().message();
    }
    {
        // TLS on, but the key file holds no key: no POP3 service at all.
        pop3.port = free_port();
        system.enable_ssl = true;
        pop3.enable_tls = true;
        pop3.ssl_cert_path = box.path("cert.pem");
        pop3.ssl_key_path = box.path("key.pem");
        std::ofstream(pop3.ssl_cert_path) << "not a certificate\n";
        std::ofstream(pop3.ssl_key_path) << "not a key\n";
        Server server(pop3, system, box.pool(), {});
        auto result = server.result();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result);
        EXPECT_FALSE(Client(pop3.port).connected());
    }
}

}  // namespace
}  // namespace corvane
