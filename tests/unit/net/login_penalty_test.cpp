// The penalty table of failed log-ins on a clock of the test's own, and the
// password checks it guards. The ports' use of it: load_slowloris_test and
// login_burst_test.
#include <crypt.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/password.hpp"
#include "net/login_penalty.hpp"
#include "pop3/pop3_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using net::LoginPenalty;
using net::LoginPenaltySettings;
using Clock = LoginPenalty::Clock;

const Clock::time_point t0 = Clock::now();

TEST(LoginPenalty, DelayDoublesUpToTheMaximum) {
    LoginPenalty penalty;
    const std::chrono::milliseconds expected[] = {0s, 1s, 2s, 4s, 8s, 15s, 15s};
    for (unsigned k = 0; k < std::size(expected); ++k) EXPECT_EQ(penalty.delay_after(k), expected[k]) << k;
    EXPECT_EQ(penalty.delay_after(4000000000u), 15s);
}

// A check's turn on the test's clock: joins, asks once, and leaves when
// the turn was not given.
bool turn_now(LoginPenalty& penalty, const std::string& address, Clock::time_point now) {
    const auto ticket = penalty.join(address);
    if (penalty.poll(address, ticket, now).go) return true;
    penalty.leave(address, ticket);
    return false;
}

TEST(LoginPenalty, CleanAddressesRunFourChecksAtOnceThenOneAfterItsDelay) {
    LoginPenalty penalty;
    const std::string a = "192.0.2.1", b = "192.0.2.2";

    // No failure on record: four at once, the fifth waits for one of them.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(turn_now(penalty, a, t0)) << i;
    const auto fifth = penalty.join(a);
    auto turn = penalty.poll(a, fifth, t0);
    EXPECT_FALSE(turn.go);
    EXPECT_FALSE(turn.retry_at);  // waits to be woken, not for a time
    EXPECT_TRUE(turn_now(penalty, b, t0));  // the other address is not touched

    // The four fail: the fifth waits until the last failure's delay (8 s after the 4th) has passed.
    for (int i = 0; i < 4; ++i) penalty.finish(a, "ann", LoginPenalty::Outcome::Failure, t0 + 100ms);
    EXPECT_EQ(penalty.failures(a, t0 + 100ms), 4u);
    turn = penalty.poll(a, fifth, t0 + 200ms);
    EXPECT_FALSE(turn.go);
    EXPECT_EQ(turn.retry_at, t0 + 100ms + 8s);
    ASSERT_TRUE(penalty.poll(a, fifth, t0 + 100ms + 8s).go);
    // Meanwhile nobody else from the address runs, however long it waited.
    EXPECT_FALSE(turn_now(penalty, a, t0 + 1min));
    penalty.finish(a, "ann", LoginPenalty::Outcome::Failure, t0 + 9s);
    EXPECT_EQ(penalty.poll(a, penalty.join(a), t0 + 9s).retry_at, t0 + 9s + 15s);  // capped
}

TEST(LoginPenalty, ChecksOfOneAddressTakeTheirTurnsInArrivalOrder) {
    LoginPenalty penalty;
    const std::string a = "192.0.2.1";
    penalty.finish(a, "ann", LoginPenalty::Outcome::Failure, t0);  // unknown until now: only counts
    int woken = 0;
    const auto first = penalty.join(a, "ann", [&] { ++woken; });
    const auto second = penalty.join(a, "ann", [&] { ++woken; });
    EXPECT_FALSE(penalty.poll(a, second, t0 + 2s).go);  // not its turn yet
    ASSERT_TRUE(penalty.poll(a, first, t0 + 2s).go);
    EXPECT_EQ(woken, 1);  // the next in line is told
    EXPECT_FALSE(penalty.poll(a, second, t0 + 2s).go);  // the first still runs
    // A check that ends without an answer (a busy database) counts nothing and frees the turn.
    penalty.finish(a, "ann", LoginPenalty::Outcome::NotChecked, t0 + 2s);
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(penalty.failures(a, t0 + 2s), 1u);
    EXPECT_TRUE(penalty.poll(a, second, t0 + 2s).go);
    // A waiting check that gives up hands the turn on.
    penalty.finish(a, "ann", LoginPenalty::Outcome::Failure, t0 + 3s);
    const auto third = penalty.join(a, "ann", [&] { ++woken; });
    const auto fourth = penalty.join(a, "ann", [&] { ++woken; });
    penalty.leave(a, third);
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(penalty.poll(a, fourth, t0 + 5s).go);
}

