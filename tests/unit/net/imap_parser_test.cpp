/*
 * Tests imap::parse_response and imap::quote. parse_response turns one raw server line into a
 * Response holding its kind, tag, name, bracketed code, text, leading number and data values.
 * FETCH items are looked up by name through fetch_item. The two helpers below read the ENVELOPE
 * and FLAGS items from that lookup. Every malformed line must come back as an error rather than a
 * partial Response.
 */
#include <gtest/gtest.h>

#include "net/imap_client.hpp"

using namespace corvane;
using imap::Response;
using imap::Value;

namespace {

// The message-id of the ENVELOPE of a FETCH response (tenth member), or
// "<nil>" / "<none>".
std::string envelope_message_id(const Response& r) {
    const Value* env = r.fetch_item("ENVELOPE");
    if (!env || !env->is_list() || env->items.size() < 10) return "<none>";
    const Value& id = env->items[9];
    // A NIL Message-ID gives "<nil>", kept apart from a present but empty string.
    return id.is_nil() ? "<nil>" : id.text;
}

// True only when FLAGS is a list holding the atom; the lower-case "\\seen" of the sixth FETCH case
// still counts as "\\Seen", so is_atom ignores case.
bool has_flag(const Response& r, std::string_view flag) {
    const Value* flags = r.fetch_item("FLAGS");
    if (!flags || !flags->is_list()) return false;
    for (const auto& f : flags->items)
        if (f.is_atom(flag)) return true;
    return false;
}

}  // namespace

// The code comes back without its brackets, and the text is what follows it. The name is
// upper-cased ("c1 ok done" gives "OK") while the tag keeps its case. A continuation has "+" as
// its tag and an empty name.
TEST(ImapParser, StatusResponses) {
    struct Case {
        const char* raw;
        Response::Kind kind;
        const char* tag;
        const char* name;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot (Debian) ready.",
         Response::Kind::Untagged, "*", "OK", "CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN",
         "Dovecot (Debian) ready."},
        {"* OK [UIDVALIDITY 1765800000] UIDs valid", Response::Kind::Untagged, "*", "OK", "UIDVALIDITY 1765800000",
         "UIDs valid"},
        {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.",
         Response::Kind::Untagged, "*", "OK", "PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)",
         "Flags permitted."},
        {"C2 NO [AUTHENTICATIONFAILED] Authentication failed.", Response::Kind::Tagged, "C2", "NO",
         "AUTHENTICATIONFAILED", "Authentication failed."},
        {"C3 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).", Response::Kind::Tagged, "C3", "OK", "READ-WRITE",
         "Select completed (0.001 + 0.000 secs)."},
        {"C9 BAD Error in IMAP command UID: Invalid arguments.", Response::Kind::Tagged, "C9", "BAD", "",
         "Error in IMAP command UID: Invalid arguments."},
        {"* BYE Logging out", Response::Kind::Untagged, "*", "BYE", "", "Logging out"},
        {"c1 ok done", Response::Kind::Tagged, "c1", "OK", "", "done"},
        {"* PREAUTH ready", Response::Kind::Untagged, "*", "PREAUTH", "", "ready"},
        {"+ Ready for literal data", Response::Kind::Continuation, "+", "", "", "Ready for literal data"},
        {"C4 OK", Response::Kind::Tagged, "C4", "OK", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = imap::parse_response(c.raw);
        // On failure the error's message is printed and this case stops.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->tag, c.tag);
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->text, c.text);
    }
}

// Bare numbers after SEARCH become data values, and a leading number such as 172 in "* 172 EXISTS"
// goes to number, not data.
TEST(ImapParser, DataResponses) {
    auto search = imap::parse_response("* SEARCH 1 2 3 4294967295");
    ASSERT_TRUE(search);
    EXPECT_EQ(search->name, "SEARCH");
    ASSERT_EQ(search->data.size(), 4u);
    // 4294967295 is the largest value that fits in 32 bits, so as_u32 still gives it.
    EXPECT_EQ(search->data[3].as_u32(), 4294967295u);

    auto empty = imap::parse_response("* SEARCH");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());

    auto exists = imap::parse_response("* 172 EXISTS");
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->number, 172u);
    EXPECT_EQ(exists->name, "EXISTS");

    auto flags = imap::parse_response("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)");
    ASSERT_TRUE(flags);
    ASSERT_EQ(flags->data.size(), 1u);
    EXPECT_EQ(flags->data[0].items.size(), 5u);
    EXPECT_TRUE(flags->data[0].items[3].is_atom("\\seen"));

    // A number beyond 32 bits is not a UID.
    auto big = imap::parse_response("* SEARCH 4294967296");
    ASSERT_TRUE(big);
    // The line parses; only the conversion of the too-large number is empty.
    EXPECT_FALSE(big->data[0].as_u32());
}

