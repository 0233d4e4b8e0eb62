// Slow and hostile clients against the three public ports (POP3, SMTP relay,
// web console), over real sockets on 127.0.0.1 with short idle limits: a
// client that dribbles bytes into a line that never ends is closed like a
// silent one, while complete lines, however slow, and the servers' own work
// (bcrypt) keep a connection open.
#include <crypt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"

#include "common/base64.hpp"
#include "load/load_client.hpp"
#include "pop3/pop3_fixture.hpp"
#include "load/servers_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;
using testing::Mailbox;
using testing::Port;
using testing::Servers;

// One employee whose password check takes longer than the idle limit.
std::string slow_bcrypt(const std::string& password) { return testing::bcrypt_of_cost(password, 14); }

// Bytes to send and the reply lines (without CR LF) that must follow.
struct Step {
    std::string send;
    std::vector<std::string> replies;
};

struct SlowCase {
    const char* name;
    Port port;
    std::vector<Step> steps;
    std::string farewell;  // the last line before the close, if any
};

class SlowClientTest : public ::testing::Test {
protected:
    void SetUp() override { box.add_employee("ann", "pw"); }

    static std::string smtp_login(const char* user) {
        return "AUTH LOGIN " + base64_encode(std::string(user)) + " " + base64_encode(std::string("pw")) + "\r\n";
    }

    // Runs the steps; false (with a failure) when a reply differs.
    static bool play(LineClient& c, const SlowCase& k) {
        for (const auto& step : k.steps) {
            if (!step.send.empty()) c.send(step.send);
            for (const auto& want : step.replies) {
                std::string got = c.line();
                EXPECT_EQ(got, want + "\r\n") << k.name;
                if (got != want + "\r\n") return false;
            }
        }
        return true;
    }

    static inline const std::string kPop3Hello = "+OK Corvane POP3 Ready";
    static inline const std::string kSmtpHello = "220 Corvane ESMTP Ready";

    Mailbox box;
};

// The idle limit is 300 ms; a byte goes out every 50 ms for at most 5 s.
constexpr auto kGap = 50ms;
constexpr int kMaxDribble = 100;

TEST_F(SlowClientTest, DribbledLinesAreClosedByTheIdleLimit) {
    Servers servers(box, {});
    const std::string auth = smtp_login("ann");
    const SlowCase cases[] = {
        {"POP3 command before log-in", Port::Pop3, {{"", {kPop3Hello}}}, ""},
        {"POP3 command after log-in",
         Port::Pop3,
         {{"", {kPop3Hello}}, {"USER ann\r\nPASS pw\r\n", {"+OK User ann accepted", "+OK Mailbox ready"}}},
         ""},
        {"SMTP command", Port::Smtp, {{"", {kSmtpHello}}, {"EHLO x\r\n", {"250-Corvane", "250-AUTH LOGIN", "250 OK"}}},
         "421 4.4.2 Idle timeout"},
        {"SMTP answer to the AUTH LOGIN prompt",
         Port::Smtp,
         {{"", {kSmtpHello}}, {"AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6"}}},
         "421 4.4.2 Idle timeout"},
        {"SMTP line of mail text",
         Port::Smtp,
         {{"", {kSmtpHello}},
          {auth, {"235 Authentication successful"}},
          {"RCPT TO:<bob@example.com>\r\n", {"250 OK"}},
          {"DATA\r\n", {"354 End data with <CR><LF>.<CR><LF>"}},
          {"Subject: slow\r\n\r\n", {}}},
         "421 4.4.2 Idle timeout"},
        {"web request header", Port::Web, {{"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", {}}}, ""},
        {"web request body",
         Port::Web,
         {{"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 1000\r\n\r\nusername=",
           {}}},
         ""},
        {"web header of the next request on a kept-alive connection",
         Port::Web,
         {{"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {"HTTP/1.1 200 OK"}}, {"GET /health HTTP/1.1\r\nX: ", {}}},
         ""},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(k.port));
        ASSERT_TRUE(c.connected()) << k.name;
        if (!play(c, k)) continue;
        int sent = c.dribble('a', kGap, kMaxDribble);
        EXPECT_LT(sent, kMaxDribble) << k.name << ": still open after " << sent << " bytes";
        if (!k.farewell.empty()) {
            EXPECT_EQ(c.line(), k.farewell + "\r\n") << k.name;
        }
        EXPECT_TRUE(c.closed()) << k.name;
    }
}

