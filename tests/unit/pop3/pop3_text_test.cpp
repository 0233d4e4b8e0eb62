// The parts of the POP3 server that work on text alone: command words,
// hiding sender addresses, and the RETR text.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/address_hiding.hpp"
#include "common/hidden_address.hpp"
#include "common/text.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_fixture.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

// Every hidden address becomes this placeholder, so the expected texts below splice H in wherever
// an address stood.
const std::string H(HIDDEN_ADDRESS_PLACEHOLDER);

// A line is QUIT when its first word, after leading spaces, is QUIT in any letter case, with
// anything after a space allowed. A longer word, a prefix, the empty line, or QUIT as a later word
// is not.
TEST(Pop3Quit, OnlyTheWordQuitInAnyCase) {
    for (const char* yes : {"QUIT", "quit", " Quit ", "qUiT extra"}) EXPECT_TRUE(is_pop3_quit(yes)) << yes;
    for (const char* no : {"QUITTING", "QUI", "", "NOOP QUIT"}) EXPECT_FALSE(is_pop3_quit(no)) << no;
}

// RETR's text for `mail` as the server builds it, the body fed in pieces
// of `piece` bytes: with hiding, the header block rewritten.
std::string served(std::string_view mail, bool hide, std::size_t piece) {
    std::string out;
    // The RetrText cases show what this object does: it doubles a full stop that starts a line,
    // and finish appends the terminator line.
    Pop3StuffedText text(hide);
    std::string_view body = mail;
    if (hide) {
        const std::size_t end = find_header_end(mail).value_or(mail.size());
        // The header block is rewritten whole before any feed, so hiding always sees complete
        // header lines. Only the body is split into pieces.
        text.feed(hide_header_addresses(mail.substr(0, end)), out);
        body = mail.substr(end);
    }
    // The last slice may be short: a 10-byte body with piece 3 goes in as 3, 3, 3 and 1 bytes.
    for (std::size_t p = 0; p < body.size(); p += piece) text.feed(body.substr(p, piece), out);
    // This must come after the last feed, since it writes the terminator.
    text.finish(out);
    return out;
}

// The text as served when it holds no line starting with a full stop.
std::string terminated(const std::string& text) {
    // A CR LF goes before ".\r\n" only when the text is non-empty and lacks a final CR LF. So "x"
    // gives "x\r\n.\r\n", and "" gives just ".\r\n".
    return text + (text.empty() || text.ends_with("\r\n") ? "" : "\r\n") + ".\r\n";
}

