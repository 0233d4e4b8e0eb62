// Cookie sessions: ids, cookie attributes, saving, expiry and logout.
#include <gtest/gtest.h>

#include "web_admin/session.hpp"

namespace corvane::web {
namespace {

// A clock the tests move by hand; the store reads it through the lambda given to its constructor.
struct FakeClock {
    SessionStore::Clock::time_point now = SessionStore::Clock::time_point{} + std::chrono::hours(1000000);
};

// Cuts the value out of a Set-Cookie line, from after the first = up to the first ;, so "id=X;
// HttpOnly" gives X.
std::string id_of(const std::string& set_cookie) {
    auto start = set_cookie.find('=') + 1;
    return set_cookie.substr(start, set_cookie.find(';') - start);
}

TEST(WebSession, SavesOnlyChangedSessionsWithTheCookieAttributes) {
    auto store = std::make_shared<SessionStore>();
    auto untouched = store->open("");
    // A session that was only opened saves nothing: commit gives no cookie and the store stays
    // empty.
    EXPECT_FALSE(untouched->commit().value());
    EXPECT_EQ(store->size(), 0u);

    auto s = store->open("");
    s->set("is_authenticated", true);
    s->set("username", "admin");
    auto cookie = s->commit().value();
    ASSERT_TRUE(cookie);
    std::string id = id_of(*cookie);
    EXPECT_EQ(*cookie, "id=" + id + "; HttpOnly; SameSite=Lax; Path=/");
    // The id is 22 characters from the URL-safe base64 alphabet.
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    // The id is found among other cookies in the header.
    auto again = store->open("other=1; id=" + id);
    EXPECT_EQ(again->get_bool("is_authenticated"), true);
    EXPECT_EQ(again->get_string("username"), "admin");
    // get_bool on a value that holds a string gives no value.
    EXPECT_FALSE(again->get_bool("username"));
    // Reading sends no cookie.
    EXPECT_FALSE(again->commit().value());
}

TEST(WebSession, UnknownAndMalformedCookiesGiveAnEmptySession) {
    auto store = std::make_shared<SessionStore>();
    // Each of these opens a session with no id and no data: an empty header, an empty or short id,
    // a well-formed id the store never issued, and an id with a character outside the alphabet.
    for (std::string header : {"", "id=", "id=short", "id=AAAAAAAAAAAAAAAAAAAAAA", "id=AAAAAAAAAAAAAAAAAAAA!A"}) {
        auto s = store->open(header);
        EXPECT_FALSE(s->id()) << header;
        EXPECT_FALSE(s->get_bool("is_authenticated")) << header;
    }
    // Two fresh sessions never share an id.
    auto a = store->open(""), b = store->open("");
    a->set("k", true);
    b->set("k", true);
    EXPECT_NE(*a->commit().value(), *b->commit().value());
}

TEST(WebSession, ExpiresFourteenDaysAfterTheSaveWhateverTheReads) {
    auto clock = std::make_shared<FakeClock>();
    auto store = std::make_shared<SessionStore>([clock] { return clock->now; });
    auto s = store->open("");
    s->set("is_authenticated", true);
    std::string id = id_of(*s->commit().value());

    // One second before the lifetime has passed since the save, the session still holds. At the
    // lifetime exactly it is gone, and the open in between did not extend it.
    clock->now += kSessionLifetime - std::chrono::seconds(1);
    EXPECT_EQ(store->open("id=" + id)->get_bool("is_authenticated"), true);
    clock->now += std::chrono::seconds(1);
    EXPECT_FALSE(store->open("id=" + id)->get_bool("is_authenticated"));
}

TEST(WebSession, ExpiredRecordsAreSwept) {
    auto clock = std::make_shared<FakeClock>();
    auto store = std::make_shared<SessionStore>([clock] { return clock->now; });
    for (int i = 0; i < 5; ++i) {
        auto s = store->open("");
        s->set("k", true);
        ASSERT_TRUE(s->commit());
    }
    EXPECT_EQ(store->size(), 5u);
    // By the time a new session is saved past the lifetime, the five expired records have been
    // removed and only the new one is left.
    clock->now += kSessionLifetime + std::chrono::minutes(2);
    auto s = store->open("");
    s->set("k", true);
    ASSERT_TRUE(s->commit());
    EXPECT_EQ(store->size(), 1u);
}

TEST(WebSession, DestroyRemovesTheRecord) {
    auto store = std::make_shared<SessionStore>();
    auto s = store->open("");
    s->set("is_authenticated", true);
    std::string id = id_of(*s->commit().value());
    auto logged_in = store->open("id=" + id);
    logged_in->destroy();
    // After destroy, commit sends no cookie, and the id no longer opens the logged-in session.
    EXPECT_FALSE(logged_in->commit().value());
    EXPECT_FALSE(store->open("id=" + id)->get_bool("is_authenticated"));
    // A session without an id is left alone.
    store->open("")->destroy();
}

}  // namespace
}  // namespace corvane::web