// Complete lines a little slower than nothing at all: every one starts a new
// idle period, for over four periods in a row.
TEST_F(SlowClientTest, SlowCompleteLinesKeepTheConnection) {
    Servers servers(box, {});
    struct Case {
        const char* name;
        Port port;
        std::vector<Step> before;
        Step each;
    };
    const Case cases[] = {
        {"POP3 USER", Port::Pop3, {{"", {kPop3Hello}}}, {"USER ann\r\n", {"+OK User ann accepted"}}},
        {"SMTP NOOP", Port::Smtp, {{"", {kSmtpHello}}}, {"NOOP\r\n", {"250 OK"}}},
        {"SMTP mail text",
         Port::Smtp,
         {{"", {kSmtpHello}},
          {smtp_login("ann"), {"235 Authentication successful"}},
          {"RCPT TO:<bob@example.com>\r\n", {"250 OK"}},
          {"DATA\r\n", {"354 End data with <CR><LF>.<CR><LF>"}}},
         {"a line of the text\r\n", {}}},
        {"web requests on one connection", Port::Web, {}, {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {}}},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(k.port));
        ASSERT_TRUE(c.connected()) << k.name;
        if (!play(c, SlowCase{k.name, k.port, k.before, ""})) continue;
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!play(c, SlowCase{k.name, k.port, {k.each}, ""})) break;
            EXPECT_FALSE(c.peer_closed()) << k.name << " after " << i + 1 << " lines";
        }
    }
}

// Before log-in a refused command is no activity: a client cannot hold its
// slot by repeating one.
TEST_F(SlowClientTest, RefusedCommandsBeforeLogInDoNotKeepTheConnection) {
    Servers servers(box, {});
    const struct {
        const char* name;
        Port port;
        std::string hello, command, reply, farewell;
    } cases[] = {
        {"POP3 NOOP", Port::Pop3, kPop3Hello, "NOOP\r\n", "-ERR Invalid command in this state", ""},
        {"POP3 unknown user", Port::Pop3, kPop3Hello, "USER nobody\r\n", "-ERR Invalid user", ""},
        {"SMTP VRFY", Port::Smtp, kSmtpHello, "VRFY ann\r\n", "502 Command not implemented",
         "421 4.4.2 Idle timeout"},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(k.port));
        ASSERT_TRUE(c.connected()) << k.name;
        EXPECT_EQ(c.line(), k.hello + "\r\n") << k.name;
        // 30 refusals 100 ms apart would keep it for 3 s; the idle limit is 300 ms.
        int i = 0;
        for (; i < 30 && !c.peer_closed(); ++i) {
            c.send(k.command);
            std::string got = c.line();
            if (got != k.reply + "\r\n") {
                if (!k.farewell.empty()) {
                    EXPECT_EQ(got, k.farewell + "\r\n") << k.name;
                }
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_LT(i, 30) << k.name << ": still open";
        EXPECT_TRUE(c.closed()) << k.name;
    }
}

// The log-in deadline runs from the accept, whatever the client does before
// it logs in; after the log-in only the idle limit applies.
TEST_F(SlowClientTest, ConnectionsNotLoggedInInTimeAreClosed) {
    Servers servers(box, {.idle = 5000ms, .login = 600ms});
    struct Case {
        const char* name;
        Port port;
        std::vector<Step> before;
        Step each;
        std::string farewell;  // empty: logged in, stays open
    };
    const Case cases[] = {
        {"POP3 silent", Port::Pop3, {{"", {kPop3Hello}}}, {"", {}}, "-ERR Log-in time out"},
        {"POP3 accepted commands", Port::Pop3, {{"", {kPop3Hello}}}, {"USER ann\r\n", {"+OK User ann accepted"}},
         "-ERR Log-in time out"},
        {"POP3 logged in", Port::Pop3,
         {{"", {kPop3Hello}}, {"USER ann\r\nPASS pw\r\n", {"+OK User ann accepted", "+OK Mailbox ready"}}},
         {"NOOP\r\n", {"+OK"}}, ""},
        {"SMTP silent", Port::Smtp, {{"", {kSmtpHello}}}, {"", {}}, "421 4.4.2 Log-in time out"},
        {"SMTP accepted commands", Port::Smtp, {{"", {kSmtpHello}}}, {"NOOP\r\n", {"250 OK"}},
         "421 4.4.2 Log-in time out"},
        {"SMTP logged in", Port::Smtp, {{"", {kSmtpHello}}, {smtp_login("ann"), {"235 Authentication successful"}}},
         {"NOOP\r\n", {"250 OK"}}, ""},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(k.port));
        ASSERT_TRUE(c.connected()) << k.name;
        if (!play(c, SlowCase{k.name, k.port, k.before, ""})) continue;
        // 100 ms apart for 3 s, five deadlines (room for a loaded machine).
        std::string farewell;
        for (int i = 0; i < 30 && farewell.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            if (!k.each.send.empty()) c.send(k.each.send);
            if (k.each.replies.empty()) {
                if (c.peer_closed()) farewell = c.line();
                continue;
            }
            std::string got = c.line();
            if (got != k.each.replies.front() + "\r\n") farewell = got;
        }
        if (k.farewell.empty()) {
            EXPECT_EQ(farewell, "") << k.name;
            EXPECT_FALSE(c.peer_closed()) << k.name;
        } else {
            EXPECT_EQ(farewell, k.farewell + "\r\n") << k.name;
            EXPECT_TRUE(c.closed()) << k.name;
        }
    }
}

