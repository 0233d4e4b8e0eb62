// Inputs the form and query fuzzer found, kept as cases: the pair decoder
// once read past the end of a text that was not followed by a NUL byte,
// and refused texts that browsers and other form decoders read.
#include <gtest/gtest.h>

#include <vector>

#include "web_admin/handlers.hpp"

namespace corvane::web {
namespace {

TEST(FormQueryFuzzRegression, DecodingIsTotal) {
    struct Case {
        std::string_view text;
        Params want;
    };
    const Case cases[] = {
        // A raw space, as `curl -d` or a typed address sends it.
        {"display_name=Anna Berg", {{"display_name", "Anna Berg"}}},
        // Raw UTF-8 and raw bytes that are not UTF-8.
        {"name=J\xC3\xB6rg&x=\xFF", {{"name", "J\xC3\xB6rg"}, {"x", "\xEF\xBF\xBD"}}},
        // A '%' without two hex digits stays as it is.
        {"a=%zz&b=%&c=%4&d=100%", {{"a", "%zz"}, {"b", "%"}, {"c", "%4"}, {"d", "100%"}}},
        {"%=%25", {{"%", "%"}}},
        // Characters a strict URL would escape.
        {"search=a|b\"c[d]{e}^`\\<>#f", {{"search", "a|b\"c[d]{e}^`\\<>#f"}}},
        // An escaped NUL is kept; an escape of a '+' is a '+'.
        {"a=x%00y&b=%2B+", {{"a", std::string("x\0y", 3)}, {"b", "+ "}}},
    };
    for (const auto& c : cases) {
        auto got = parse_urlencoded(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(FormQueryFuzzRegression, ReadsOnlyTheGivenText) {
    // The first input the fuzzer tried, in a heap block of exactly its size:
    // the decoder looked for a NUL byte after it (the sanitizer build
    // reports that read). Whole std::string bodies hid it.
    const std::string_view input = "9223372036854775808";
    const std::vector<char> block(input.begin(), input.end());
    auto got = parse_urlencoded(std::string_view(block.data(), block.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Params{{std::string(input), ""}}));
}

TEST(FormQueryFuzzRegression, UnescapedTextsReachTheHandlersRecords) {
    Request req;
    req.raw_query = "search=50% off|sale&page=2";
    auto q = Query<MailListQuery>::extract(req);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->value.search, "50% off|sale");
    EXPECT_EQ(q->value.page, 2);

    req.content_type = "application/x-www-form-urlencoded";
    req.body = "username=ann&password=p@ss word%";
    auto f = Form<LoginForm>::extract(req);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value.password, "p@ss word%");

    // The id of the edit actions is read from such a query too.
    req.raw_query = "id=7&note=a b";
    EXPECT_EQ(id_or_zero(req.query_value("id")), 7);
}

}  // namespace
}  // namespace corvane::web
