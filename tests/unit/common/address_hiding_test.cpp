// The rewrite of a header block taken in pieces: within its limits it gives
// what the rewrite of the whole block gives, whatever the pieces; past them
// it hides more, never less.
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/address_hiding.hpp"
#include "common/hidden_address.hpp"

namespace corvane {
namespace {

const std::string H(HIDDEN_ADDRESS_PLACEHOLDER);

// A field limit above the reach of a quoted local part, so that quotes
// leave room for cuts; far below the default, so that cases stay small.
constexpr HeaderHidingLimits kSmall{.field = 512, .addresses = 64 * 1024};

const std::size_t kPieces[] = {1, 2, 3, 5, 8, 13, 64, 511, 512, 513, 1 << 20};

// `headers` learnt and then rewritten twice, in pieces of `piece` bytes;
// both rewrites must agree.
std::string streamed(std::string_view headers, HeaderHidingLimits limits, std::size_t piece) {
    HeaderBlockHider hider(limits);
    for (std::size_t p = 0; p < headers.size(); p += piece) hider.learn(headers.substr(p, piece));
    hider.end_learning();
    std::string out[2];
    for (std::string& o : out) {
        for (std::size_t p = 0; p < headers.size(); p += piece) hider.rewrite(headers.substr(p, piece), o);
        hider.end_rewrite(o);
    }
    EXPECT_EQ(out[0], out[1]) << "the second rewrite differs";
    return out[0];
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Whether ann@x.test stands in `text` as an address of its own (in any
// letter case): not the tail or the head of a longer one.
bool names_sender(std::string text) {
    const auto local = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-/=?^_`{|}~.", c);
    };
    const auto domain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = text.find("ann@x.test"); at != std::string::npos; at = text.find("ann@x.test", at + 1)) {
        const std::size_t end = at + 10;
        const bool dot_and_more = text.compare(end, 1, ".") == 0 && end + 1 < text.size() && domain(text[end + 1]);
        const bool longer_domain = end < text.size() && (domain(text[end]) || dot_and_more);
        if ((at == 0 || !local(text[at - 1])) && !longer_domain) return true;
    }
    return false;
}

struct Case {
    const char* name;
    std::string in;
    bool hides = true;  // the block names the sender ann@x.test
};

// Fields past the limit that are no sender field, sender fields within it:
// the same text as the whole block's rewrite with no limit in reach.
TEST(HeaderBlockHider, PartsGiveWhatTheWholeBlockGives) {
    const std::string from = "From: Ann Lee <Ann@x.test>\r\n";
    std::string many;
    for (int i = 0; i < 300; ++i) many += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    std::string folded = "Received: from mx.x.test";
    for (int i = 0; i < 40; ++i)
        folded += (i % 2 ? "\r\n\t" : "\r\n ") + std::string("by relay (envelope-from <ann@x.test>)");
    std::string mixed = "X-Mixed: a";
    for (int i = 0; i < 60; ++i) mixed += (i % 2 ? "\n " : "\r\n ") + std::string("ann@x.test\rjoann@x.test");
    std::string exactly = "From: Ann <ann@x.test> (";
    exactly += std::string(kSmall.field - exactly.size() - 1, 'c') + ")";
    const Case cases[] = {
        {"a block far larger than the limit, of small fields", many + from + many + "Return-Path: <ann@x.test>\r\n"},
        {"a folded field across many cuts", from + folded + "\r\nTo: t@y.test\r\n"},
        {"bare line feeds and CR LF in a long field", from + mixed + "\n"},
        {"a line far longer than the limit, the address at every kind of edge",
         from + "X-Trace: " + repeated("ann@x.test; <ANN@x.test>, joann@x.test ann@x.test.org (ann@x.test) ", 80) +
             "\r\n"},
        {"a quoted local part in a long line", "From: \"a b\"@x.test\r\nX-Long: " +
                                                   repeated("word, \"a b\"@x.test \"a c\"@x.test ", 60) + "\r\n"},
        {"no sender field: a long run that cannot be cut passes",
         "X-Blob: " + std::string(3000, 'a') + "@x.test\r\n", false},
        {"a sender field of exactly the limit", exactly + "\r\nX-A: ann@x.test\r\n"},
        {"the last line without a line end", from + "X-Trace: " + repeated("for ann@x.test ", 100)},
        {"a CR at the very end", from + "X-Trace: " + repeated("for ann@x.test ", 100) + "\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = hide_header_addresses(c.in);
        ASSERT_EQ(whole.find(H) != std::string::npos, c.hides);
        ASSERT_FALSE(names_sender(whole));
        for (std::size_t piece : kPieces) ASSERT_EQ(streamed(c.in, kSmall, piece), whole) << "pieces of " << piece;
    }
}

// Past the limits the text differs from the whole rewrite, always by hiding
// more: a sender field past the field limit shows only the placeholder,
// addresses that could not all be read or remembered hide every address.
TEST(HeaderBlockHider, PastTheLimitsItHidesMore) {
    struct Expected {
        const char* name;
        std::string in;
        std::string out;
        HeaderHidingLimits limits = kSmall;
    };
    const std::string comment = "(" + std::string(600, 'c') + ")";
    std::string list = "Reply-To: Ann <a0@x.test>", copies = "X-Copies:", copies_out = "X-Copies:";
    for (int i = 1; i < 40; ++i) {
        const std::string a = "a" + std::to_string(i) + "@x.test";
        list += ",\r\n B" + std::to_string(i) + " <" + a + ">";
        copies += " " + a;
        copies_out += " " + H;
    }
    const std::string blanks(600, ' ');
    const Expected cases[] = {
        {"a sender field past the limit",
         "From: Ann <ann@x.test> " + comment + "\r\nReceived: by y (for <ann@x.test>)\r\n",
         "From: " + H + "\r\nReceived: by y (for <" + H + ">)\r\n"},
        {"a folded sender field past the limit: its addresses are hidden elsewhere",
         list + "\r\n" + copies + "\r\n", "Reply-To: " + H + "\r\n" + copies_out + "\r\n"},
        {"a sender field's name followed by blanks past the limit",
         "From" + blanks + ": ann@x.test\r\nX-A: ann@x.test\r\n",
         "From" + blanks + ": " + H + "\r\nX-A: " + H + "\r\n"},
        {"another field without a cut: the rest of it is hidden",
         "From: ann@x.test\r\nX-Blob: " + std::string(600, 'a') + "ann@x.test\r\n\tmore\r\nTo: t@y.test\r\n",
         "From: " + H + "\r\nX-Blob: " + H + "\r\nTo: t@y.test\r\n"},
        {"a sender field without a cut: every address is hidden",
         "From: " + std::string(600, 'b') + "@x.test\r\nX-A: other@y.test (other@y.test)\r\n",
         "From: " + H + "\r\nX-A: " + H + " (" + H + ")\r\n"},
        {"more sender addresses than remembered: every address is hidden",
         "From: a@x.test, b@x.test, c@x.test\r\nX-A: z@y.test\r\n", "From: " + H + "\r\nX-A: " + H + "\r\n",
         HeaderHidingLimits{.field = 512, .addresses = 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : kPieces) ASSERT_EQ(streamed(c.in, c.limits, piece), c.out) << "pieces of " << piece;
    }
}

// A quoted local part that holds an escaped quote is one address: hidden
// in the other fields, whole or in parts, also when the sender field is cut.
TEST(HeaderBlockHider, AnEscapedQuoteStaysInTheLocalPart) {
    const std::string address = "\"a \\\" b\"@x.test", trace = "Received: for " + address + "\r\n";
    const std::string long_name = "From: " + std::string(kSmall.field, 'n') + " " + address + "\r\n";
    const Case cases[] = {
        {"a bare address", "From: " + address + "\r\n" + trace},
        {"an angle address", "From: <" + address + ">\r\n" + trace},
        {"a sender field past the limit", long_name + trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = hide_header_addresses(c.in, kSmall);
        EXPECT_EQ(whole.find("@x.test"), std::string::npos) << whole;
        for (std::size_t piece : kPieces) EXPECT_EQ(streamed(c.in, kSmall, piece), whole) << "pieces of " << piece;
    }
}

// An address whose domain is a literal is hidden in the other fields too.
TEST(HeaderBlockHider, ADomainLiteralIsPartOfTheAddress) {
    for (const std::string address : {"ann@[192.0.2.1]", "ann@[IPv6:2001:db8::1]"}) {
        const std::string trace = "Received: from y (for <" + address + ">)\r\n";
        const std::string cases[] = {"From: Ann <" + address + ">\r\n" + trace,
                                     "From: Ann " + std::string(kSmall.field, 'n') + " <" + address + ">\r\n" + trace};
        for (const std::string& in : cases) {
            const std::string whole = hide_header_addresses(in, kSmall);
            EXPECT_EQ(whole.find("ann@"), std::string::npos) << whole;
            for (std::size_t piece : kPieces) EXPECT_EQ(streamed(in, kSmall, piece), whole) << "pieces of " << piece;
        }
    }
}

// A line that only names a sender field, without a colon, is no field.
TEST(HeaderBlockHider, ANameWithoutColonIsNoSenderField) {
    for (const std::string in : {"To: t@y.test\r\nReply-To", "Reply-To\r\nFrom: <a@x.test>\r\n", "From\r\n"}) {
        const std::string out = hide_header_addresses(in);
        EXPECT_EQ(out.substr(0, out.find("<")), in.substr(0, in.find("<"))) << in;
        for (std::size_t piece : kPieces)
            EXPECT_EQ(streamed(in, kSmall, piece), out) << in << " in pieces of " << piece;
    }
}

// Header blocks of random shape, rewritten in random pieces: with the
// default limits always what the whole block gives; with small limits
// never an address that the whole block's rewrite hides.
TEST(HeaderBlockHider, RandomBlocksInRandomPieces) {
    static const char* const kTokens[] = {
        "From", "Reply-To", "Sender", "To", "X-A", "Received", ":", " : ", " ", "\t", "\r\n", "\n", "\r", "\r\n ",
        "\r\n\t", ",", ";", "<", ">", "\"", "\\", "(", ")", "@", "ann@x.test", "ANN@X.TEST", "joann@x.test",
        "\"a b\"@x.test", "a", "b.c", "x=", "=?utf-8?q?ann=40x.test?=", "<>", "[1.2.3.4]", "bob@y.test", "-", "+", ".",
        "\xff", "from:", "reply-to:", "envelope-from <ann@x.test>"};
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<std::size_t> token(0, std::size(kTokens) - 1), length(1, 400), piece(1, 40);
    const auto in_pieces = [&](std::string_view text, HeaderHidingLimits limits) {
        HeaderBlockHider hider(limits);
        for (std::size_t p = 0, n = 0; p < text.size(); p += n) hider.learn(text.substr(p, n = piece(rng)));
        hider.end_learning();
        std::string out;
        for (std::size_t p = 0, n = 0; p < text.size(); p += n) hider.rewrite(text.substr(p, n = piece(rng)), out);
        hider.end_rewrite(out);
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        for (std::size_t i = length(rng); i > 0; --i) in += kTokens[token(rng)];
        const std::string whole = hide_header_addresses(in);
        ASSERT_EQ(in_pieces(in, {}), whole) << '"' << in << '"';
        if (names_sender(whole)) continue;
        for (std::size_t field : {16, 64, 300})
            ASSERT_FALSE(names_sender(in_pieces(in, {.field = field, .addresses = 1 << 20})))
                << "field limit " << field << ": \"" << in << '"';
    }
}

}  // namespace
}  // namespace corvane