// After a failed log-in the next check from that address waits (base 1 s,
// then 2 s); another address is not slowed, and a success clears it.
TEST_F(SlowClientTest, FailedLogInsSlowTheirAddressOnly) {
    Servers servers(box, {.idle = 20000ms});
    const struct {
        const char* name;
        Port port;
        std::string hello;
        Step select, guess, right;  // select: the user, where that is a step of its own
    } cases[] = {
        {"POP3", Port::Pop3, kPop3Hello, {"USER ann\r\n", {"+OK User ann accepted"}},
         {"PASS wrong\r\n", {"-ERR Invalid password"}}, {"PASS pw\r\n", {"+OK Mailbox ready"}}},
        {"SMTP", Port::Smtp, kSmtpHello, {"", {}},
         {"AUTH LOGIN " + base64_encode(std::string("ann")) + " " + base64_encode(std::string("wrong")) + "\r\n",
          {"535 Authentication credentials invalid"}},
         {smtp_login("ann"), {"235 Authentication successful"}}},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& k : cases) {
        const auto connect = [&](const char* source) {
            auto c = std::make_unique<LineClient>(servers.port(k.port), source);
            EXPECT_EQ(c->line(), k.hello + "\r\n") << k.name << " from " << source;
            return c;
        };
        const auto answered = [&](LineClient& c, std::vector<Step> steps) {
            return play(c, SlowCase{k.name, k.port, std::move(steps), ""});
        };
        // The first failure costs nothing extra.
        auto first = connect("127.0.0.1");
        ASSERT_TRUE(answered(*first, {k.select, k.guess}));

        // The next guess from 127.0.0.1 waits a second; 127.0.0.2 logs in meanwhile.
        // (POP3 USER takes the turn already: an unknown name is a failure too.)
        auto second = connect("127.0.0.1");
        auto start = Clock::now();
        second->send(k.select.send + k.guess.send);
        auto other = connect("127.0.0.2");
        ASSERT_TRUE(answered(*other, {k.select, k.right}));
        pollfd pending{second->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << k.name << ": the guess was answered before the other log-in";
        auto replies = k.select.replies;
        replies.insert(replies.end(), k.guess.replies.begin(), k.guess.replies.end());
        ASSERT_TRUE(answered(*second, {Step{"", replies}}));
        // The wait counts from the failure, a moment before its reply reached us.
        EXPECT_GE(Clock::now() - start, 900ms) << k.name;

        // After two failures the right password waits two seconds, then clears the address.
        start = Clock::now();
        ASSERT_TRUE(answered(*second, {k.select, k.right}));
        EXPECT_GE(Clock::now() - start, 1900ms) << k.name;
        auto third = connect("127.0.0.1");
        start = Clock::now();
        ASSERT_TRUE(answered(*third, {k.select, k.guess}));
        EXPECT_LT(Clock::now() - start, 1s) << k.name << ": still slowed after the success";
    }
}

// A log-in whose bcrypt check outlasts the idle limit is answered: the
// time the server works does not count as the client's idle time.
TEST_F(SlowClientTest, TheServersOwnWorkIsNotIdleTime) {
    box.add_employee_with_hash("slow", slow_bcrypt("pw"));
    Servers servers(box, {.idle = 300ms});
    const SlowCase cases[] = {
        {"POP3 PASS",
         Port::Pop3,
         {{"", {kPop3Hello}}, {"USER slow\r\nPASS pw\r\n", {"+OK User slow accepted", "+OK Mailbox ready"}}},
         ""},
        {"SMTP AUTH LOGIN", Port::Smtp, {{"", {kSmtpHello}}, {smtp_login("slow"), {"235 Authentication successful"}}},
         ""},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(k.port));
        ASSERT_TRUE(c.connected()) << k.name;
        play(c, k);
    }
}

