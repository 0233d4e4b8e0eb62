// Command recognition and the RCPT TO address of the relay's SMTP wire.
#include "relay/smtp_commands.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvane {
namespace {

// How a line names a command: by its first bytes, or as the whole line.
struct Verb {
    std::string_view text;
    bool whole_line;
    SmtpCommand command;
};

constexpr Verb kVerbs[] = {
    {"EHLO", false, SmtpCommand::Hello},     {"HELO", false, SmtpCommand::Hello},
    {"AUTH LOGIN", false, SmtpCommand::AuthLogin}, {"MAIL FROM:", false, SmtpCommand::MailFrom},
    {"RCPT TO:", false, SmtpCommand::RcptTo}, {"DATA", true, SmtpCommand::Data},
    {"RSET", true, SmtpCommand::Rset},       {"NOOP", true, SmtpCommand::Noop},
    {"QUIT", true, SmtpCommand::Quit},
};

constexpr std::size_t kRcptPrefixLength = std::string_view("RCPT TO:").size();

}  // namespace

SmtpCommand recognise_smtp_command(std::string_view line) {
    for (const Verb& verb : kVerbs)
        if (verb.whole_line ? ascii_iequals(line, verb.text) : ascii_istarts_with(line, verb.text)) return verb.command;
    return SmtpCommand::Unknown;
}

std::string rcpt_address(std::string_view line) {
    std::string_view address = trim_ascii_space(line.substr(std::min(kRcptPrefixLength, line.size())));
    while (!address.empty() && (address.front() == '<' || address.front() == '>')) address.remove_prefix(1);
    while (!address.empty() && (address.back() == '<' || address.back() == '>')) address.remove_suffix(1);
    return std::string(address);
}

}  // namespace corvane
