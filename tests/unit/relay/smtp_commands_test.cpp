/*
 * Checks the relay's SMTP command recogniser and recipient-address extractor against tables of
 * input lines. The cases show that most commands are matched by a case-insensitive prefix, so
 * "heloworld" is Hello and "auth loginx" is AuthLogin. DATA must stand alone, MAIL FROM needs its
 * colon, and a leading space or a non-ASCII letter gives Unknown.
 */
#include <gtest/gtest.h>

#include <utility>

#include "relay/smtp_commands.hpp"

namespace corvane {
namespace {

TEST(SmtpCommands, RecognitionAndRecipientAddress) {
    struct Case {
        const char* line;
        SmtpCommand command;
    };
    const Case cases[] = {
        {"EHLO", SmtpCommand::Hello},          {"heloworld", SmtpCommand::Hello},
        {"AUTH LOGIN", SmtpCommand::AuthLogin}, {"auth loginx", SmtpCommand::AuthLogin},
        {"AUTH LOGI", SmtpCommand::Unknown},    {"MAIL FROM:", SmtpCommand::MailFrom},
        {"mail from:<a@b>", SmtpCommand::MailFrom}, {"MAIL FROM <a@b>", SmtpCommand::Unknown},
        {"RCPT TO:", SmtpCommand::RcptTo},      {"rcpt to: <a>", SmtpCommand::RcptTo},
        {"DATA", SmtpCommand::Data},            {"data", SmtpCommand::Data},
        {"DATA ", SmtpCommand::Unknown},        {"RSET", SmtpCommand::Rset},
        {"NOOP", SmtpCommand::Noop},            {"QUIT", SmtpCommand::Quit},
        {" QUIT", SmtpCommand::Unknown},        {"", SmtpCommand::Unknown},
        {"STARTTLS", SmtpCommand::Unknown},     {"ÉHLO", SmtpCommand::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(recognise_smtp_command(c.line), c.command) << c.line;

    const std::pair<const char*, const char*> addresses[] = {
        {"rcpt to:<Bob.Smith@Example.COM>", "Bob.Smith@Example.COM"},
        {"RCPT TO:   <<a@b>>  ", "a@b"},
        {"RCPT TO:", ""},
        {"RCPT TO:plain@x", "plain@x"},
        {"RCPT TO:<a b@x>", "a b@x"},
    };
    // Leading spaces and nested angle brackets are stripped and trailing spaces dropped. Inner
    // spaces and letter case stay, and an empty argument yields an empty address.
    for (auto [line, expected] : addresses) EXPECT_EQ(rcpt_address(line), expected) << line;
}

}  // namespace
}  // namespace corvane
