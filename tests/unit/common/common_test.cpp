/*
 * Checks the shared helpers on fixed inputs: base64 in both directions, time stamps as text and
 * back, the text of an error report, and the ASCII and UTF-8 text routines. Each test compares
 * calls against literal results, so an expected string is also the specification of the exact
 * output format. Nothing is shared between the tests.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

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
    // The three short cases cover each padding length: one byte gives two characters and "==", two
    // give three and "=", three give four with no padding.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user@x", "dXNlckB4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), c.plain);
    }
    // Rejected are missing padding, a last character whose unused low bits are not zero ("Zh=="
    // where "Zg==" is the canonical form), embedded white space, a trailing line feed and padding
    // before the data.
    for (std::string bad : {"Zg", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "=Zm9"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

TEST(TimeText, FractionUsesTheShortestExactForm) {
    using std::chrono::nanoseconds;
    // Whole seconds since the epoch print without a fraction, as the first expectation shows.
    const SystemTime base{std::chrono::seconds(1700000000)};
    EXPECT_EQ(db_timestamp_text(base), "2023-11-14 22:13:20");
    // The fraction is cut to three, six or nine digits: 5 ms gives ".005", 5 µs ".000005", 5 ns
    // all nine digits.
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5000000)), "2023-11-14 22:13:20.005");
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5000)), "2023-11-14 22:13:20.000005");
    EXPECT_EQ(db_timestamp_text(base + nanoseconds(5)), "2023-11-14 22:13:20.000000005");
    EXPECT_EQ(rfc3339_text(base + nanoseconds(120000000)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(parse_rfc3339("2023-11-14T22:13:20.120+00:00"), base + nanoseconds(120000000));
    // An offset is applied when parsing: 00:13:20 at +02:00 on the next day is the same instant as
    // 22:13:20 UTC.
    EXPECT_EQ(parse_rfc3339("2023-11-15T00:13:20+02:00"), base);
    EXPECT_EQ(parse_rfc3339("yesterday"), std::nullopt);
}

TEST(Error, ReportNumbersCausesOnlyWhenThereAreSeveral) {
    // A single cause is indented without a number; with two or more, each is numbered from 0.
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
    // The string_view is built with an explicit length so that the NUL is part of the input and
    // must survive.
    EXPECT_EQ(utf8_make_valid(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(utf8_make_valid("caf\xE9!"), "caf\xEF\xBF\xBD!");
    EXPECT_EQ(utf8_make_valid("\xC3\xA9"), "\xC3\xA9");
    EXPECT_TRUE(ascii_iequals("QUIT", "quit"));
    EXPECT_FALSE(ascii_iequals("QUIT", "quits"));
    // Only ASCII letters are folded, so é and É in UTF-8 still differ.
    EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));
}

TEST(Text, Utf8ChecksAndOneReplacementPerFaultySequence) {
    // The invalid cases are an overlong form, an encoded surrogate, a code point above U+10FFFF, a
    // truncated sequence, a lone continuation byte and a bad byte after eight valid ones.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},           {"grüße", true},          {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},       {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false},       {"\x80", false},          {"abcdefgh\xff", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
    EXPECT_EQ(utf8_make_valid("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_make_valid("\xe2\x82z"), "\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_make_valid("grüße"), "grüße");
    EXPECT_EQ(utf8_make_valid("a\xE2\x82"), "a\xEF\xBF\xBD");  // cut at the end
    // An encoded surrogate yields one replacement character for each of its three bytes, while a
    // cut-off sequence yields a single one.
    EXPECT_EQ(utf8_make_valid("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
    struct Case {
        std::string_view text, lower, upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Uid Fetch", "uid fetch", "UID FETCH"},
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},  // the neighbours of both letter ranges stay
        {"\xC3\xA9\xC3\x89x", "\xC3\xA9\xC3\x89x", "\xC3\xA9\xC3\x89X"},
        {std::string_view("a\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
    }
}

TEST(Text, TrimAndPrefix) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {" \t\r\n\v\f", ""}, {"  a b\t", "a b"}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_ascii_space(text), trimmed) << text;
    EXPECT_TRUE(ascii_istarts_with("Subject: x", "subject:"));
    EXPECT_FALSE(ascii_istarts_with("Subj", "subject:"));
}

TEST(Text, WordsAreSeparatedByAsciiSpace) {
    const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
        {"", {}},
        {" \t ", {}},
        {"AUTH LOGIN", {"AUTH", "LOGIN"}},
        {"  a\t\tb  c \r\n", {"a", "b", "c"}},
        {"x\xC2\xA0y z", {"x\xC2\xA0y", "z"}},  // only ASCII white space separates
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string_view> words;
        std::size_t pos = 0;
        // next_word returns an empty view once no word is left, which ends the loop; pos must then
        // stand at the end and stay there.
        for (auto word = next_word(text, pos); !word.empty(); word = next_word(text, pos)) words.push_back(word);
        EXPECT_EQ(words, expected) << text;
        EXPECT_EQ(pos, text.size()) << text;
        EXPECT_EQ(next_word(text, pos), "") << text;
    }
}

}  // namespace
}  // namespace corvane
