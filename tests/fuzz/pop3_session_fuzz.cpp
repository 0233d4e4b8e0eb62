// Fuzzes the POP3 session: the input is cut into command lines by the line
// reader under the server's rules, and each line is handled in one session with
// a real mailbox behind it. Every reply must be whole CR LF lines starting
// with "+OK" or "-ERR".
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "../unit/net/memory_stream.hpp"
#include "fuzz_support.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_server.hpp"
#include "pop3/pop3_text.hpp"

namespace {

using namespace corvane;

// Employee 1 ("ann", password "pw") with three mails, employee 2 inactive.
// Restored before every input, since DELE and QUIT change it.
void reset_mailbox() {
    static const std::string hash = fuzz::cheap_bcrypt("pw");
    static bool files_written = [] {
        std::ofstream("m1.eml", std::ios::binary) << "Subject: a\r\n\r\n1234\r\n";
        std::ofstream("m2.eml", std::ios::binary) << "From: Ann <ann@example.com>\r\n\r\n.\r\nend\r\n";
        std::ofstream("m3.eml", std::ios::binary) << "Reply-To: x@y\n\n..\n.\n";
        return true;
    }();
    (void)files_written;
    fuzz::exec_or_abort(
        "DELETE FROM inbox; DELETE FROM employees;"
        "INSERT INTO employees (id, username, password_hash, is_active) VALUES (1, 'ann', '" + hash + "', 1),"
        " (2, 'gone', '" + hash + "', 0);"
        "INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at, pop3_uid) VALUES"
        " ('<1@x>', 1, 'a@x', 'b@x', 's', 'm1.eml', '2026-01-01 00:00:00', 17),"
        " ('<2@x>', 1, 'a@x', 'b@x', 's', 'm2.eml', '2026-01-01 00:00:00', 42),"
        " ('<3@x>', 1, 'a@x', 'b@x', 's', 'missing.eml', '2026-01-01 00:00:00', 43),"
        " ('<4@x>', 2, 'a@x', 'b@x', 's', 'm3.eml', '2026-01-01 00:00:00', 50);");
}

void check_reply(const std::string& reply) {
    if (!(reply.starts_with("+OK") || reply.starts_with("-ERR"))) std::abort();
    if (!reply.ends_with("\r\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::process_database();
    reset_mailbox();
    Pop3Session session;
    session.db = fuzz::process_database();
    session.read_marks = Pop3ReadMarks(std::chrono::milliseconds(0));  // written as soon as noted
    // The input's first byte picks the address hiding, so both paths are run.
    session.system.hide_external_addresses = size > 0 && (data[0] & 1);
    testing::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size), std::max<std::size_t>(size, 1));
    net::LineReader lines(stream, kPop3LineRules);
    for (int n = 0; n < 256; ++n) {
        auto read = fuzz::run_coro(lines.read_line(kPop3MaxLine));
        if (!read || read->kind != net::LineReader::Kind::Line) break;
        const std::string& line = read->text;
        auto reply = fuzz::run_coro(handle_pop3_command(session, line));
        while (reply && session.retrieval) {  // a RETR's text, as the connection sends it
            auto more = fuzz::run_coro(next_retr_part(session, *reply));
            if (!more) reply = fail(more.error());
        }
        if (!reply) break;
        check_reply(*reply);
        if (is_pop3_quit(line)) break;
    }
    (void)fuzz::run_coro(end_pop3_session(session));
    return 0;
}