TEST(LoginPenalty, ASuccessClearsOnlyItsOwnUserName) {
    LoginPenalty penalty;
    const std::string a = "192.0.2.1";
    for (const char* user : {"ann", "ann", "bob"}) {
        ASSERT_TRUE(turn_now(penalty, a, t0 + 1min));
        penalty.finish(a, user, LoginPenalty::Outcome::Failure, t0);
    }
    // The attacker's own account logs in: the guesses against the others stay.
    ASSERT_TRUE(turn_now(penalty, a, t0 + 1min));
    penalty.finish(a, "mallory", LoginPenalty::Outcome::Success, t0 + 1min);
    EXPECT_EQ(penalty.failures(a, t0 + 1min), 3u);
    ASSERT_TRUE(turn_now(penalty, a, t0 + 2min));
    penalty.finish(a, "ann", LoginPenalty::Outcome::Success, t0 + 2min);
    EXPECT_EQ(penalty.failures(a, t0 + 2min), 1u);
    ASSERT_TRUE(turn_now(penalty, a, t0 + 3min));
    penalty.finish(a, "bob", LoginPenalty::Outcome::Success, t0 + 3min);
    EXPECT_EQ(penalty.failures(a, t0 + 3min), 0u);
    EXPECT_EQ(penalty.addresses(), 0u);

    // Past the names an address keeps apart, failures share a count no success clears.
    LoginPenalty few({.forget_after = 24h, .max_names = 1});
    for (const char* user : {"ann", "bob", "carl"}) {
        ASSERT_TRUE(turn_now(few, a, t0 + 1h));
        few.finish(a, user, LoginPenalty::Outcome::Failure, t0);
    }
    for (const char* user : {"ann", "bob", "carl"}) {
        ASSERT_TRUE(turn_now(few, a, t0 + 1h - 1s));
        few.finish(a, user, LoginPenalty::Outcome::Success, t0);
    }
    EXPECT_EQ(few.failures(a, t0), 2u);
}

TEST(LoginPenalty, FifteenMinutesWithoutAFailureForget) {
    LoginPenalty penalty;
    for (int i = 0; i < 5; ++i) penalty.finish("a", "ann", LoginPenalty::Outcome::Failure, t0);
    EXPECT_EQ(penalty.failures("a", t0 + 14min), 5u);
    EXPECT_EQ(penalty.failures("a", t0 + 15min), 0u);
    // Clean again: four at once.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(turn_now(penalty, "a", t0 + 15min)) << i;

    // A failure after such a pause starts a new count.
    for (int i = 0; i < 5; ++i) penalty.finish("b", "ann", LoginPenalty::Outcome::Failure, t0);
    penalty.finish("b", "ann", LoginPenalty::Outcome::Failure, t0 + 16min);
    EXPECT_EQ(penalty.poll("b", penalty.join("b"), t0 + 16min).retry_at, t0 + 16min + 1s);
}

TEST(LoginPenalty, TheTableIsBoundedAndDropsTheOldestFailure) {
    LoginPenalty penalty({.max_addresses = 3});
    const auto fail = [&](const char* address, Clock::time_point at) {
        ASSERT_TRUE(turn_now(penalty, address, at + 1h));
        penalty.finish(address, "ann", LoginPenalty::Outcome::Failure, at);
    };
    fail("a", t0);
    fail("b", t0 + 1ms);
    fail("c", t0 + 2ms);
    fail("a", t0 + 3ms);  // a is the newest again
    fail("d", t0 + 4ms);  // b goes
    EXPECT_EQ(penalty.addresses(), 3u);
    EXPECT_EQ(penalty.failures("b", t0 + 5ms), 0u);
    for (const char* kept : {"a", "c", "d"}) EXPECT_GT(penalty.failures(kept, t0 + 5ms), 0u) << kept;
}

// A check's turn for a user name, as LoginAttempt takes it: at once where
// the name is trusted, else through the address's queue.
struct Taken {
    bool go = false;
    bool trusted = false;
    std::optional<Clock::time_point> retry_at;
};

Taken take_turn(LoginPenalty& penalty, const std::string& address, const std::string& user, Clock::time_point now) {
    if (penalty.trusted(address, user, now)) return {true, true, {}};
    const auto ticket = penalty.join(address, user);
    const auto turn = penalty.poll(address, ticket, now);
    if (!turn.go) penalty.leave(address, ticket);
    return {turn.go, false, turn.retry_at};
}