// Sender headers in any letter case are rewritten, while To and Cc stay as they are. A display
// name or comment holding the address is dropped, while other names stay. Folding is kept, and
// bare line feeds become CR LF. An address found in a sender header is also hidden where it recurs
// whole in other headers, but never in the body.
TEST(HideSenderAddresses, RewritesTheSenderHeadersAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"display name and angle address", "From: Ann Lee <ann@example.com>\r\n\r\nbody\r\n",
         "From: Ann Lee <" + H + ">\r\n\r\nbody\r\n"},
        {"bare address", "From: ann@example.com\r\n\r\nx", "From: " + H + "\r\n\r\nx"},
        {"upper-case reply-to", "REPLY-TO: \"B\" <b@example.com>\r\n\r\n", "REPLY-TO: \"B\" <" + H + ">\r\n\r\n"},
        {"lower-case from, no space", "from:ann@example.com\r\n\r\n", "from: " + H + "\r\n\r\n"},
        {"to and cc untouched", "To: t@example.com\r\nCc: <c@example.com>\r\n\r\n",
         "To: t@example.com\r\nCc: <c@example.com>\r\n\r\n"},
        {"sender and return-path", "Sender: s@example.com\r\nReturn-Path: <john.doe@gmail.test>\r\n\r\n",
         "Sender: " + H + "\r\nReturn-Path: <" + H + ">\r\n\r\n"},
        {"a display name that is the address is dropped",
         "From: \"john.doe@gmail.test\" <john.doe@gmail.test>\r\n\r\n", "From: <" + H + ">\r\n\r\n"},
        {"an encoded display name holding the address is dropped",
         "From: =?utf-8?q?john.doe=40gmail.test?= <john.doe@gmail.test>\r\n\r\n", "From: <" + H + ">\r\n\r\n"},
        {"a name with a spaced at sign stays", "From: Tom @ Home <t@example.com>\r\n\r\n",
         "From: Tom @ Home <" + H + ">\r\n\r\n"},
        {"every address of a list", "From: a@outside.test, B <b@outside.test>,\r\n \"C, D\" <c@outside.test>\r\n\r\n",
         "From: " + H + ", B <" + H + ">,\r\n \"C, D\" <" + H + ">\r\n\r\n"},
        {"a comment holding the address is dropped", "From: Ann <ann@example.com> (ann@example.com)\r\n\r\n",
         "From: Ann <" + H + ">\r\n\r\n"},
        {"brackets inside a quoted name", "Reply-To: \"x <y> z\" <r@example.com>\r\n\r\n",
         "Reply-To: \"x <y> z\" <" + H + ">\r\n\r\n"},
        {"a group", "From: Team: a@example.com, B <b@example.com>;\r\n\r\n",
         "From: Team: " + H + ", B <" + H + ">;\r\n\r\n"},
        {"body untouched", "From: x@example.com\r\n\r\nFrom: x@example.com\r\n",
         "From: " + H + "\r\n\r\nFrom: x@example.com\r\n"},
        {"folded, address on the first line",
         "From: Ann <ann@example.com>\r\n (comment)\r\nTo: t@example.com\r\n\r\n",
         "From: Ann <" + H + ">\r\n (comment)\r\nTo: t@example.com\r\n\r\n"},
        {"folded, address on the continuation line",
         "From: =?UTF-8?B?QW5uIExlZQ==?=\r\n <ann@example.com>\r\nTo: t@example.com\r\n\r\n",
         "From: =?UTF-8?B?QW5uIExlZQ==?=\r\n <" + H + ">\r\nTo: t@example.com\r\n\r\n"},
        {"folded, bare addresses", "From: a@example.com,\r\n\tb@example.com\r\n\r\n", "From: " + H + "\r\n\r\n"},
        {"bare line feeds become CR LF", "From: a@example.com\nTo: t\n\nbody\n", "From: " + H + "\r\nTo: t\r\n\r\nbody\r\n"},
        {"no final line end stays so", "Subject: s\r\n\r\nlast", "Subject: s\r\n\r\nlast"},
        {"headers only, no final line end", "From: a@example.com", "From: " + H},
        {"a name that only ends like one", "X-From: a@example.com\r\n\r\n", "X-From: a@example.com\r\n\r\n"},
        {"bytes that are not UTF-8 pass", "From: \xff <a@example.com>\r\n\r\n\xfe\r\n",
         "From: \xff <" + H + ">\r\n\r\n\xfe\r\n"},
        {"white space before the colon", "From : Ann <ann@example.com>\r\nSender\t: ann@example.com\r\n\r\n",
         "From : Ann <" + H + ">\r\nSender\t: " + H + "\r\n\r\n"},
        {"the null sender stays", "Return-Path: <>\r\nFrom: <>\r\n\r\n", "Return-Path: <>\r\nFrom: <>\r\n\r\n"},
        {"every sender header",
         "Resent-From: a@x.test\r\nResent-Sender: <b@x.test>\r\nresent-reply-to: C <c@x.test>\r\n"
         "Mail-Followup-To: d@x.test\r\nMAIL-REPLY-TO: e@x.test\r\nDisposition-Notification-To: <f@x.test>\r\n"
         "Return-Receipt-To: g@x.test\r\nErrors-To: h@x.test\r\nX-Original-From: I <i@x.test>\r\n\r\n",
         "Resent-From: " + H + "\r\nResent-Sender: <" + H + ">\r\nresent-reply-to: C <" + H + ">\r\n"
         "Mail-Followup-To: " + H + "\r\nMAIL-REPLY-TO: " + H + "\r\nDisposition-Notification-To: <" + H +
         ">\r\nReturn-Receipt-To: " + H + "\r\nErrors-To: " + H + "\r\nX-Original-From: I <" + H + ">\r\n\r\n"},
        {"a display name with commas and quotes", "From: \"Lee, Ann \\\"A\\\"\" <Ann.Lee@Example.COM>\r\n"
         "X-Sender-Id: ann.lee@example.com\r\n\r\n",
         "From: \"Lee, Ann \\\"A\\\"\" <" + H + ">\r\nX-Sender-Id: " + H + "\r\n\r\n"},
        {"occurrences elsewhere, in any letter case, whole addresses only",
         "Received: from x (envelope-from <ANN@example.com>)\r\nX-Note: joann@example.com ann@example.community "
         "ann@example.com.\r\nFrom: ann@example.com\r\n\r\nann@example.com\r\n",
         "Received: from x (envelope-from <" + H + ">)\r\nX-Note: joann@example.com ann@example.community " + H +
         ".\r\nFrom: " + H + "\r\n\r\nann@example.com\r\n"},
        {"empty", "", ""},
    };
    // A piece of 1 << 20 bytes exceeds every case, so each body goes in one feed.
    for (const auto& c : cases) EXPECT_EQ(served(c.in, true, 1 << 20), terminated(c.out)) << c.name;
}