// FETCH answers as servers send them, Dovecot's among them.
TEST(ImapParser, FetchResponses) {
    struct Case {
        std::string raw;
        std::optional<std::uint32_t> uid;
        std::string message_id;
        bool seen;
    };
    // A literal's count is its byte length, and the line break after the braces is not counted. In
    // "{16}" the name Fred "the" Flint is 4 + 1 + 5 + 1 + 5 = 16 bytes, so its inner quotes are
    // taken as text, not syntax.
    const Case cases[] = {
        // Plain quoted strings everywhere.
        {"* 1 FETCH (UID 1 ENVELOPE (\"Mon, 15 Dec 2026 10:00:00 +0000\" \"Hello\" ((\"Ann Bell\" NIL \"ann\" "
         "\"example.com\")) ((\"Ann Bell\" NIL \"ann\" \"example.com\")) ((\"Ann Bell\" NIL \"ann\" \"example.com\")) "
         "((NIL NIL \"office\" \"corvane.test\")) NIL NIL NIL \"<m1@example.com>\") FLAGS ())",
         1, "<m1@example.com>", false},
        // Dovecot sends a display name holding a double quote as a literal.
        {"* 2 FETCH (UID 7 ENVELOPE (\"Mon, 15 Dec 2026 10:00:00 +0000\" \"Quote test\" (({16}\r\nFred \"the\" Flint "
         "NIL \"fred\" \"example.com\")) (({16}\r\nFred \"the\" Flint NIL \"fred\" \"example.com\")) (({16}\r\nFred "
         "\"the\" Flint NIL \"fred\" \"example.com\")) ((NIL NIL \"office\" \"corvane.test\")) NIL NIL NIL "
         "\"<quoted@example.com>\") FLAGS (\\Seen))",
         7, "<quoted@example.com>", true},
        // No Message-ID header: NIL.
        {"* 3 FETCH (UID 9 FLAGS (\\Seen \\Answered) ENVELOPE (NIL \"\" NIL NIL NIL NIL NIL NIL NIL NIL))", 9, "<nil>",
         true},
        // Items in another order, the Message-ID as a literal, escapes in a subject.
        {"* 4 FETCH (FLAGS (\\Flagged) ENVELOPE (NIL \"say \\\"hi\\\" \\\\o/\" NIL NIL NIL NIL NIL NIL NIL "
         "{11}\r\n<lit@x.org>) UID 12)",
         12, "<lit@x.org>", false},
        // A FETCH without UID (an unsolicited flag update).
        {"* 5 FETCH (FLAGS (\\Seen))", std::nullopt, "<none>", true},
        // Lower-case item names.
        {"* 6 FETCH (uid 44 flags (\\seen) envelope (nil nil nil nil nil nil nil nil nil \"<lc@x>\"))", 44, "<lc@x>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = imap::parse_response(c.raw);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->name, "FETCH");
        const Value* uid = r->fetch_item("UID");
        // With no UID item the expected value is an empty optional, which is what a null uid
        // gives.
        EXPECT_EQ(uid ? uid->as_u32() : std::nullopt, c.uid);
        EXPECT_EQ(envelope_message_id(*r), c.message_id);
        EXPECT_EQ(has_flag(*r, "\\Seen"), c.seen);
    }
}

TEST(ImapParser, FetchBodies) {
    // The body holds ")", "(", a quote and "{3}". The parser must skip them by the literal's count
    // rather than read them as syntax.
    std::string body = "Subject: x\r\n\r\nline with ) and ( and \" and {3}\r\n";
    // "{{{}}}" formats to the braced size, e.g. "{50}" for this 50-byte body.
    auto raw = fmt::format("* 1 FETCH (UID 5 RFC822 {{{}}}\r\n{} FLAGS (\\Seen))", body.size(), body);
    auto r = imap::parse_response(raw);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->fetch_item("RFC822"));
    EXPECT_EQ(r->fetch_item("RFC822")->text, body);
    EXPECT_TRUE(has_flag(*r, "\\Seen"));

    auto b = imap::parse_response(fmt::format("* 1 FETCH (UID 5 BODY[] {{{}}}\r\n{})", body.size(), body));
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_TRUE(b->fetch_item("BODY[]"));
    EXPECT_EQ(b->fetch_item("BODY[]")->text, body);

    // A section name with spaces and parentheses inside its brackets stays one item key. "{4}"
    // takes "ab" plus the CRLF as the value, and the UID after it is still read.
    auto section = imap::parse_response("* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] {4}\r\nab\r\n UID 2)");
    ASSERT_TRUE(section) << section.error().message();
    EXPECT_EQ(section->fetch_item("BODY[HEADER.FIELDS (FROM TO)]")->text, "ab\r\n");
    EXPECT_EQ(section->fetch_item("UID")->as_u32(), 2u);

    // A zero-length literal gives empty text, not an error.
    auto empty = imap::parse_response("* 1 FETCH (UID 5 RFC822 {0}\r\n)");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->fetch_item("RFC822")->text, "");

    // A quoted "NIL" is a string; only the bare atom is nil.
    auto quoted_nil = imap::parse_response("* 1 FETCH (X \"NIL\" Y NIL)");
    ASSERT_TRUE(quoted_nil);
    EXPECT_TRUE(quoted_nil->fetch_item("X")->is_string());
    EXPECT_TRUE(quoted_nil->fetch_item("Y")->is_nil());
}

