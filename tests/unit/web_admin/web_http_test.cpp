// Typed extraction of the admin console: numbers, query strings and forms.
#include <gtest/gtest.h>

#include "web_admin/http.hpp"

namespace corvane::web {
namespace {

// Accepts an optional sign followed by digits only. An empty text gets its own message. Any other
// character, including a bare sign, a space or a decimal point, is an invalid digit. An overflow
// says too large or too small according to its sign.
TEST(WebDecimal, ParsesLikeTheFormsDo) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
        std::string_view error;
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"42", 42, ""},
        {"+5", 5, ""},
        {"-3", -3, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"", {}, "cannot parse integer from empty string"},
        {"+", {}, "invalid digit found in string"},
        {"-", {}, "invalid digit found in string"},
        {"5x", {}, "invalid digit found in string"},
        {" 5", {}, "invalid digit found in string"},
        {"1.0", {}, "invalid digit found in string"},
        {"9223372036854775808", {}, "number too large to fit in target type"},
        {"-9223372036854775809", {}, "number too small to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_decimal<std::int64_t>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

// An unsigned type treats a minus sign as an invalid digit, not as too small. Limits follow the
// target type, so 70000 overflows uint16_t and 2147483648 overflows int32_t.
TEST(WebDecimal, NarrowAndUnsignedTypes) {
    EXPECT_EQ(parse_decimal<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(parse_decimal<std::uint16_t>("70000").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_decimal<std::uint16_t>("-1").error(), "invalid digit found in string");
    EXPECT_EQ(parse_decimal<std::uint16_t>("NaN").error(), "invalid digit found in string");
    EXPECT_EQ(parse_decimal<std::int32_t>("2147483648").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648").value(), INT32_MIN);
}

// Absent or unparsable input gives 0 instead of an error.
TEST(WebDecimal, LenientIdIsZeroWhenUnparsable) {
    EXPECT_EQ(id_or_zero(std::nullopt), 0);
    EXPECT_EQ(id_or_zero("abc"), 0);
    EXPECT_EQ(id_or_zero("+"), 0);
    EXPECT_EQ(id_or_zero("+7"), 7);
    EXPECT_EQ(id_or_zero("7"), 7);
}

TEST(WebUrlencoded, DecodesPairsInOrder) {
    // Pairs keep input order. A + becomes a space, and escapes are decoded after splitting, so %26
    // yields & inside b without starting a pair. A key without = gets an empty value, and the
    // empty piece between && is skipped.
    auto p = parse_urlencoded("a=1&b=x+y%26z&empty=&flag&&c=%E4%BD%A0");
    ASSERT_TRUE(p);
    Params want = {{"a", "1"}, {"b", "x y&z"}, {"empty", ""}, {"flag", ""}, {"c", "\xE4\xBD\xA0"}};
    EXPECT_EQ(*p, want);
    EXPECT_TRUE(parse_urlencoded("").value().empty());
    // A malformed escape stays as it is.
    EXPECT_EQ(parse_urlencoded("a=%zz").value().front().second, "%zz");
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(parse_urlencoded("a=%FF").value().front().second, "\xEF\xBF\xBD");
}

// fields ties each key to a member: plain members are required, and optional ones may be absent.
struct Record {
    std::string name;
    std::int32_t priority = 0;
    std::optional<std::string> note;
    std::optional<std::int64_t> page;
    static constexpr auto fields = std::tuple{field("name", &Record::name), field("priority", &Record::priority),
                                              field("note", &Record::note), field("page", &Record::page)};
};

TEST(WebRecord, FillsRequiredAndOptionalFields) {
    // Input order does not matter, unknown keys are ignored, and +3 parses as it does for
    // parse_decimal.
    auto r = decode_record<Record>({{"priority", "+3"}, {"name", "a&b"}, {"other", "ignored"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "a&b");
    EXPECT_EQ(r->priority, 3);
    EXPECT_FALSE(r->note);
    EXPECT_FALSE(r->page);

    auto full = decode_record<Record>({{"name", ""}, {"priority", "0"}, {"note", ""}, {"page", "-2"}});
    ASSERT_TRUE(full);
    // A present but empty optional string is kept as "", not left absent.
    EXPECT_EQ(full->note, "");
    EXPECT_EQ(full->page, -2);
}

// Duplicates and bad numbers are found while walking the input. So in the last case, the bad
// priority, seen first, is reported before the duplicate name.
TEST(WebRecord, RefusesWithTheFirstProblem) {
    struct Case {
        Params params;
        std::string_view error;
    };
    const Case cases[] = {
        {{{"priority", "1"}}, "missing field `name`"},
        {{{"name", "a"}}, "missing field `priority`"},
        {{{"name", "a"}, {"name", "b"}, {"priority", "1"}}, "duplicate field `name`"},
        {{{"name", "a"}, {"priority", "abc"}}, "invalid digit found in string"},
        {{{"name", "a"}, {"priority", ""}}, "cannot parse integer from empty string"},
        {{{"name", "a"}, {"priority", "2147483648"}}, "number too large to fit in target type"},
        // An optional number that is present must still parse.
        {{{"name", "a"}, {"priority", "1"}, {"page", ""}}, "cannot parse integer from empty string"},
        // Input order decides between two problems.
        {{{"priority", "x"}, {"name", "a"}, {"name", "b"}}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = decode_record<Record>(c.params);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

// Each extractor refuses with its own status: 415 for a wrong content type, 422 for a form body
// that fails to decode, and 400 for a bad query or path value. Bodies are plain text.
TEST(WebExtract, RefusalsCarryTheirStatusAndText) {
    Request req;
    req.content_type = "text/plain";
    req.body = "name=a&priority=1";
    auto wrong_type = Form<Record>::extract(req);
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().status, 415);
    EXPECT_EQ(wrong_type.error().body, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    EXPECT_EQ(wrong_type.error().content_type, "text/plain; charset=utf-8");

    // The content type matches in any case and with parameters after it.
    req.content_type = "Application/X-WWW-Form-Urlencoded; charset=UTF-8";
    EXPECT_TRUE(Form<Record>::extract(req));
    req.body = "name=a";
    auto bad = Form<Record>::extract(req);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 422);
    EXPECT_EQ(bad.error().body, "Failed to deserialize form body: missing field `priority`");

    // The body still lacks priority, but only the query is read here.
    req.raw_query = "name=a&priority=z";
    auto q = Query<Record>::extract(req);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().status, 400);
    EXPECT_EQ(q.error().body, "Failed to deserialize query string: invalid digit found in string");

    req.path_params = {{"mail_id", "12x"}};
    auto p = Path<std::int64_t>::extract(req);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().status, 400);
    EXPECT_TRUE(p.error().body.starts_with("Invalid URL: ")) << p.error().body;
    req.path_params = {{"mail_id", "-12"}};
    // extract wraps the path value, so value() gives the Path and * gives the number.
    EXPECT_EQ(*Path<std::int64_t>::extract(req).value(), -12);
}

}  // namespace
}  // namespace corvane::web
