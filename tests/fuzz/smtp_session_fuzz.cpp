// Fuzzes the SMTP relay's command session over an in-memory stream: the
// input is what the client sends, delivered in reads of a size the first
// byte picks. Mail that reaches the upstream is recorded, not sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../unit/net/memory_stream.hpp"
#include "fuzz_support.hpp"
#include "relay/smtp_session.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

using testing::MemoryStream;

void reset_employees() {
    static const std::string hash = fuzz::cheap_bcrypt("pw");
    static bool done = [] {
        fuzz::exec_or_abort("INSERT INTO employees (id, username, password_hash, is_active) VALUES (1, 'ann', '" + hash +
                            "', 1), (2, 'gone', '" + hash + "', 0);");
        return true;
    }();
    (void)done;
}

// Every reply line is a three-digit code, then a space or a dash.
void check_output(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find("\r\n", start);
        if (end == std::string::npos) std::abort();
        std::string_view line(out.data() + start, end - start);
        if (line.size() < 4 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
            (line[3] != ' ' && line[3] != '-'))
            std::abort();
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::process_database();
    reset_employees();
    std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    if (size > 0 && data[0] >= 128) chunk = 1 << 16;
    MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size), chunk);
    SmtpConfig smtp;
    smtp.host = "127.0.0.1";
    smtp.port = 1;
    smtp.username = "office@example.com";
    smtp.password = "pw";
    smtp.from_address = "no-reply@example.com";
    smtp.display_name = "Office";
    UpstreamTransport transport = [](const SmtpServer&, std::string_view, std::string_view to, std::string_view,
                                     std::string_view) -> SmtpOutcome {
        if (to.starts_with("x")) return std::unexpected(SmtpFailure{});
        return {};
    };
    // Unknown users are checked against a cheap hash too: the fuzzer counts inputs, not time.
    static const std::string dummy = fuzz::cheap_bcrypt("unknown");
    net::LoginGate login;
    login.dummy_hash = dummy;
    auto st = fuzz::run_coro(
        handle_smtp_session(stream, "127.0.0.1:40000", smtp, fuzz::process_database(), transport, std::move(login)));
    (void)st;
    check_output(stream.output);
    return 0;
}
