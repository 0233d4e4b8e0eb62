// The console's server at the socket, with small limits: the framing policy
// and the Host check on every kind of answer, the connection caps and the
// request deadline.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "load/load_client.hpp"
#include "web_admin/server.hpp"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LineClient;

// One console on a runtime of two threads.
class Console {
public:
    explicit Console(ServerLimits limits) {
        AppState state;
        state.config.admin.bind_address = "127.0.0.1";
        state.config.admin.port = port_ = corvane::testing::free_port();
        state.imap_connected = std::make_shared<std::atomic<bool>>(false);
        boost::asio::co_spawn(io_, run_admin_server_with(state, limits), boost::asio::detached);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
        EXPECT_TRUE(corvane::testing::wait_for_listener(port_)) << "nothing listens on " << port_;
    }
    ~Console() {
        wait_for_blocking_jobs(std::chrono::seconds(30));
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    std::thread threads_[2];
};

// The status line and header lines of one answer, without their CR LF.
struct Head {
    std::string status;
    std::vector<std::string> headers;
    bool has(const std::string& line) const { return std::find(headers.begin(), headers.end(), line) != headers.end(); }
};

Head read_head(LineClient& c) {
    Head h;
    h.status = c.line();
    if (h.status.ends_with("\r\n")) h.status.resize(h.status.size() - 2);
    for (int i = 0; i < 100; ++i) {
        std::string line = c.line();
        if (line == "\r\n" || line.empty()) break;
        h.headers.push_back(line.substr(0, line.size() - 2));
    }
    return h;
}

const std::string kOwnHost = "Host: 127.0.0.1\r\n";

// A HEAD on a kept-alive connection, answered: the connection holds its place.
bool served(LineClient& c) {
    c.send("HEAD /health HTTP/1.1\r\n" + kOwnHost + "\r\n");
    return read_head(c).status == "HTTP/1.1 200 OK";
}

TEST(WebServer, EveryAnswerForbidsFraming) {
    Console console({});
    const std::string big(17 * 1024, 'a');
    const struct {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"text", "GET /health HTTP/1.1\r\n" + kOwnHost + "\r\n", "HTTP/1.1 200 OK"},
        {"page", "GET /login HTTP/1.1\r\n" + kOwnHost + "\r\n", "HTTP/1.1 200 OK"},
        {"redirect", "GET /settings HTTP/1.1\r\n" + kOwnHost + "\r\n", "HTTP/1.1 303 See Other"},
        {"static file missing", "GET /static/none.css HTTP/1.1\r\n" + kOwnHost + "\r\n", "HTTP/1.1 404 Not Found"},
        {"wrong method", "POST /health HTTP/1.1\r\n" + kOwnHost + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"refused form", "POST /login HTTP/1.1\r\n" + kOwnHost + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type"},
        {"another host", "GET /health HTTP/1.1\r\nHost: rebind.attacker.test\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"no host", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
        {"two hosts", "GET /health HTTP/1.1\r\n" + kOwnHost + "Host: rebind.attacker.test\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"header too large", "GET /health HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"malformed", "GET /health HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& k : cases) {
        LineClient c(console.port());
        ASSERT_TRUE(c.connected()) << k.name;
        c.send(k.request);
        const Head head = read_head(c);
        EXPECT_EQ(head.status, k.status) << k.name;
        EXPECT_TRUE(head.has("X-Frame-Options: DENY")) << k.name;
        EXPECT_TRUE(head.has("Content-Security-Policy: frame-ancestors 'none'")) << k.name;
        if (k.status.ends_with("403 Forbidden")) {
            EXPECT_TRUE(head.has("Content-Length: 0")) << k.name;
        }
    }
}

// What a connection has sent when the newcomer arrives.
enum class Sent {
    Served,       // one request, answered; kept alive, waiting for the next
    PartOfAHead,  // the first line of a request head
    WholeHead,    // a whole head with its body still to come (at work)
};

std::unique_ptr<LineClient> connection_that(Sent sent, std::uint16_t port, const char* source) {
    auto c = std::make_unique<LineClient>(port, source);
    EXPECT_TRUE(c->connected()) << source;
    switch (sent) {
        case Sent::Served:
            EXPECT_TRUE(served(*c)) << source;
            break;
        case Sent::PartOfAHead:
            c->send("GET /health HTTP/1.1\r\n");
            break;
        case Sent::WholeHead:
            // The interim answer shows the server has the head.
            c->send("POST /login HTTP/1.1\r\n" + kOwnHost +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
                    "Expect: 100-continue\r\n\r\n");
            EXPECT_EQ(c->line(), "HTTP/1.1 100 Continue\r\n") << source;
            EXPECT_EQ(c->line(), "\r\n") << source;
            break;
    }
    return c;
}

// Whether a connection that was left alone still works: it completes its
// request (or sends one) and is answered.
bool still_served(LineClient& c, Sent sent) {
    switch (sent) {
        case Sent::Served:
            return served(c);
        case Sent::PartOfAHead:
            c.send(kOwnHost + "\r\n");
            return read_head(c).status == "HTTP/1.1 200 OK";
        case Sent::WholeHead:
            c.send("a=b");
            return read_head(c).status.starts_with("HTTP/1.1 ");
    }
    return false;
}

// Connections from other loopback addresses stand for other machines.
TEST(WebServer, AFullConsoleEvictsTheOldestWithoutAWholeHeadOfTheAddressHoldingMost) {
    constexpr int kNone = -1;
    const struct {
        const char* name;
        std::size_t total, per_address;
        std::vector<std::pair<const char*, Sent>> before;
        const char* newcomer;
        bool newcomer_served;
        int evicted;  // index into `before`
    } cases[] = {
        {"an address at its bound is refused", 8, 2,
         {{"127.0.0.2", Sent::Served}, {"127.0.0.2", Sent::PartOfAHead}}, "127.0.0.2", false, kNone},
        {"another address is served beside it", 8, 2,
         {{"127.0.0.2", Sent::Served}, {"127.0.0.2", Sent::PartOfAHead}}, "127.0.0.3", true, kNone},
        {"full: the oldest of the address holding most goes, a kept-alive one too", 3, 3,
         {{"127.0.0.2", Sent::Served}, {"127.0.0.2", Sent::PartOfAHead}, {"127.0.0.3", Sent::PartOfAHead}},
         "127.0.0.4", true, 0},
        {"full: a connection at a request is passed over and does not count", 4, 4,
         {{"127.0.0.2", Sent::WholeHead},
          {"127.0.0.2", Sent::PartOfAHead},
          {"127.0.0.2", Sent::PartOfAHead},
          {"127.0.0.3", Sent::PartOfAHead}},
         "127.0.0.3", true, 1},
        {"full of requests at work: the newcomer is refused", 2, 2,
         {{"127.0.0.2", Sent::WholeHead}, {"127.0.0.3", Sent::WholeHead}}, "127.0.0.4", false, kNone},
    };
    for (const auto& k : cases) {
        Console console({.max_connections = k.total, .max_connections_per_address = k.per_address});
        {
            // The start-up probe has gone once a request was answered after it.
            LineClient warm(console.port(), "127.0.0.9");
            EXPECT_TRUE(served(warm)) << k.name;
        }
        std::vector<std::unique_ptr<LineClient>> before;
        for (auto [source, sent] : k.before) before.push_back(connection_that(sent, console.port(), source));
        // The warm-up's place is given back, and answered requests end their work.
        std::this_thread::sleep_for(50ms);

        LineClient newcomer(console.port(), k.newcomer);
        ASSERT_TRUE(newcomer.connected()) << k.name;
        if (k.newcomer_served)
            EXPECT_TRUE(served(newcomer)) << k.name;
        else {
            newcomer.send("HEAD /health HTTP/1.1\r\n" + kOwnHost + "\r\n");
            EXPECT_TRUE(newcomer.closed_quietly()) << k.name;
        }
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (static_cast<int>(i) == k.evicted)
                EXPECT_TRUE(before[i]->closed()) << k.name << ": connection " << i;
            else
                EXPECT_TRUE(still_served(*before[i], k.before[i].second)) << k.name << ": connection " << i;
        }
    }
}

// The request deadline is 600 ms, the idle limit 5 s: a request dribbled
// a byte every 50 ms is closed by the deadline, long before the idle limit.
TEST(WebServer, RequestsNotCompleteByTheirDeadlineAreClosed) {
    Console console({.idle_timeout = 5000ms, .request_timeout = 600ms});
    const struct {
        const char* name;
        std::string start;
    } cases[] = {
        {"header", "GET /health HTTP/1.1\r\n" + kOwnHost + "X-Slow: "},
        {"body", "POST /login HTTP/1.1\r\n" + kOwnHost +
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nusername="},
    };
    constexpr int kMaxBytes = 50;  // 2.5 s
    for (const auto& k : cases) {
        LineClient c(console.port());
        ASSERT_TRUE(c.connected()) << k.name;
        c.send(k.start);
        const int sent = c.dribble('a', 50ms, kMaxBytes);
        EXPECT_LT(sent, kMaxBytes) << k.name << ": still open";
        EXPECT_TRUE(c.closed()) << k.name;
    }
}

// The deadline runs from a request's first byte: a connection that waits
// before it sends (a new or a kept-alive one), and a slow request that is
// complete in time, are served.
TEST(WebServer, TheDeadlineCountsFromTheFirstByte) {
    Console console({.idle_timeout = 5000ms, .request_timeout = 600ms});
    LineClient c(console.port());
    ASSERT_TRUE(c.connected());
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(served(c)) << "after a wait before the first request";
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(served(c)) << "after a wait on the kept-alive connection";
    for (const char* piece : {"HEAD /health HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "\r\n"}) {
        c.send(piece);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(read_head(c).status, "HTTP/1.1 200 OK") << "a slow request complete in time";
}

}  // namespace
}  // namespace corvane::web