// Takes a turn and ends it with `outcome` (the turn must be given).
void checked(LoginPenalty& penalty, const std::string& address, const std::string& user,
             LoginPenalty::Outcome outcome, Clock::time_point now) {
    const auto turn = take_turn(penalty, address, user, now);
    ASSERT_TRUE(turn.go) << address << " " << user;
    penalty.finish(address, user, outcome, now, turn.trusted);
}

TEST(LoginPenalty, ANameThatLoggedInFromAnAddressIsCheckedThereAtOnce) {
    using O = LoginPenalty::Outcome;
    const std::string office = "192.0.2.10";
    const auto after_guesses = t0 + 5s;  // the office's next check waits until t0 + 8 s
    const struct {
        const char* name;
        const char* user;
        Clock::time_point at;
        // What ran after the guesses, before the check.
        std::function<void(LoginPenalty&)> before;
        bool at_once;  // the check goes, beside the queue
    } cases[] = {
        {"trusted: beside the failing address's queue, without its delay", "ann", after_guesses, {}, true},
        {"trust is the name's own: another name waits", "carl", after_guesses, {}, false},
        {"just within the day", "ann", t0 + 24h - 1ms, {}, true},
        {"a day later the trust has ended", "ann", t0 + 24h, {}, false},
        {"a failure of the name from there ends it", "ann", after_guesses,
         [&](LoginPenalty& p) { p.finish(office, "ann", O::Failure, after_guesses, true); }, false},
        {"a failure of the name elsewhere does not", "ann", after_guesses,
         [&](LoginPenalty& p) { checked(p, "192.0.2.99", "ann", O::Failure, after_guesses); }, true},
    };
    for (const auto& k : cases) {
        LoginPenalty penalty;
        checked(penalty, office, "ann", O::Success, t0);
        // Guesses against bob from the office: it is a failing address now.
        for (auto at : {t0 + 1s, t0 + 2s, t0 + 4s}) checked(penalty, office, "bob", O::Failure, at);
        if (k.before) k.before(penalty);
        const auto turn = take_turn(penalty, office, k.user, k.at);
        EXPECT_EQ(turn.go && turn.trusted, k.at_once) << k.name;
    }
}

// Checks started at once where a name is trusted would all pass before the
// first of them fails: one runs beside the queue at a time.
TEST(LoginPenalty, ATrustedNameGoesBesideTheQueueOneCheckAtATime) {
    using O = LoginPenalty::Outcome;
    LoginPenalty penalty;
    checked(penalty, "a", "ann", O::Success, t0);
    ASSERT_TRUE(penalty.trusted("a", "ann", t0 + 1s));
    EXPECT_FALSE(penalty.trusted("a", "ann", t0 + 1s));  // the first is under way
    penalty.finish("a", "ann", O::Success, t0 + 2s, true);
    ASSERT_TRUE(penalty.trusted("a", "ann", t0 + 3s));  // the next one goes
    penalty.finish("a", "ann", O::NotChecked, t0 + 3s, true);
    ASSERT_TRUE(penalty.trusted("a", "ann", t0 + 4s));
    penalty.finish("a", "ann", O::Failure, t0 + 4s, true);
    EXPECT_FALSE(penalty.trusted("a", "ann", t0 + 5s));  // a failure ended the trust
}

TEST(LoginPenalty, TheTrustedPairsAreBounded) {
    LoginPenalty penalty({.max_trusted = 2});
    for (const char* user : {"ann", "bob", "carl"}) checked(penalty, "a", user, LoginPenalty::Outcome::Success, t0);
    EXPECT_FALSE(penalty.trusted("a", "ann", t0));  // the oldest log-in went
    EXPECT_TRUE(penalty.trusted("a", "bob", t0));
    EXPECT_TRUE(penalty.trusted("a", "carl", t0));
    EXPECT_FALSE(penalty.trusted("b", "bob", t0));  // the pair, not the name
}