// One mail as a large provider delivers it: a Received chain, the
// provider's authentication results, a DKIM signature and an ARC set.
TEST(HideSenderAddresses, LeavesNoTraceOfTheSenderInAProviderMail) {
    // The sender's address recurs in many places: in Return-Path in a different letter case, in
    // envelope-from, spf, the DKIM i= tag, the encoded Subject and the body.
    const std::string mail =
        "Return-Path: <Bounce+ann=example.com@mailer.example.net>\r\n"
        "Delivered-To: desk@corvane.example\r\n"
        "Received: from mx.provider.example (mx.provider.example [192.0.2.10])\r\n"
        "\tby imap.corvane.example with LMTP id 3kX\r\n"
        "\t(envelope-from <bounce+ann=example.com@mailer.example.net>)\r\n"
        "\tfor <desk@corvane.example>; Tue, 15 Dec 2026 10:00:01 +0000\r\n"
        "Received: from mail-out.example.com (mail-out.example.com [198.51.100.7])\r\n"
        "\tby mx.provider.example with ESMTPS id q1 for <desk@corvane.example>\r\n"
        "\t(version=TLS1_3); Tue, 15 Dec 2026 10:00:00 +0000 (envelope-from ann.lee@example.com)\r\n"
        "ARC-Seal: i=1; a=rsa-sha256; t=1765792800; cv=none; d=provider.example; s=arc; b=AbC\r\n"
        "ARC-Message-Signature: i=1; a=rsa-sha256; c=relaxed/relaxed; d=provider.example; s=arc;\r\n"
        "\th=from:to:subject; bh=xyz; b=DeF\r\n"
        "ARC-Authentication-Results: i=1; mx.provider.example;\r\n"
        "\tdkim=pass header.i=@example.com header.s=s1;\r\n"
        "\tspf=pass smtp.mailfrom=Ann.Lee@example.com;\r\n"
        "\tdmarc=pass header.from=example.com\r\n"
        "Authentication-Results: mx.provider.example;\r\n"
        "\tdkim=pass header.i=ann.lee@example.com; spf=pass (domain of\r\n"
        "\tann.lee@example.com designates 198.51.100.7 as permitted sender) smtp.mailfrom=ann.lee@example.com\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1;\r\n"
        "\ti=ann.lee@example.com; h=from:to:subject; bh=abc=; b=XyZ\r\n"
        "From: \"Lee, Ann\" <ann.lee@example.com>\r\n"
        "To: Front Desk <desk@corvane.example>\r\n"
        "Subject: =?UTF-8?Q?Offer_for_ann.lee@example.com?=\r\n"
        "Message-ID: <CAF1@mail.example.com>\r\n"
        "\r\n"
        "Write to ann.lee@example.com.\r\n";
    const std::string out = served(mail, true, 1 << 20);
    // The header block is everything before the first empty line. Lower-casing it before searching
    // means a surviving address fails the check in any letter case.
    const std::string head = out.substr(0, out.find("\r\n\r\n"));
    EXPECT_EQ(ascii_lower(head).find("ann.lee@example.com"), std::string::npos) << head;
    EXPECT_EQ(ascii_lower(head).find("bounce+ann=example.com@mailer"), std::string::npos) << head;
    const std::string expected_lines[] = {
        "Return-Path: <" + H + ">",
        "\t(envelope-from <" + H + ">)",
        "\t(version=TLS1_3); Tue, 15 Dec 2026 10:00:00 +0000 (envelope-from " + H + ")",
        "\tdkim=pass header.i=@example.com header.s=s1;",  // a domain alone is no address
        "\tspf=pass smtp.mailfrom=" + H + ";",
        "\tdkim=pass header.i=" + H + "; spf=pass (domain of",
        "\t" + H + " designates 198.51.100.7 as permitted sender) smtp.mailfrom=" + H,
        "\ti=" + H + "; h=from:to:subject; bh=abc=; b=XyZ",
        "From: \"Lee, Ann\" <" + H + ">",
        "To: Front Desk <desk@corvane.example>",
        "Subject: =?UTF-8?Q?Offer_for_" + H + "?=",
        "Message-ID: <CAF1@mail.example.com>",
        "Delivered-To: desk@corvane.example",
    };
    // Each line is searched with CR LF on both sides, so it must appear as a whole line. Prefixing
    // out with CR LF lets the first line match too.
    for (const auto& line : expected_lines) EXPECT_NE(("\r\n" + out).find("\r\n" + line + "\r\n"), std::string::npos) << line;
    EXPECT_TRUE(out.ends_with("\r\n\r\nWrite to ann.lee@example.com.\r\n.\r\n"));  // the body as it is
}