// Logged-in connections keep their places: one more is turned away. (A
// connection that has not logged in gives its place up: login_burst_test.)
TEST_F(SlowClientTest, SmtpConnectionsOverTheCapAreTurnedAway) {
    Servers servers(box, {.smtp_connections = 2});
    const auto served = [&] {
        // The start-up probe may still hold its place for a moment.
        for (int i = 0; i < 100; ++i) {
            auto c = std::make_unique<LineClient>(servers.port(Port::Smtp));
            if (c->line() == kSmtpHello + "\r\n") {
                c->send(smtp_login("ann"));
                if (c->line() == "235 Authentication successful\r\n") return c;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no connection served";
        return std::unique_ptr<LineClient>();
    };
    auto first = served();
    auto second = served();
    {
        LineClient third(servers.port(Port::Smtp));
        EXPECT_EQ(third.line(), "421 4.3.2 Too many connections\r\n");
        EXPECT_TRUE(third.closed());
    }
    first.reset();
    EXPECT_TRUE(served());
}

// What the web console refuses for its size, over a real socket; the POP3
// and SMTP line and mail bounds have their own tables (pop3_server_test,
// smtp_session_test).
TEST_F(SlowClientTest, OversizedWebRequestsAreRefused) {
    Servers servers(box, {.idle = 5000ms});
    const std::string big(17 * 1024, 'a');
    std::string many_headers;
    for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
    std::string chunked;
    for (int i = 0; i < 17; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'c'));
    chunked += "0\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"one header line over 16 KiB", "GET /health HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"headers over 16 KiB together", "GET /health HTTP/1.1\r\n" + many_headers + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"request target over 16 KiB", "GET /" + big + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"declared body over 1 MiB",
         "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048577\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked body over 1 MiB",
         "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked,
         "HTTP/1.1 413 Payload Too Large"},
        {"body within the limit is served", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const auto& k : cases) {
        LineClient c(servers.port(Port::Web));
        ASSERT_TRUE(c.connected()) << k.name;
        c.send(k.request);  // may stop short once the server has answered
        EXPECT_EQ(c.line(), k.status + "\r\n") << k.name;
    }
}

}  // namespace
}  // namespace corvane
