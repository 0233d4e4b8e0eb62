/*
 * Checks the IMAP sync state's text form and how new UIDs are split into fetch batches.
 * sync_state_json writes uidvalidity and last_seen_uid as two-space-indented JSON.
 * parse_sync_state reads that text back, or returns an error that can name the field at fault, and
 * a round trip must give back the same pair. uid_batches turns the span above the last seen UID
 * into inclusive ranges of at most 500 numbers.
 */
#include <gtest/gtest.h>

#include "intake/imap_poller.hpp"

namespace corvane {
namespace {

TEST(ImapSyncStateFile, WrittenForm) {
    // The first value is above the signed 32-bit range, so the writer must keep the full unsigned
    // value. A default-constructed state writes both fields as 0.
    EXPECT_EQ(sync_state_json({3857529045u, 1234}), "{\n  \"uidvalidity\": 3857529045,\n  \"last_seen_uid\": 1234\n}");
    EXPECT_EQ(sync_state_json({}), "{\n  \"uidvalidity\": 0,\n  \"last_seen_uid\": 0\n}");
}

TEST(ImapSyncStateFile, Reading) {
    struct Case {
        const char* text;
        std::optional<ImapSyncState> state;  // nullopt: an error
    };
    // Key order and unknown keys do not matter. Both keys must be present as JSON integers in
    // 0..4294967295; negative, too large, string, fractional, null or missing values fail, as do a
    // non-object and truncated or empty text.
    const Case cases[] = {
        {"{\n  \"uidvalidity\": 3,\n  \"last_seen_uid\": 7\n}", ImapSyncState{3, 7}},
        {"{\"last_seen_uid\": 7, \"uidvalidity\": 3, \"extra\": [1, 2]}", ImapSyncState{3, 7}},
        {"{\"uidvalidity\": 4294967295, \"last_seen_uid\": 0}", ImapSyncState{4294967295u, 0}},
        {"{\"uidvalidity\": -1, \"last_seen_uid\": 7}", std::nullopt},
        {"{\"uidvalidity\": 4294967296, \"last_seen_uid\": 7}", std::nullopt},
        {"{\"uidvalidity\": \"3\", \"last_seen_uid\": 7}", std::nullopt},
        {"{\"uidvalidity\": 3.5, \"last_seen_uid\": 7}", std::nullopt},
        {"{\"uidvalidity\": 3}", std::nullopt},
        {"{\"last_seen_uid\": 3}", std::nullopt},
        {"[3, 7]", std::nullopt},
        {"", std::nullopt},
        {"{\"uidvalidity\": 3, \"last_seen_uid\": 7", std::nullopt},
        {"{\"uidvalidity\": null, \"last_seen_uid\": 7}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_sync_state(c.text);
        if (c.state) {
            // On an unexpected failure the parser's message is printed, so the failing case shows
            // why it was refused.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.state);
        } else {
            EXPECT_FALSE(got);
        }
    }
    // Beyond failing, an error for a missing field must name that field, here last_seen_uid.
    auto missing = parse_sync_state("{\"uidvalidity\": 3}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("last_seen_uid"), std::string::npos) << missing.error().message();
}

TEST(ImapSyncStateFile, RoundTrip) {
    // The extremes 0 and 4294967295 in both fields must survive writing and reading unchanged.
    for (ImapSyncState s : {ImapSyncState{0, 0}, ImapSyncState{1, 2}, ImapSyncState{4294967295u, 4294967295u}}) {
        auto back = parse_sync_state(sync_state_json(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(ImapUidBatches, RangesOf500Numbers) {
    using B = std::vector<UidBatch>;
    struct Case {
        std::uint32_t last_seen, highest;
        B batches;
    };
    // Batches start one past last_seen and end at highest; when highest is not above last_seen the
    // list is empty. For example, 700 and 1234 give 701..1200 and then 1201..1234. The cases near
    // 4294967295 check that stepping by 500 stops at the top without the next start wrapping past
    // the maximum.
    const Case cases[] = {
        {0, 0, {}},
        {5, 5, {}},
        {9, 5, {}},
        {0, 1, {{1, 1}}},
        {0, 3, {{1, 3}}},
        {0, 500, {{1, 500}}},
        {0, 501, {{1, 500}, {501, 501}}},
        {0, 1234, {{1, 500}, {501, 1000}, {1001, 1234}}},
        {700, 1234, {{701, 1200}, {1201, 1234}}},
        {4294967000u, 4294967295u, {{4294967001u, 4294967295u}}},
        {4294966000u, 4294967295u, {{4294966001u, 4294966500u}, {4294966501u, 4294967000u}, {4294967001u, 4294967295u}}},
        {4294967294u, 4294967295u, {{4294967295u, 4294967295u}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.last_seen << " " << c.highest);
        EXPECT_EQ(uid_batches(c.last_seen, c.highest), c.batches);
    }
}

}  // namespace
}  // namespace corvane
