// Part text in the charsets mail carries, as the helper converts it and as
// the mail store (keyword rules) and the mail view read it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/charset.hpp"
#include "intake/mail_store.hpp"
#include "web_admin/mail_pages.hpp"

namespace corvane {
namespace {

struct CharsetCase {
    const char* charset;
    std::string bytes;  // the text in that charset
    std::string utf8;
};

const CharsetCase kCases[] = {
    {"windows-1250", "\x8e\x6c\x75\x9d\x6f\x75\xe8\x6b\xfd\x20\x6b\xf9\xf2", "Žluťoučký kůň"},
    {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
    {"windows-1252", "caf\xe9 \x96 \x93quoted\x94", "café – “quoted”"},
    {"windows-1252", "Hello, plain ASCII", "Hello, plain ASCII"},
    {"iso-8859-1", "K\xe4se", "Käse"},
    {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
    {"gb2312", "\xd6\xd0\xce\xc4", "中文"},
    {"shift_jis", "\x93\xfa\x96\x7b\x8c\xea", "日本語"},
    {"utf-8", "Gr\xc3\xbc\xc3\x9f" "e", "Grüße"},
};

// The bytes as quoted-printable, the way Outlook sends such bodies.
std::string quoted_printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x80 || c == '=')
            out += fmt::format("={:02X}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string mail_in(const CharsetCase& c, std::string_view type) {
    return fmt::format("Subject: t\r\nContent-Type: {}; charset=\"{}\"\r\nContent-Transfer-Encoding: quoted-printable"
                       "\r\n\r\n{}",
                       type, c.charset, quoted_printable(c.bytes));
}

TEST(Charset, ConvertsTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(charset_to_utf8(c.bytes, c.charset), c.utf8);
    }
}

TEST(Charset, NamesAndFailures) {
    // Spellings of one charset, and what no converter knows.
    EXPECT_EQ(charset_to_utf8("\xe9", "CP1252"), "é");
    EXPECT_EQ(charset_to_utf8("\xe9", "Windows-1252"), "é");
    EXPECT_EQ(charset_to_utf8("\xe9", "latin1"), "é");
    EXPECT_EQ(charset_to_utf8("x", "x-no-such-charset"), std::nullopt);
    // Bytes that are no text in their charset (a lone Shift_JIS lead byte).
    EXPECT_EQ(charset_to_utf8("\x93", "shift_jis"), std::nullopt);
    // No charset, UTF-8 and US-ASCII keep the bytes, invalid ones replaced.
    EXPECT_EQ(charset_to_utf8("a\xff", nullptr), "a\xef\xbf\xbd");
    EXPECT_EQ(charset_to_utf8("a\xff", ""), "a\xef\xbf\xbd");
    EXPECT_EQ(charset_to_utf8("a\xff", "us-ascii"), "a\xef\xbf\xbd");
}

// The store's body text, which the keyword rules search.
TEST(Charset, MailStoreBodyText) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.charset);
        std::string raw = mail_in(c, "text/plain");
        auto parsed = parse_mail(raw);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(mail_body_text(parsed->get()), c.utf8);
    }
}

// The mail view's body, plain and HTML.
TEST(Charset, MailViewBody) {
    for (const char* type : {"text/plain", "text/html"}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(fmt::format("{} {}", type, c.charset));
            auto parsed = parse_mail(mail_in(c, type));
            ASSERT_TRUE(parsed);
            std::vector<web::AttachmentInfo> attachments;
            auto body = web::find_mail_body(g_mime_message_get_mime_part(parsed->get()), attachments);
            ASSERT_TRUE(body);
            EXPECT_EQ(body->mime_type, type);
            EXPECT_EQ(body->text, c.utf8);
        }
    }
}

}  // namespace
}  // namespace corvane
