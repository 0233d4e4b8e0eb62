// The places of a listener's connections with small limits: the bound per
// client address, which idle connection a full listener gives up, and the
// logged-in connections one user name holds.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/connection_slots.hpp"

namespace corvane {
namespace {

using net::ConnectionSlot;
using net::ConnectionSlots;

// What a connection is doing when the newcomer arrives.
enum class State { Idle, Working, LoggedIn };

struct Held {
    const char* address;
    State state;
};

class ConnectionSlotsTest : public ::testing::Test {
protected:
    // Takes a place from `address` and brings it to `state`.
    std::shared_ptr<ConnectionSlot> take(ConnectionSlots& slots, const std::string& address,
                                         State state = State::Idle) {
        auto slot = slots.take(io_.get_executor(), address);
        if (!slot) return slot;
        if (state == State::Working) {
            EXPECT_TRUE(slot->begin_work());
        } else if (state == State::LoggedIn) {
            EXPECT_TRUE(slot->logged_in());
        }
        return slot;
    }

    boost::asio::io_context io_;
};

TEST_F(ConnectionSlotsTest, AFullListenerGivesUpTheOldestIdleOneOfTheAddressHoldingMost) {
    constexpr int kRefused = -1;
    const struct {
        const char* name;
        ConnectionSlots::Limits limits;
        std::vector<Held> held;
        const char* newcomer;
        int evicted;  // index into `held`; kRefused: the newcomer gets no place
    } cases[] = {
        {"a flood from one address evicts its own oldest",
         {.total = 4},
         {{"10.0.0.1", State::Idle}, {"10.0.0.2", State::Idle}, {"10.0.0.2", State::Idle}, {"10.0.0.2", State::Idle}},
         "10.0.0.2", 1},
        {"another address's newcomer evicts from the flood too",
         {.total = 4},
         {{"10.0.0.1", State::Idle}, {"10.0.0.2", State::Idle}, {"10.0.0.2", State::Idle}, {"10.0.0.3", State::Idle}},
         "10.0.0.4", 1},
        {"most idle ones, not most places",
         {.total = 4},
         {{"10.0.0.1", State::Idle}, {"10.0.0.1", State::Idle}, {"10.0.0.2", State::Working},
          {"10.0.0.2", State::LoggedIn}},
         "10.0.0.3", 0},
        {"connections at work or logged in are passed over",
         {.total = 3},
         {{"10.0.0.1", State::Working}, {"10.0.0.1", State::LoggedIn}, {"10.0.0.2", State::Idle}},
         "10.0.0.3", 2},
        {"none idle: the newcomer is refused",
         {.total = 2},
         {{"10.0.0.1", State::Working}, {"10.0.0.2", State::LoggedIn}},
         "10.0.0.3", kRefused},
        {"without eviction the newcomer is refused",
         {.total = 2, .eviction = ConnectionSlots::Eviction::None},
         {{"10.0.0.1", State::Idle}, {"10.0.0.1", State::Idle}},
         "10.0.0.2", kRefused},
        {"an address at its bound is refused with places free",
         {.total = 8, .per_address = 2},
         {{"10.0.0.1", State::Idle}, {"10.0.0.1", State::LoggedIn}},
         "10.0.0.1", kRefused},
    };
    for (const auto& k : cases) {
        ConnectionSlots slots(k.limits);
        std::vector<std::shared_ptr<ConnectionSlot>> held;
        for (const auto& h : k.held) {
            held.push_back(take(slots, h.address, h.state));
            ASSERT_TRUE(held.back()) << k.name;
        }
        const auto newcomer = take(slots, k.newcomer);
        EXPECT_EQ(newcomer != nullptr, k.evicted != kRefused) << k.name;
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i]->evicted(), static_cast<int>(i) == k.evicted) << k.name << ": connection " << i;
        if (k.evicted != kRefused) {
            EXPECT_FALSE(held[k.evicted]->begin_work()) << k.name;
        }
        EXPECT_EQ(slots.in_use(), k.held.size()) << k.name;
    }
}

TEST_F(ConnectionSlotsTest, PlacesAreGivenBackAndIdleAgainAfterWork) {
    ConnectionSlots slots({.total = 2, .per_address = 2});
    auto a = take(slots, "10.0.0.1", State::Working);
    auto b = take(slots, "10.0.0.1");
    EXPECT_EQ(slots.held_by("10.0.0.1"), 2u);
    EXPECT_FALSE(take(slots, "10.0.0.1"));  // at its bound
    b.reset();
    EXPECT_EQ(slots.held_by("10.0.0.1"), 1u);
    EXPECT_EQ(slots.in_use(), 1u);
    auto c = take(slots, "10.0.0.2");
    // Work done, the first is the oldest idle one again.
    a->end_work();
    auto d = take(slots, "10.0.0.3");
    ASSERT_TRUE(d);
    EXPECT_TRUE(a->evicted());
    EXPECT_FALSE(c->evicted());
    a.reset();  // an evicted connection going away gives back nothing more
    EXPECT_EQ(slots.in_use(), 2u);
    EXPECT_EQ(slots.held_by("10.0.0.1"), 0u);
}

TEST_F(ConnectionSlotsTest, ANameHoldsAtMostItsLoggedInConnections) {
    ConnectionSlots slots({.total = 8, .per_user = 2});
    std::vector<std::shared_ptr<ConnectionSlot>> held;
    for (int i = 0; i < 5; ++i) held.push_back(take(slots, "10.0.0.1"));
    EXPECT_TRUE(held[0]->logged_in("ann"));
    EXPECT_TRUE(held[1]->logged_in("ann"));
    EXPECT_FALSE(held[2]->logged_in("ann"));  // the third
    EXPECT_TRUE(held[3]->logged_in("bob"));   // another name has its own
    EXPECT_TRUE(held[4]->logged_in());        // a log-in without a name is not counted
    // The refused one is still idle: a full listener may give it up.
    for (int i = 0; i < 3; ++i) held.push_back(take(slots, "10.0.0.1"));
    ASSERT_TRUE(take(slots, "10.0.0.2"));
    EXPECT_TRUE(held[2]->evicted());
    // A logged-in connection that goes gives its name's place back.
    held[0].reset();
    EXPECT_TRUE(held[5]->logged_in("ann"));
    EXPECT_FALSE(held[6]->logged_in("ann"));
    // Without a bound per name any number log in.
    ConnectionSlots open({.total = 4, .per_user = 0});
    std::vector<std::shared_ptr<ConnectionSlot>> all;
    for (int i = 0; i < 4; ++i) {
        all.push_back(take(open, "10.0.0.1"));
        EXPECT_TRUE(all.back()->logged_in("ann")) << i;
    }
}

}  // namespace
}  // namespace corvane
