#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/time_text.hpp"

namespace corvane {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user@x", "dXNlckB4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), c.plain);
    }
    for (std::string bad : {"Zg", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "=Zm9"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

TEST(TimeText, FractionUsesTheShortestExactForm) {
    using std::chrono::nanoseconds;
    const SystemTime base{std::chrono::seconds(1700000000)};
    EXPECT_EQ(db_timestamp_text(base), "2023-11-14 22:13:20");
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5000000)), "2023-11-14 22:13:20.005");
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5000)), "2023-11-14 22:13:20.000005");
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5)), "2023-11-14 22:13:20.000000005");
    EXPECT_EQ(rfc3339_text(base + nanoseconds(120000000)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20.120+00:00"), base + nanoseconds(120000000));
    EXPECT_EQ(parse_rfc3339("2023-11-15T00:13:20+02:00"), base);
    EXPECT_EQ(parse_rfc3339("yesterday"), std::nullopt);
}

TEST(Error, ReportNumbersCausesOnlyWhenThereAreSeveral) {
    EXPECT_EQ(Error("top").report(), "Error: top");
    EXPECT_EQ(Error("top", {"why"}).report(), "Error: top\n\nCaused by:\n    why");
    EXPECT_EQ(Error("top", {"a", "b"}).report(), "Error: top\n\nCaused by:\n    0: a\n    1: b");
}

}  // namespace
}  // namespace corvane

#include "common/text.hpp"

namespace corvane {
namespace {

TEST(Text, MakeValidReplacesBadBytesAndKeepsNul) {
    EXPECT_EQ(utf8_make_valid("plain"), "plain");
    EXPECT_EQ(utf8_make_valid(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(utf8_make_valid("caf\xE9!"), "caf\xEF\xBF\xBD!");
    EXPECT_EQ(utf8_make_valid("\xC3\xA9"), "\xC3\xA9");
    EXPECT_TRUE(ascii_iequals("QUIT", "quit"));
    EXPECT_FALSE(ascii_iequals("QUIT", "quits"));
    EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace corvane
