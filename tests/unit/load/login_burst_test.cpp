// Log-ins in bursts against the POP3 server and the relay over real sockets
// on 127.0.0.1, sharing one penalty table with a short base delay: guesses
// from one address run four at a time and then one at a time, an office
// behind one address is not slowed, another address is served in its turn,
// and a full listener makes room by closing its oldest idle connection.
// Other loopback addresses (127.0.0.2, ...) stand for other machines.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "load/servers_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;
using testing::Limits;
using testing::Mailbox;
using testing::Port;
using testing::Servers;
using testing::bcrypt_of_cost;
using Clock = std::chrono::steady_clock;

// Both servers with one penalty table (base delay 5 ms, at most 320 ms).
Limits burst_limits(Limits limits = {}) {
    limits.idle = std::chrono::minutes(1);
    limits.penalty = 5ms;
    limits.max_penalty = 320ms;
    limits.one_penalty_table = true;
    return limits;
}

const std::string kPop3Hello = "+OK Corvane POP3 Ready\r\n";
const std::string kSmtpHello = "220 Corvane ESMTP Ready\r\n";

// A client that has read the greeting; log_in sends the credentials and
// returns the reply to the password.
struct Session {
    Session(Port port, std::uint16_t number, const char* source) : port(port), client(number, source) {
        greeted = client.line() == (port == Port::Pop3 ? kPop3Hello : kSmtpHello);
    }

    std::string log_in(const std::string& user, const std::string& password) {
        if (port == Port::Smtp) {
            client.send("AUTH LOGIN " + base64_encode(user) + " " + base64_encode(password) + "\r\n");
            return client.line();
        }
        client.send("USER " + user + "\r\n");
        if (std::string got = client.line(); got != "+OK User " + user + " accepted\r\n") return got;
        client.send("PASS " + password + "\r\n");
        return client.line();
    }

    Port port;
    LineClient client;
    bool greeted = false;
};

bool logged_in(Port port, const std::string& reply) {
    return reply == (port == Port::Pop3 ? "+OK Mailbox ready\r\n" : "235 Authentication successful\r\n");
}

// Sends log-ins from `source` on parallel connections; the times of their answers, in order.
std::vector<Clock::time_point> burst(Servers& servers, Port port, const char* source, int count,
                                     const std::string& user, const std::string& password,
                                     std::vector<std::string>* replies = nullptr) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<Session>(port, servers.port(port), source));
        EXPECT_TRUE(sessions.back()->greeted) << i;
    }
    std::vector<std::future<std::pair<Clock::time_point, std::string>>> answers;
    for (auto& s : sessions)
        answers.push_back(std::async(std::launch::async, [&s, &user, &password] {
            std::string reply = s->log_in(user, password);
            return std::pair{Clock::now(), reply};
        }));
    std::vector<Clock::time_point> times;
    for (auto& a : answers) {
        auto [at, reply] = a.get();
        times.push_back(at);
        if (replies) replies->push_back(reply);
    }
    std::sort(times.begin(), times.end());
    return times;
}

class LoginBurstTest : public ::testing::Test {
protected:
    void SetUp() override {
        box.add_employee("ann", "pw");
        box.add_employee("mallory", "own");
    }
    Mailbox box;
};