// A sender header of thousands of addresses, each one repeated in another
// header: every one of them is hidden, each where it stands.
TEST(HideSenderAddresses, ManyAddressesAreEachHiddenWhereverTheyStand) {
    // Followup is one header folded between its 5000 bare addresses, while X-Copies holds each
    // address as "x=address;". The user number keeps every address distinct.
    std::string followup = "Mail-Followup-To: ", other = "X-Copies:";
    std::string followup_out = followup, other_out = other;
    for (int i = 0; i < 5000; ++i) {
        const std::string a = "user" + std::to_string(i) + "@host" + std::to_string(i % 7) + ".test";
        // No separator goes before the first address.
        followup += (i ? ",\r\n " : "") + a;
        other += " x=" + a + ";";
        other_out += " x=" + H + ";";
    }
    // A folded list of bare addresses comes out as a single placeholder, as in the "folded, bare
    // addresses" case.
    followup_out += H;
    // In X-Copies each address is hidden in place, and its "x=" and ";" stay.
    EXPECT_EQ(served(followup + "\r\n" + other + "\r\n\r\n", true, 1 << 20),
              followup_out + "\r\n" + other_out + "\r\n\r\n.\r\n");
}

// The end of the header block found piece by piece is where it is in the whole text.
TEST(HeaderEnd, InPiecesAsInTheWholeText) {
    // The texts cover CR LF and LF empty lines, an empty line at the very start, a trailing CR
    // that could begin a CR LF, a CR not followed by LF, a folded line and the empty text.
    const std::string texts[] = {
        "A: b\r\n\r\nbody", "A: b\n\nbody", "\r\nbody", "\nbody", "A: b\r\n", "A: b\r\n\r", "A: b\r\n\rX\r\n\r\n",
        "A: b\r\n\r\r\n\n", "A: b\r\n c\r\n\r\n", "", "\r", "A\rB\r\n\r\n",
    };
    for (const std::string& text : texts) {
        // A 64-byte piece exceeds every text, so that case is a single feed.
        for (std::size_t piece : {1, 2, 3, 64}) {
            HeaderEndFinder finder;
            std::optional<std::uint64_t> end;
            // The loop stops at the first feed that reports an end. That offset counts from the
            // start of everything fed, so it must equal the offset find_header_end gives for the
            // whole text.
            for (std::size_t p = 0; !end && p < text.size(); p += piece)
                end = finder.feed(std::string_view(text).substr(p, piece));
            const auto whole = find_header_end(text);
            EXPECT_EQ(end, whole ? std::optional<std::uint64_t>(*whole) : std::nullopt)
                << '"' << text << "\" " << piece;
        }
    }
}