TEST(ImapParser, MalformedResponsesAreErrors) {
    // Each line is refused: an unclosed list or quote, a literal with fewer bytes than its count
    // or a count that is not a number, a count not followed by CRLF, an extra ")", an unclosed
    // bracket, a message number beyond 32 bits, FETCH under a tag, and parentheses nested 100
    // deep.
    const std::string cases[] = {
        "",
        "* 1 FETCH (UID 5",
        "* 1 FETCH (UID \"open",
        "* 1 FETCH (UID 5 RFC822 {10}\r\nshort)",
        "* 1 FETCH (UID 5 RFC822 {x}\r\n)",
        "* 1 FETCH (UID 5 RFC822 {3}xyz)",
        "* 1 FETCH (UID 5))",
        "* 1 FETCH (BODY[HEADER UID 5)",
        "* 99999999999 EXISTS",
        "C1 FETCH (UID 1)",
        std::string(100, '(') + std::string(100, ')'),
        "* X " + std::string(100, '(') + std::string(100, ')'),
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(imap::parse_response(raw));
    }
}

// Wraps the input in double quotes and puts a backslash before each quote and backslash. So
// pa"ss\word becomes "pa\"ss\\word". Other bytes, including non-ASCII ones, pass through
// unchanged.
TEST(ImapParser, Quote) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case ok[] = {
        {"office@corvane.test", "\"office@corvane.test\""},
        {"", "\"\""},
        {"pa\"ss\\word", "\"pa\\\"ss\\\\word\""},
        {"sp ace", "\"sp ace\""},
        {"\xc3\xa4", "\"\xc3\xa4\""},
    };
    for (const auto& c : ok) {
        auto q = imap::quote(c.in);
        ASSERT_TRUE(q);
        EXPECT_EQ(*q, c.out);
    }
    // CR, LF and NUL anywhere give an empty result; the string is built with an explicit length so
    // that its NUL is kept.
    EXPECT_FALSE(imap::quote("a\r\nb"));
    EXPECT_FALSE(imap::quote("a\nb"));
    EXPECT_FALSE(imap::quote("a\rb"));
    EXPECT_FALSE(imap::quote(std::string("a\0b", 3)));
}