TEST_F(LoginBurstTest, GuessesFromOneAddressRunFourAtOnceThenOneAtATimeOnBothPorts) {
    Servers servers(box, burst_limits());
    const std::string attacker = "127.0.0.3";
    // Eight wrong guesses at once over SMTP: four answered together, then one
    // at a time, each at least its delay (5 ms x 2^(k-1)) after the one before.
    std::vector<std::string> replies;
    auto times = burst(servers, Port::Smtp, attacker.c_str(), 8, "ann", "wrong", &replies);
    for (const auto& r : replies) EXPECT_EQ(r, "535 Authentication credentials invalid\r\n");
    for (unsigned k = 4; k < times.size(); ++k) {
        const auto owed = servers.penalty().delay_after(k);
        EXPECT_GE(times[k] - times[k - 1], owed * 9 / 10) << "answer " << k + 1;
    }
    EXPECT_EQ(servers.penalty().failures(attacker, Clock::now()), 8u);

    // The same table slows POP3: the next guess there waits the delay of the ninth.
    Session pop3(Port::Pop3, servers.port(Port::Pop3), attacker.c_str());
    ASSERT_TRUE(pop3.greeted);
    EXPECT_EQ(pop3.log_in("ann", "wrong"), "-ERR Invalid password\r\n");
    EXPECT_GE(Clock::now() - times.back(), servers.penalty().delay_after(8) * 9 / 10);
    EXPECT_EQ(servers.penalty().failures(attacker, Clock::now()), 9u);

    // The attacker's own account logs in (after its wait): the guesses against ann stay.
    Session own(Port::Smtp, servers.port(Port::Smtp), attacker.c_str());
    ASSERT_TRUE(own.greeted);
    EXPECT_TRUE(logged_in(Port::Smtp, own.log_in("mallory", "own")));
    EXPECT_EQ(servers.penalty().failures(attacker, Clock::now()), 9u);
    // Two more guesses at once still run one at a time.
    times = burst(servers, Port::Pop3, attacker.c_str(), 2, "ann", "wrong");
    EXPECT_GE(times[1] - times[0], servers.penalty().delay_after(10) * 9 / 10);
    // ann's own success clears what was guessed against her.
    Session right(Port::Pop3, servers.port(Port::Pop3), attacker.c_str());
    EXPECT_TRUE(logged_in(Port::Pop3, right.log_in("ann", "pw")));
    EXPECT_EQ(servers.penalty().failures(attacker, Clock::now()), 0u);
}

TEST_F(LoginBurstTest, AnOfficeBehindOneAddressLogsInAtOnce) {
    Servers servers(box, burst_limits());
    for (Port port : {Port::Pop3, Port::Smtp}) {
        std::vector<std::string> replies;
        // Ten: the most logged-in POP3 connections one name holds.
        burst(servers, port, "127.0.0.4", port == Port::Pop3 ? 10 : 20, "ann", "pw", &replies);
        for (const auto& r : replies) EXPECT_TRUE(logged_in(port, r)) << r;
        EXPECT_EQ(servers.penalty().failures("127.0.0.4", Clock::now()), 0u);
    }
}

// One check thread and checks of about 60 ms (cost 10): guesses from three
// addresses keep it busy, yet another address waits for at most about one
// check of each of them, not for all that they queued. Counted in answers,
// not in time, so a loaded machine does not change the verdict.
TEST_F(LoginBurstTest, AnotherAddressIsServedInItsTurnWhileABurstRuns) {
    box.add_employee_with_hash("slow", bcrypt_of_cost("pw", 10));
    Servers servers(box, burst_limits({.check_threads = 1}));
    const auto check_start = Clock::now();
    (void)bcrypt_of_cost("pw", 10);
    const auto check_time = Clock::now() - check_start;

    std::vector<std::future<std::vector<Clock::time_point>>> bursts;
    for (const char* attacker : {"127.0.0.5", "127.0.0.6", "127.0.0.7"})
        bursts.push_back(std::async(std::launch::async, [&servers, attacker] {
            return burst(servers, Port::Smtp, attacker, 4, "slow", "wrong");
        }));
    std::this_thread::sleep_for(check_time);  // the guesses are queued
    std::vector<std::pair<Clock::time_point, Clock::time_point>> waits;
    for (Port port : {Port::Pop3, Port::Smtp}) {
        Session honest(port, servers.port(port), port == Port::Pop3 ? "127.0.0.8" : "127.0.0.9");
        ASSERT_TRUE(honest.greeted);
        const auto start = Clock::now();
        EXPECT_TRUE(logged_in(port, honest.log_in("ann", "pw")));
        waits.emplace_back(start, Clock::now());
    }
    std::vector<Clock::time_point> guesses;
    for (auto& b : bursts)
        for (auto t : b.get()) guesses.push_back(t);
    // Twelve guesses queued one after another would all be answered first.
    for (auto [start, end] : waits) {
        const auto answered_meanwhile =
            std::count_if(guesses.begin(), guesses.end(), [&](auto t) { return t > start && t < end; });
        EXPECT_LE(answered_meanwhile, 6) << "the honest log-in waited behind the burst";
    }
}

// A listener at its limit: a new connection from another address takes the
// place of the oldest one that has neither logged in nor a check under way.
TEST_F(LoginBurstTest, AFullListenerClosesItsOldestIdleConnectionForANewOne) {
    box.add_employee_with_hash("slow", bcrypt_of_cost("pw", 12));
    Servers servers(box, burst_limits({.smtp_connections = 4, .pop3_connections = 4}));
    std::this_thread::sleep_for(50ms);  // the start-up probes have given their places back
    struct Case {
        Port port;
        std::string too_many;
    } cases[] = {{Port::Pop3, "-ERR Too many connections\r\n"}, {Port::Smtp, "421 4.3.2 Too many connections\r\n"}};
    for (const auto& k : cases) {
        // One connection checks a slow password; three after it sit idle.
        Session checking(k.port, servers.port(k.port), "127.0.0.1");
        ASSERT_TRUE(checking.greeted);
        auto check = std::async(std::launch::async, [&] { return checking.log_in("slow", "pw"); });
        std::this_thread::sleep_for(50ms);
        std::vector<std::unique_ptr<Session>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<Session>(k.port, servers.port(k.port), "127.0.0.1"));
            ASSERT_TRUE(idle.back()->greeted) << i;
        }
        // Two newcomers: each is served and logs in; the two oldest idle ones make room.
        std::vector<std::unique_ptr<Session>> newcomers;
        for (int i = 0; i < 2; ++i) {
            newcomers.push_back(std::make_unique<Session>(k.port, servers.port(k.port), "127.0.0.2"));
            ASSERT_TRUE(newcomers.back()->greeted) << i;
            EXPECT_EQ(idle[i]->client.line(), k.too_many) << i;
            EXPECT_TRUE(idle[i]->client.closed()) << i;
            EXPECT_TRUE(logged_in(k.port, newcomers.back()->log_in("ann", "pw"))) << i;
        }
        // The check under way kept its place and ends in a log-in.
        EXPECT_TRUE(logged_in(k.port, check.get()));
        EXPECT_FALSE(idle[2]->client.peer_closed());
    }
}

// A flood of idle connections from one address against a full listener
// evicts its own oldest ones: an idle connection of another address stays.
TEST_F(LoginBurstTest, AFloodFromOneAddressEvictsOnlyItsOwn) {
    Servers servers(box, burst_limits({.smtp_connections = 3, .pop3_connections = 3}));
    std::this_thread::sleep_for(50ms);  // the start-up probes have given their places back
    for (Port port : {Port::Pop3, Port::Smtp}) {
        Session other(port, servers.port(port), "127.0.0.2");
        ASSERT_TRUE(other.greeted);
        std::vector<std::unique_ptr<Session>> flood;
        for (int i = 0; i < 6; ++i) {
            flood.push_back(std::make_unique<Session>(port, servers.port(port), "127.0.0.3"));
            ASSERT_TRUE(flood.back()->greeted) << i;
        }
        // Places: the other address's one and the flood's two newest.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(flood[i]->client.closed()) << i;
        for (int i = 4; i < 6; ++i) EXPECT_FALSE(flood[i]->client.peer_closed()) << i;
        EXPECT_FALSE(other.client.peer_closed());
        EXPECT_TRUE(logged_in(port, other.log_in("ann", "pw")));
    }
}

// An unknown user name is a failed check for its address; the replies stay.
TEST_F(LoginBurstTest, AnUnknownUserNameIsAFailedCheckOfItsAddress) {
    Servers servers(box, burst_limits());
    const struct {
        Port port;
        const char* source;
        std::string reply;
    } cases[] = {{Port::Pop3, "127.0.0.10", "-ERR Invalid user\r\n"},
                 {Port::Smtp, "127.0.0.11", "535 Authentication credentials invalid\r\n"}};
    for (const auto& k : cases) {
        Session s(k.port, servers.port(k.port), k.source);
        ASSERT_TRUE(s.greeted);
        EXPECT_EQ(s.log_in("nobody", "pw"), k.reply);
        EXPECT_EQ(servers.penalty().failures(k.source, Clock::now()), 1u);
    }
}