// With hiding off, a line that starts with a full stop gets a second one, and the terminator is
// appended. A line feed alone counts as a line end for stuffing: "a\n.b\n" gives
// "a\n..b\n\r\n.\r\n", where CR LF is added because the text lacks a final CR LF. Every piece size
// must give the same result.
TEST(RetrText, StuffsDotsAndEndsWithTheTerminator) {
    struct Case {
        const char* name;
        std::string text;
        std::string served;
    };
    const Case cases[] = {
        {"CR LF ended", "A: b\r\n\r\nhi\r\n", "A: b\r\n\r\nhi\r\n.\r\n"},
        {"lone full stop line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"dot at the very start", ".x\r\n", "..x\r\n.\r\n"},
        {"no final line end", "a\r\n.", "a\r\n..\r\n.\r\n"},
        {"bare line feeds", "a\n.b\n", "a\n..b\n\r\n.\r\n"},
        {"empty", "", ".\r\n"},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {1, 2, 3, 1 << 20}) EXPECT_EQ(served(c.text, false, piece), c.served) << c.name;
}

// Whatever the pieces, the text is served as it always was: with and
// without the CR LF line ends of hiding, full stops and CRs on every side of
// a piece's edge.
TEST(RetrText, PiecesDoNotChangeTheText) {
    // The fixed seed makes the 3000 random texts the same on every run.
    std::mt19937 rnd(7);
    const char alphabet[] = {'a', '.', '\r', '\n'};
    for (int round = 0; round < 3000; ++round) {
        // Each text is 0 to 23 bytes long.
        std::string text(rnd() % 24, 'a');
        // An alphabet of only a, full stop, CR and LF puts dots and line ends at every possible
        // piece boundary.
        for (char& c : text) c = alphabet[rnd() % 4];
        const bool hide = round % 2 == 1;
        // With hiding the header block ends at the first empty line; give it none to rewrite.
        const std::string mail = hide ? "\r\n" + text : text;
        // The fixture's reference gives the text for the whole mail at once. ASSERT_EQ stops at
        // the first piece size that differs.
        const std::string expected = testing::reference_retr_text(mail, hide);
        for (std::size_t piece : {1, 2, 3, 5, 64}) ASSERT_EQ(served(mail, hide, piece), expected) << '"' << mail << '"';
    }
}

TEST(RetrText, TheHeaderBlockEndsAtTheFirstEmptyLine) {
    // The end is the offset where the empty line starts, which is the header length including its
    // last line end: 6 here, 5 with bare LFs, 0 when the text begins with the empty line, and 6 +
    // 4 = 10 for a folded header.
    EXPECT_EQ(find_header_end("A: b\r\n\r\nc"), 6u);
    EXPECT_EQ(find_header_end("A: b\n\nc"), 5u);
    EXPECT_EQ(find_header_end("\r\nbody"), 0u);
    EXPECT_EQ(find_header_end("A: b\r\n x\r\n\r\n"), 10u);
    EXPECT_EQ(find_header_end("A: b\r\n\r"), std::nullopt);  // more has to come
    // CR followed by CR LF does not read as an empty line. Empty input has no end either.
    EXPECT_EQ(find_header_end("A: b\r\r\nc"), std::nullopt);
    EXPECT_EQ(find_header_end(""), std::nullopt);
}

TEST(MailFileReadError, NamesTheCause) {
    // The cause is kept word for word after the fixed prefix.
    EXPECT_EQ(map_mail_file_read_error(Error("No such file or directory (os error 2)")).message(),
              "Failed to read mail file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane
