// The penalty table of failed log-ins on a clock of the test's own, and the
// password checks it guards. The ports' use of it: load_slowloris_test.
#include <crypt.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/password.hpp"
#include "net/login_penalty.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using net::LoginPenalty;
using Clock = LoginPenalty::Clock;

const Clock::time_point t0 = Clock::now();

TEST(LoginPenalty, DelayDoublesUpToTheMaximum) {
    LoginPenalty penalty;
    const std::chrono::milliseconds expected[] = {0s, 1s, 2s, 4s, 8s, 15s, 15s};
    for (unsigned k = 0; k < std::size(expected); ++k) EXPECT_EQ(penalty.delay_after(k), expected[k]) << k;
    EXPECT_EQ(penalty.delay_after(4000000000u), 15s);
}

TEST(LoginPenalty, FailuresDelayOneAddressOneCheckAtATime) {
    LoginPenalty penalty;
    const std::string a = "192.0.2.1", b = "192.0.2.2";

    // Nothing failed yet: checks run at once and in parallel.
    auto turn = penalty.try_turn(a, t0);
    EXPECT_TRUE(turn.go);
    EXPECT_FALSE(turn.claimed);
    penalty.finish(a, false, false, t0);

    // One failure: the next check waits a second from it; the other address does not.
    turn = penalty.try_turn(a, t0 + 10ms);
    EXPECT_FALSE(turn.go);
    EXPECT_EQ(turn.retry_at, t0 + 1s);
    EXPECT_TRUE(penalty.try_turn(b, t0 + 10ms).go);

    // Its turn comes; a second check meanwhile waits for it.
    turn = penalty.try_turn(a, t0 + 1s);
    ASSERT_TRUE(turn.go);
    EXPECT_TRUE(turn.claimed);
    auto second = penalty.try_turn(a, t0 + 1s);
    EXPECT_FALSE(second.go);

    // The second failure in a row doubles the wait, counted from it.
    penalty.finish(a, true, false, t0 + 1200ms);
    EXPECT_EQ(penalty.try_turn(a, t0 + 1300ms).retry_at, t0 + 3200ms);
    ASSERT_TRUE(penalty.try_turn(a, t0 + 3200ms).go);

    // A turn given back without a check (the connection went) frees the address.
    penalty.release(a);
    EXPECT_TRUE(penalty.try_turn(a, t0 + 3200ms).claimed);

    // A success clears the address.
    penalty.finish(a, true, true, t0 + 3300ms);
    turn = penalty.try_turn(a, t0 + 3300ms);
    EXPECT_TRUE(turn.go);
    EXPECT_FALSE(turn.claimed);
    EXPECT_EQ(penalty.addresses(), 0u);
}

TEST(LoginPenalty, FifteenMinutesWithoutAFailureForget) {
    LoginPenalty penalty;
    for (int i = 0; i < 5; ++i) penalty.finish("a", false, false, t0);
    // Still known after 14 minutes: its check holds the address's one turn.
    auto turn = penalty.try_turn("a", t0 + 14min);
    EXPECT_TRUE(turn.go && turn.claimed);
    penalty.release("a");
    turn = penalty.try_turn("a", t0 + 15min);
    EXPECT_TRUE(turn.go);
    EXPECT_FALSE(turn.claimed);
    EXPECT_EQ(penalty.addresses(), 0u);

    // A failure after such a pause starts a new count.
    for (int i = 0; i < 5; ++i) penalty.finish("b", false, false, t0);
    penalty.finish("b", false, false, t0 + 16min);
    EXPECT_EQ(penalty.try_turn("b", t0 + 16min).retry_at, t0 + 16min + 1s);
}

TEST(LoginPenalty, TheTableIsBoundedAndDropsTheOldestFailure) {
    LoginPenalty penalty({.max_addresses = 3});
    penalty.finish("a", false, false, t0);
    penalty.finish("b", false, false, t0 + 1ms);
    penalty.finish("c", false, false, t0 + 2ms);
    penalty.finish("a", false, false, t0 + 3ms);  // a is the newest again
    penalty.finish("d", false, false, t0 + 4ms);  // b goes
    EXPECT_EQ(penalty.addresses(), 3u);
    EXPECT_TRUE(penalty.try_turn("b", t0 + 5ms).go);
    for (const char* kept : {"a", "c", "d"}) EXPECT_FALSE(penalty.try_turn(kept, t0 + 5ms).go) << kept;
}

TEST(LoginPenalty, ClientAddressOfAPeer) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:40000", "127.0.0.1"}, {"[::1]:110", "::1"}, {"[fe80::1%eth0]:25", "fe80::1%eth0"},
        {"unknown", "unknown"},           {"", ""},
    };
    for (auto [peer, address] : cases) EXPECT_EQ(net::client_address(peer), address) << peer;
}

std::string bcrypt(const std::string& password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) std::abort();
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') std::abort();
    return out;
}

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