// Guesses from an office's address make it a failing address; an employee
// who logged in from there before is checked at once beside the waiting guess.
TEST_F(LoginBurstTest, ANameThatLoggedInFromTheOfficeBeforeIsCheckedBesideItsGuesses) {
    Limits limits = burst_limits();
    limits.penalty = 200ms;
    limits.max_penalty = 2s;
    Servers servers(box, limits);
    const char* office = "127.0.0.12";
    for (Port port : {Port::Pop3, Port::Smtp}) {
        Session before(port, servers.port(port), office);
        ASSERT_TRUE(before.greeted);
        EXPECT_TRUE(logged_in(port, before.log_in("ann", "pw")));
    }
    burst(servers, Port::Smtp, office, 3, "mallory", "wrong");  // the next check waits 800 ms
    for (Port port : {Port::Pop3, Port::Smtp}) {
        Session guess(port, servers.port(port), office);
        ASSERT_TRUE(guess.greeted);
        auto guessed = std::async(std::launch::async, [&] { return guess.log_in("mallory", "wrong"); });
        Session ann(port, servers.port(port), office);
        ASSERT_TRUE(ann.greeted);
        EXPECT_TRUE(logged_in(port, ann.log_in("ann", "pw")));
        EXPECT_NE(guessed.wait_for(0s), std::future_status::ready) << "the guess was answered first";
        const std::string refused = guessed.get();
        EXPECT_TRUE(refused == "-ERR Invalid password\r\n" || refused == "535 Authentication credentials invalid\r\n") << refused;
    }
}

// Guesses at once against a name where it logged in lately: one goes beside
// the queue, its failure ends the trust, and the others take the failing
// address's turns, one at a time after their delays.
TEST_F(LoginBurstTest, GuessesAtOnceWhereANameLoggedInGetOneCheckBesideTheQueue) {
    Servers servers(box, burst_limits());
    const char* office = "127.0.0.15";
    Session before(Port::Smtp, servers.port(Port::Smtp), office);
    ASSERT_TRUE(before.greeted);
    EXPECT_TRUE(logged_in(Port::Smtp, before.log_in("ann", "pw")));
    burst(servers, Port::Smtp, office, 3, "mallory", "wrong");
    auto times = burst(servers, Port::Smtp, office, 6, "ann", "wrong");
    // The check beside the queue and the first in it may run together; from
    // then on the address has at least four failures on record.
    for (unsigned k = 2; k < times.size(); ++k)
        EXPECT_GE(times[k] - times[k - 1], servers.penalty().delay_after(4) * 9 / 10) << "answer " << k + 1;
    EXPECT_EQ(servers.penalty().failures(office, Clock::now()), 9u);
}

// At most ten logged-in POP3 connections per user name.
TEST_F(LoginBurstTest, AUserNameHoldsAtMostTenPop3LogIns) {
    Servers servers(box, burst_limits());
    std::vector<std::unique_ptr<Session>> in;
    for (int i = 0; i < 10; ++i) {
        in.push_back(std::make_unique<Session>(Port::Pop3, servers.port(Port::Pop3), "127.0.0.13"));
        ASSERT_TRUE(logged_in(Port::Pop3, in.back()->log_in("ann", "pw"))) << i;
    }
    Session eleventh(Port::Pop3, servers.port(Port::Pop3), "127.0.0.14");
    EXPECT_EQ(eleventh.log_in("ann", "pw"), "-ERR [IN-USE] Too many connections for this user\r\n");
    Session other(Port::Pop3, servers.port(Port::Pop3), "127.0.0.14");
    EXPECT_TRUE(logged_in(Port::Pop3, other.log_in("mallory", "own")));
    // One signs off: the refused connection logs in (USER again).
    in[0]->client.send("QUIT\r\n");
    EXPECT_EQ(in[0]->client.line(), "+OK Corvane POP3 signing off\r\n");
    EXPECT_TRUE(in[0]->client.closed());
    std::string reply;
    for (int i = 0; i < 100 && !logged_in(Port::Pop3, reply); ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);  // the place is given back as the connection ends
        reply = eleventh.log_in("ann", "pw");
    }
    EXPECT_TRUE(logged_in(Port::Pop3, reply)) << reply;
}

}  // namespace
}  // namespace corvane
