// The pure pieces of the mail pages: the pager's window, the shown date of
// a Date header, and the body and attachments found in a stored mail.
#include <gtest/gtest.h>

#include "intake/mail_store.hpp"
#include "web_admin/mail_pages.hpp"

namespace corvane::web {
namespace {

// The pager as text: numbers, [current], "..." for an ellipsis.
std::string pager_text(std::int64_t p, std::int64_t n) {
    std::string out;
    for (const auto& item : pager_items(p, n)) {
        if (!out.empty()) out += ' ';
        if (item.kind == PagerItem::Ellipsis)
            out += "...";
        else if (item.kind == PagerItem::Current)
            out += "[" + std::to_string(item.page) + "]";
        else
            out += std::to_string(item.page);
    }
    return out;
}

// Each case is a current page p, a page count n and the expected text. The pager shows a window of
// five pages around the current one, shifted inward at the ends ({1, 10} shows 2 to 5), plus page
// 1 and the last page, with "..." where pages are skipped; {5, 10} skips 2 and 8 to 9.
TEST(WebPagesPager, WindowCases) {
    struct Case {
        std::int64_t p, n;
        const char* want;
    } cases[] = {
        {1, 10, "[1] 2 3 4 5 ... 10"},  {5, 10, "1 ... 3 4 [5] 6 7 ... 10"}, {7, 10, "1 ... 5 6 [7] 8 9 10"},
        {10, 10, "1 ... 6 7 8 9 [10]"}, {4, 4, "1 1 2 3 [4]"},                {1, 2, "[1] 2"},
        {2, 2, "1 [2]"},                {9, 2, "1 ... 1 2"},                  {3, 10, "1 2 [3] 4 5 ... 10"},
        {4, 10, "1 2 3 [4] 5 6 ... 10"}, {8, 10, "1 ... 6 7 [8] 9 10"},       {2, 3, "1 [2] 3"},
    };
    // Streaming p/n into the failure names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(pager_text(c.p, c.n), c.want) << c.p << "/" << c.n;
}

TEST(WebPagesPager, Href) {
    // With an empty search only the page goes into the query.
    EXPECT_EQ(pager_href(2, ""), "?page=2");
    // The search value is percent-encoded and follows the page as a second parameter: & becomes
    // %26, the space %20 and % itself %25.
    EXPECT_EQ(pager_href(3, "a&b c%"), "?page=3&search=a%26b%20c%25");
}

// The shown date is the wall-clock time as written in the header, with its offset not applied, so
// 22:05 at +0800 stays 22:05. Absent seconds become :00, the two-digit year 99 becomes 1999 and
// fractions of a second are dropped. An impossible date such as 30 Feb or hour 25, free text or an
// empty header gives nullopt.
TEST(WebPagesDate, ShownDate) {
    struct Case {
        const char* header;
        std::optional<std::string> want;
    } cases[] = {
        {"Tue, 14 Jan 2025 22:05:00 +0800", "2025-01-14 22:05:00"},
        {"Wed, 15 Jan 2025 14:30:00 -0500 (EST)", "2025-01-15 14:30:00"},
        {"5 Mar 2025 07:08 GMT", "2025-03-05 07:08:00"},
        {"Fri, 1 Feb 99 10:00:00 +0000", "1999-02-01 10:00:00"},
        {"2025-01-15T14:30:00+08:00", "2025-01-15 14:30:00"},
        {"2025-01-15T14:30:00.123Z", "2025-01-15 14:30:00"},
        {"30 Feb 2025 10:00:00 +0000", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"Tue, 14 Jan 2025 25:05:00 +0800", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_mail_date(c.header), c.want) << c.header;
}

// What walk collects: the chosen body, if any, and the attachments listed while looking for it.
struct Found {
    std::optional<MailBody> body;
    std::vector<AttachmentInfo> attachments;
};

// Parses the raw mail under the given limits, then searches the top MIME part for a body, letting
// find_mail_body append each listed attachment to the same Found.
Found walk(const std::string& raw, const MailLimits& limits = {}) {
    auto message = parse_mail(raw, limits);
    // Every fixture, including those cut short by a limit, is expected to parse.
    EXPECT_TRUE(message.has_value());
    Found f;
    // When the header block went past its limit the body is not read, so the empty Found comes
    // back with no body and no attachments.
    if (mail_body_unread(message->get())) return f;
    f.body = find_mail_body(g_mime_message_get_mime_part(message->get()), f.attachments);
    return f;
}

TEST(WebPagesMailBody, Fixtures) {
    auto plain = walk("Subject: a\r\n\r\nHello\r\n");
    ASSERT_TRUE(plain.body);
    EXPECT_EQ(plain.body->mime_type, "text/plain");
    // A single-part mail keeps its final CR LF in the text.
    EXPECT_EQ(plain.body->text, "Hello\r\n");

    auto html = walk("Content-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>");
    ASSERT_TRUE(html.body);
    EXPECT_EQ(html.body->mime_type, "text/html");
    EXPECT_EQ(html.body->text, "<p>x</p>");

    auto alternative = walk(
        "Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--B\r\nContent-Type: text/html\r\n\r\n<b>rich</b>\r\n--B--\r\n");
    ASSERT_TRUE(alternative.body);
    // The text/plain alternative is chosen over the text/html one.
    EXPECT_EQ(alternative.body->mime_type, "text/plain");
    // In a multipart mail the CR LF before a boundary belongs to the boundary, so the text is
    // "plain" without it.
    EXPECT_EQ(alternative.body->text, "plain");

    auto mixed = walk(
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--B\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "JVBERi0xLjQK\r\n--B\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"only-disposition.bin\"\r\n\r\nxyz\r\n--B--\r\n");
    ASSERT_TRUE(mixed.body);
    EXPECT_EQ(mixed.body->text, "see attached");
    ASSERT_EQ(mixed.attachments.size(), 1u) << "a part named only by its disposition is not listed";
    // The size is the decoded one: twelve base64 characters with no padding give 9 bytes.
    EXPECT_EQ(mixed.attachments[0], (AttachmentInfo{"report.pdf", "application/pdf", 9}));

    auto image = walk("Content-Type: image/png; name=\"dot.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                      "iVBORw0KGgo=\r\n");
    // A mail with no text part has no body, yet its image part is still listed.
    EXPECT_FALSE(image.body);
    ASSERT_EQ(image.attachments.size(), 1u);
    // Twelve base64 characters ending in one pad decode to 8 bytes.
    EXPECT_EQ(image.attachments[0], (AttachmentInfo{"dot.png", "image/png", 8}));

    auto latin1 = walk("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                       "Gr\xfc\xdf"
                       "e\r\n");
    ASSERT_TRUE(latin1.body);
    // The ISO-8859-1 bytes are turned into UTF-8: 0xFC becomes C3 BC and 0xDF becomes C3 9F.
    EXPECT_EQ(latin1.body->text, "Gr\xc3\xbc\xc3\x9f" "e\r\n");

    // A text part whose charset is unknown does not decode: the next one wins.
    auto unknown = walk(
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain; charset=x-no-such\r\n\r\n"
        "first\r\n--B\r\nContent-Type: text/html\r\n\r\nsecond\r\n--B--\r\n");
    ASSERT_TRUE(unknown.body);
    EXPECT_EQ(unknown.body->text, "second");
}


// Past a parse limit the view lists only the parts before it, and a header
// block past its limit leaves the body unread (the page shows the file as
// it is).
TEST(WebPagesMailBody, ParseLimits) {
    // The top header block is these two lines: a limit of exactly header.size() is enough, and one
    // byte less puts it past its limit.
    const std::string header = "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n";
    const std::string image_header = "Content-Type: image/png; name=\"a.png\"\r\n";
    // Three parts: a text body, then the images a.png and b.gif, each listed only while the limits
    // last.
    const std::string raw = header + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n--B\r\n" + image_header +
                            "\r\nxyz\r\n--B\r\nContent-Type: image/gif; name=\"b.gif\"\r\n\r\nxyz\r\n--B--\r\n";
    const std::string text_header = "Content-Type: text/plain\r\n";
    struct Case {
        const char* what;
        MailLimits limits;
        bool body;
        std::vector<std::string> listed;
    };
    // The limits are, in order, the header block's bytes, the number of parts read and the bytes
    // of all part headers together. The text part's header plus the image header, one byte short,
    // stops before a.png, though the text part before it still gives the body. A part count of 0
    // leaves no body to find.
    const Case cases[] = {
        {"within every limit", {header.size(), 3, 1000}, true, {"a.png", "b.gif"}},
        {"the third part past the count", {header.size(), 2, 1000}, true, {"a.png"}},
        {"the second part's header past the bytes", {header.size(), 3, text_header.size() + image_header.size() - 1},
         true, {}},
        {"header block past its limit", {header.size() - 1, 3, 1000}, false, {}},
        {"no part at all", {header.size(), 0, 1000}, false, {}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE puts the case's name on every failure inside the loop.
        SCOPED_TRACE(c.what);
        auto found = walk(raw, c.limits);
        EXPECT_EQ(found.body.has_value(), c.body);
        std::vector<std::string> listed;
        // Only the file names are compared, in the order the parts were read.
        for (const auto& a : found.attachments) listed.push_back(a.filename);
        EXPECT_EQ(listed, c.listed);
    }
}

// The header of a forwarded mail counts with the part headers.
TEST(WebPagesMailBody, ForwardedMailHeaderCountsWithThePartHeaders) {
    // The message/rfc822 part's own header and the header of the mail inside it both count towards
    // max_part_headers. The outer header block does not enter these sums.
    const std::string forward = "Content-Type: message/rfc822; name=\"fwd.eml\"\r\n";
    const std::string inner = "From: x@y\r\nSubject: inner\r\n";
    const std::string image = "Content-Type: image/png; name=\"a.png\"\r\n";
    const std::string raw = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n" + forward + "\r\n" + inner +
                            "\r\ninner body\r\n--B\r\n" + image + "\r\nxyz\r\n--B--\r\n";
    // Exactly the sum of the three part headers that are read.
    const std::size_t both = forward.size() + inner.size() + image.size();
    // At both, everything fits. One byte less drops a.png. A limit one byte short of the forward
    // and inner headers drops fwd.eml too, so nothing is listed.
    const std::pair<std::size_t, std::vector<std::string>> cases[] = {
        {both, {"fwd.eml", "a.png"}},
        {both - 1, {"fwd.eml"}},
        {forward.size() + inner.size() - 1, {}},
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(bytes);
        // The other limits keep their defaults.
        auto found = walk(raw, {.max_part_headers = bytes});
        std::vector<std::string> listed;
        for (const auto& a : found.attachments) listed.push_back(a.filename);
        EXPECT_EQ(listed, want);
    }
}

}  // namespace
}  // namespace corvane::web