// Three failed checks of a name a minute from addresses it has not logged
// in from; past them its checks from such addresses wait as a failing
// address's do, one at a time.
TEST(LoginPenalty, ANamesFailuresFromManyAddressesAreSlowedPastItsShare) {
    using O = LoginPenalty::Outcome;
    const LoginPenaltySettings settings{.name_failures = 3, .name_window = 1min};
    const struct {
        const char* name;
        int failures;  // of ann, each from an address of its own: three at t0, the fourth at t0 + 1 s
        const char* address;
        const char* user;
        Clock::duration at;
        bool go;
        std::optional<Clock::duration> retry_at;
    } cases[] = {
        {"within the share", 2, "198.51.100.1", "ann", 0s, true, {}},
        {"past the share the next waits the first delay", 3, "198.51.100.1", "ann", 0s, false, 1s},
        {"after it, it goes", 3, "198.51.100.1", "ann", 1s, true, {}},
        {"the delay doubles as a failing address's", 4, "198.51.100.1", "ann", 1s, false, 3s},
        {"a minute later the failures are forgotten", 4, "198.51.100.1", "ann", 1min, true, {}},
        {"another name is not slowed", 4, "198.51.100.1", "bob", 0s, true, {}},
        {"where ann logged in she goes at once", 4, "203.0.113.7", "ann", 0s, true, {}},
    };
    for (const auto& k : cases) {
        LoginPenalty penalty(settings);
        checked(penalty, "203.0.113.7", "ann", O::Success, t0 - 1h);
        for (int i = 0; i < k.failures; ++i)
            checked(penalty, fmt::format("192.0.2.{}", i), "ann", O::Failure, i < 3 ? t0 : t0 + 1s);
        EXPECT_EQ(penalty.name_failures("ann", t0 + 1s), static_cast<unsigned>(k.failures)) << k.name;
        const auto turn = take_turn(penalty, k.address, k.user, t0 + k.at);
        EXPECT_EQ(turn.go, k.go) << k.name;
        if (k.retry_at) {
            EXPECT_EQ(turn.retry_at, t0 + *k.retry_at) << k.name;
        }
    }

    // Past the share one check runs at a time; failures where the name was
    // trusted do not count against it.
    LoginPenalty penalty(settings);
    checked(penalty, "203.0.113.7", "ann", O::Success, t0);
    penalty.finish("203.0.113.7", "ann", O::Failure, t0, true);
    EXPECT_EQ(penalty.name_failures("ann", t0), 0u);
    for (int i = 0; i < 3; ++i) checked(penalty, fmt::format("192.0.2.{}", i), "ann", O::Failure, t0);
    ASSERT_TRUE(take_turn(penalty, "198.51.100.1", "ann", t0 + 1s).go);
    EXPECT_FALSE(take_turn(penalty, "198.51.100.2", "ann", t0 + 1min - 1ms).go);
    penalty.finish("198.51.100.1", "ann", O::NotChecked, t0 + 1s);
    EXPECT_TRUE(take_turn(penalty, "198.51.100.2", "ann", t0 + 1s).go);

    // Checks under way count toward the share: many addresses at once get
    // no more than it.
    LoginPenalty at_once(settings);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(take_turn(at_once, fmt::format("192.0.2.{}", i), "ann", t0).go) << i;
    EXPECT_FALSE(take_turn(at_once, "192.0.2.3", "ann", t0).go);
    at_once.finish("192.0.2.0", "ann", O::Success, t0);  // one was the owner's
    EXPECT_TRUE(take_turn(at_once, "192.0.2.3", "ann", t0).go);
}

TEST(LoginPenalty, ClientAddressOfAPeer) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:40000", "127.0.0.1"}, {"[::1]:110", "::1"}, {"[fe80::1%eth0]:25", "fe80::1%eth0"},
        {"unknown", "unknown"},           {"", ""},
    };
    for (auto [peer, address] : cases) EXPECT_EQ(net::client_address(peer), address) << peer;
}

std::string bcrypt(const std::string& password, unsigned long cost) { return testing::bcrypt_of_cost(password, cost); }

TEST(Password, EmptyPasswordsAndMissingHashesNeverLogIn) {
    const std::string empty = bcrypt("", 4), pw = bcrypt("pw", 4);
    EXPECT_FALSE(verify_password("", empty));
    EXPECT_FALSE(check_login_password("", empty));
    EXPECT_TRUE(check_login_password("pw", pw, pw));
    EXPECT_FALSE(check_login_password("pw", std::nullopt, pw));  // even the dummy's own password
    EXPECT_FALSE(check_login_password("pw", "$2b$12$not-a-real-hash", pw));
    // The dummy costs what the stored hashes cost.
    EXPECT_TRUE(kDummyPasswordHash.starts_with(fmt::format("$2b${:02}$", kBcryptCost))) << kDummyPasswordHash;
    EXPECT_EQ(kDummyPasswordHash.size(), 60u);
}

}  // namespace
}  // namespace corvane
