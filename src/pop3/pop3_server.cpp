// POP3 server: command handling, listeners, accept loops and connections.
#include "pop3/pop3_server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include "common/files.hpp"
#include "common/gmime.hpp"
#include "common/hidden_address.hpp"
#include "common/password.hpp"
#include "core/components.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "net/accept_backoff.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"
#include "core/runtime.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- text helpers ---------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The next white-space separated word of `s` starting at `pos`; moves `pos` past it.
std::string_view next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// Text with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

// A signed 64-bit decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parse_message_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

// ---- mailbox queries --------------------------------------------------------

constexpr const char* kNoRowMessage = "no rows returned by a query that expected to return at least one row";

// The file's size as the file system reports it; 0 when it cannot be queried.
std::uint64_t file_size_or_zero(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

enum class Command { Unknown, User, Pass, Quit, Stat, List, Retr, Dele, Noop, Rset };

Command recognise(std::string_view word) {
    if (word.size() != 4) return Command::Unknown;
    static constexpr std::pair<std::string_view, Command> kNames[] = {
        {"user", Command::User}, {"pass", Command::Pass}, {"quit", Command::Quit},
        {"stat", Command::Stat}, {"list", Command::List}, {"retr", Command::Retr},
        {"dele", Command::Dele}, {"noop", Command::Noop}, {"rset", Command::Rset},
    };
    for (const auto& [name, cmd] : kNames)
        if (ascii_iequals(word, name)) return cmd;
    return Command::Unknown;
}

std::string reply(std::string_view text) {
    std::string out(text);
    out += "\r\n";
    return out;
}

// The mailbox as it stands at the successful PASS, numbered 1..n in pop3_uid order.
asio::awaitable<Status> take_mailbox_snapshot(Pop3Session& s) {
    const std::int64_t id = *s.user_id;
    auto rows = co_await db_call(s.db, [id](Db& db) -> Result<std::vector<Pop3Message>> {
        auto st = TRY(db.prepare("SELECT id, pop3_uid, file_path FROM inbox WHERE employee_id = ? AND is_deleted = 0 "
                                 "ORDER BY pop3_uid"));
        st.bind(1, id);
        std::vector<Pop3Message> out;
        while (TRY(st.step())) out.push_back(TRY(decode_pop3_message_row(st)));
        return out;
    });
    if (!rows) co_return fail(rows.error());
    s.messages = std::move(*rows);
    co_return Status{};
}

// Message number n of the snapshot; null outside 1..n.
const Pop3Message* message_at(const Pop3Session& s, std::int64_t n) {
    if (n < 1 || static_cast<std::uint64_t>(n) > s.messages.size()) return nullptr;
    return &s.messages[static_cast<std::size_t>(n - 1)];
}

asio::awaitable<Result<std::string>> do_user(Pop3Session& s, std::string name) {
    auto lookup = [name](Db& db) -> Result<std::optional<std::int64_t>> {
        auto st = TRY(db.prepare("SELECT id FROM employees WHERE username = ? AND is_active = 1"));
        st.bind(1, name);
        if (!TRY(st.step())) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(TRY(st.get_i64("id")));
    };
    auto found = co_await db_call(s.db, std::move(lookup));
    if (!found) co_return fail(found.error());
    if (!*found) co_return reply("-ERR Invalid user");
    s.user_id = **found;
    co_return reply(fmt::format("+OK User {} accepted", name));
}

asio::awaitable<Result<std::string>> do_pass(Pop3Session& s, std::string password) {
    // A client address that failed before waits its turn first, before the
    // lookup and before the bcrypt job takes a thread.
    net::LoginAttempt attempt(s.login);
    if (!co_await attempt.wait_turn()) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return reply("-ERR Log-in time out");
    }
    const std::int64_t id = *s.user_id;
    auto hash = co_await db_call(s.db, [id](Db& db) -> Result<std::optional<std::string>> {
        auto st = TRY(db.prepare("SELECT password_hash FROM employees WHERE id = ?"));
        st.bind(1, id);
        if (!TRY(st.step())) return fail(kNoRowMessage);
        return st.get_opt_text("password_hash");
    });
    if (!hash) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return fail(hash.error());
    }
    // bcrypt takes a quarter of a second: keep it off the runtime's workers.
    // Without a hash the check costs the same and fails.
    const bool ok = co_await run_blocking([&password, &hash, &s] {
        return check_login_password(password, *hash ? std::optional<std::string_view>(**hash) : std::nullopt,
                                    s.login.dummy_hash);
    });
    OPENSSL_cleanse(password.data(), password.size());
    attempt.finish(ok);
    if (!ok) {
        s.user_id.reset();
        co_return reply("-ERR Invalid password");
    }
    if (auto listed = co_await take_mailbox_snapshot(s); !listed) co_return fail(listed.error());
    s.state = Pop3State::Transaction;
    co_return reply("+OK Mailbox ready");
}

asio::awaitable<Result<std::string>> do_stat(Pop3Session& s) {
    auto total = co_await run_blocking([&s] {
        std::uint64_t sum = 0;
        for (const auto& m : s.messages) sum += file_size_or_zero(m.file_path);
        return sum;
    });
    co_return reply(fmt::format("+OK {} {}", s.messages.size(), total));
}

asio::awaitable<Result<std::string>> do_list_all(Pop3Session& s) {
    auto text = co_await run_blocking([&s] {
        std::string out = fmt::format("+OK {} messages\r\n", s.messages.size());
        for (std::size_t i = 0; i < s.messages.size(); ++i)
            out += fmt::format("{} {}\r\n", i + 1, file_size_or_zero(s.messages[i].file_path));
        out += ".\r\n";
        return out;
    });
    co_return text;
}

asio::awaitable<Result<std::string>> do_list_one(Pop3Session& s, std::int64_t n) {
    const Pop3Message* m = message_at(s, n);
    if (!m) co_return reply("-ERR No such message");
    auto size = co_await run_blocking([m] { return file_size_or_zero(m->file_path); });
    co_return reply(fmt::format("+OK {} {}", n, size));
}

// The RETR reply for a message file: with its bytes in the page cache it is
// read and formatted on the connection's own thread, otherwise on the
// blocking pool.
asio::awaitable<Result<std::string>> retr_text(const std::string& path, bool hide) {
    const auto served = [hide](std::string bytes) {
        if (hide) bytes = hide_sender_addresses(bytes);
        return format_retr_reply(bytes);
    };
    if (auto cached = read_file_if_cached(path)) co_return served(std::move(*cached));
    co_return co_await run_blocking([&path, &served]() -> Result<std::string> {
        auto bytes = read_file(path);
        if (!bytes) return fail(map_mail_file_read_error(bytes.error()));
        return served(std::move(*bytes));
    });
}

asio::awaitable<Result<std::string>> do_retr(Pop3Session& s, std::int64_t n) {
    const Pop3Message* m = message_at(s, n);
    if (!m) co_return reply("-ERR No such message");
    auto text = co_await retr_text(m->file_path, s.system.hide_external_addresses);

    // One job: the row as it is now (one reassigned or deleted meanwhile is
    // not served), marked read once it is served. A message read before
    // stays read: no write (and no sync to disk) for it.
    const std::int64_t id = *s.user_id, row_id = m->id;
    const bool served = text.has_value();
    auto current = co_await db_call(s.db, [id, row_id, served](Db& db) -> Result<bool> {
        bool read = false;
        {
            auto st = TRY(db.prepare("SELECT is_read FROM inbox WHERE id = ? AND employee_id = ? AND is_deleted = 0"));
            st.bind_all(row_id, id);
            if (!TRY(st.step())) return false;
            read = TRY(st.get_i64("is_read")) == 1;
        }  // the read ends before the write
        if (served && !read) TRY(db.execute("UPDATE inbox SET is_read = 1 WHERE id = ?", row_id));
        return true;
    });
    if (!current) co_return fail(current.error());
    if (!*current) co_return reply("-ERR No such message");
    co_return std::move(text);
}

asio::awaitable<Result<std::string>> do_quit_transaction(Pop3Session& s) {
    const std::int64_t id = *s.user_id;
    if (!s.deletions.empty()) {
        std::vector<std::int64_t> rows;
        for (std::int64_t n : s.deletions) rows.push_back(message_at(s, n)->id);
        auto apply = [id, rows = std::move(rows)](Db& db) -> Status {
            for (std::int64_t row : rows)
                TRY(db.execute("UPDATE inbox SET is_deleted = 1 WHERE id = ? AND employee_id = ?", row, id));
            return {};
        };
        auto applied = co_await db_call(s.db, std::move(apply));
        if (!applied) co_return fail(applied.error());
    }
    s.deletions.clear();
    s.state = Pop3State::Update;
    co_return reply("+OK Corvane POP3 signing off");
}

// The password is everything after the command word and one separator, so
// that passwords holding spaces work.
std::string password_argument(std::string_view line) {
    std::size_t pos = 0;
    next_word(line, pos);
    if (pos < line.size()) ++pos;  // the one separator
    std::string_view rest = line.substr(pos);
    if (trim(rest).empty()) return {};
    return std::string(rest);
}

}  // namespace

// ---- public helpers -------------------------------------------------------

Pop3LineBuffer::Next Pop3LineBuffer::next(std::string& line) {
    if (too_long_) return Next::TooLong;
    std::string_view rest = std::string_view(pending_).substr(start_);
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        // One byte more than the limit may be the CR of a line end still on its way.
        if (rest.size() > kMaxLine + 1) {
            too_long_ = true;
            return Next::TooLong;
        }
        pending_.erase(0, start_);
        start_ = 0;
        return Next::NeedMore;
    }
    std::size_t end = lf;
    if (end > 0 && rest[end - 1] == '\r') --end;
    if (end > kMaxLine) {
        too_long_ = true;
        return Next::TooLong;
    }
    line = utf8_lossy(rest.substr(0, end));
    start_ += lf + 1;
    return Next::Line;
}

bool is_pop3_quit(std::string_view line) {
    std::size_t pos = 0;
    return ascii_iequals(next_word(line, pos), "quit");
}

Error map_mail_file_read_error(const Error& e) { return Error(fmt::format("Failed to read mail file: {}", e)); }

namespace {

// From:, Reply-To:, Sender: and Return-Path: at the very start of a header line.
bool is_sender_header(std::string_view line) {
    return istarts_with(line, "from:") || istarts_with(line, "reply-to:") || istarts_with(line, "sender:") ||
           istarts_with(line, "return-path:");
}

bool is_continuation(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// An '@' with something other than white space on both sides, in the text
// as written or in its decoded encoded words.
bool holds_address(std::string_view text) {
    const auto found = [](std::string_view t) {
        for (std::size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1))
            if (at > 0 && at + 1 < t.size() && !is_space(t[at - 1]) && !is_space(t[at + 1])) return true;
        return false;
    };
    if (found(text)) return true;
    if (text.find("=?") == std::string_view::npos) return false;
    ensure_gmime();
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, std::string(text).c_str()));
    return decoded && found(decoded.get());
}

std::string_view leading_space(std::string_view t) {
    std::size_t n = 0;
    while (n < t.size() && is_space(t[n])) ++n;
    return t.substr(0, n);
}

std::string_view trailing_space(std::string_view t) {
    std::size_t n = t.size();
    while (n > 0 && is_space(t[n - 1])) --n;
    return t.substr(n);
}

// One mailbox (or group name) of an address header, between separators.
struct AddressPart {
    std::string_view text;
    std::size_t open = std::string_view::npos;   // the angle address's '<' in `text`
    std::size_t close = std::string_view::npos;  // and its '>'
};

// Cuts a header value at the commas, colons and semicolons that stand
// outside quoted strings, comments and angle brackets; `separators` gets the
// separator after each part (none after the last).
std::vector<AddressPart> address_parts(std::string_view value, std::string& separators) {
    std::vector<AddressPart> parts;
    AddressPart part;
    std::size_t start = 0;
    bool quoted = false, angle = false;
    int comment = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if ((quoted || comment > 0) && c == '\\') {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (angle) {
            if (c == '>') {
                angle = false;
                part.close = i - start;
            }
        } else if (c == '<' && part.open == std::string_view::npos) {
            angle = true;
            part.open = i - start;
        } else if (c == ',' || c == ';' || c == ':') {
            part.text = value.substr(start, i - start);
            if (part.close == std::string_view::npos) part.open = std::string_view::npos;
            parts.push_back(part);
            separators += c;
            part = AddressPart{};
            start = i + 1;
        }
    }
    part.text = value.substr(start);
    if (part.close == std::string_view::npos) part.open = std::string_view::npos;
    parts.push_back(part);
    return parts;
}

// The value of a From, Reply-To, Sender or Return-Path field (folds as
// CR LF) with every address replaced by the placeholder. Without any angle
// address the whole value becomes one space and the placeholder; otherwise
// each angle address is replaced, display names and comments stay unless
// they hold an address, and every bare address is replaced as well.
std::string hide_field_value(std::string_view value) {
    std::string separators;
    auto parts = address_parts(value, separators);
    if (std::none_of(parts.begin(), parts.end(), [](const AddressPart& p) { return p.open != std::string_view::npos; }))
        return " " + std::string(HIDDEN_ADDRESS_PLACEHOLDER);
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view t = parts[k].text;
        if (parts[k].open != std::string_view::npos) {
            std::string_view name = t.substr(0, parts[k].open), rest = t.substr(parts[k].close + 1);
            out += holds_address(name) ? leading_space(name) : name;
            out += '<';
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += '>';
            out += holds_address(rest) ? trailing_space(rest) : rest;
        } else if (trim(t).empty() || (k < separators.size() && separators[k] == ':' && !holds_address(t))) {
            out += t;  // nothing, or the name of a group
        } else {
            out += leading_space(t);
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += trailing_space(t);
        }
        if (k < separators.size()) out += separators[k];
    }
    return out;
}

}  // namespace

std::string hide_sender_addresses(std::string_view text) {
    // The text as lines without their line ends; `ended` tells whether a line
    // feed followed.
    struct Line {
        std::string_view text;
        bool ended;
    };
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            lines.push_back({text.substr(pos), false});
            break;
        }
        std::string_view l = text.substr(pos, lf - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back({l, true});
        pos = lf + 1;
    }

    std::string out;
    out.reserve(text.size() + 64);
    const auto emit = [&out](std::string_view l, bool ended) {
        out += l;
        if (ended) out += "\r\n";
    };
    bool in_headers = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.empty()) in_headers = false;
        if (!in_headers || !is_sender_header(lines[i].text)) {
            emit(lines[i].text, lines[i].ended);
            continue;
        }
        // The header field: its first line and the continuation lines of a folded header.
        std::size_t last = i;
        while (last + 1 < lines.size() && is_continuation(lines[last + 1].text)) ++last;

        // The whole field with its folds, rewritten as one text.
        std::string field(lines[i].text);
        for (std::size_t k = i + 1; k <= last; ++k) field.append("\r\n").append(lines[k].text);
        std::size_t colon = field.find(':') + 1;
        std::string rewritten = field.substr(0, colon) + hide_field_value(std::string_view(field).substr(colon));
        emit(rewritten, lines[last].ended);
        i = last;
    }
    return out;
}

std::string format_retr_reply(std::string_view text) {
    std::string out = fmt::format("+OK {} octets\r\n", text.size());
    out.reserve(out.size() + text.size() + text.size() / 64 + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') out += '.';
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    // A text that already ends its last line with CR LF needs only the full
    // stop; otherwise the last line is ended first.
    if (!text.empty() && !text.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

Result<Pop3Message> decode_pop3_message_row(const Statement& row) {
    Pop3Message m;
    m.id = TRY(row.get_i64("id"));
    m.pop3_uid = TRY(row.get_i64("pop3_uid"));
    m.file_path = TRY(row.get_text("file_path"));
    return m;
}

asio::awaitable<Result<std::string>> handle_pop3_command(Pop3Session& s, std::string line) {
    std::string_view text = trim(line);
    std::size_t pos = 0;
    std::string_view word = next_word(text, pos);
    if (word.empty()) co_return reply("-ERR Invalid command");
    if (s.state == Pop3State::Update) co_return reply("-ERR Invalid state");
    std::string arg(next_word(text, pos));
    const Command cmd = recognise(word);

    if (s.state == Pop3State::Authorization) {
        switch (cmd) {
            case Command::User:
                if (arg.empty()) co_return reply("-ERR USER requires username");
                co_return co_await do_user(s, std::move(arg));
            case Command::Pass: {
                if (!s.user_id) co_return reply("-ERR USER required first");
                std::string password = password_argument(line);
                if (password.empty()) co_return reply("-ERR PASS requires password");
                co_return co_await do_pass(s, std::move(password));
            }
            case Command::Quit:
                co_return reply("+OK Goodbye");
            default:
                co_return reply("-ERR Invalid command in this state");
        }
    }

    std::optional<std::int64_t> number;
    if (!arg.empty() && (cmd == Command::List || cmd == Command::Retr || cmd == Command::Dele)) {
        number = parse_message_number(arg);
        if (!number) co_return fail("Invalid message number");
    }
    switch (cmd) {
        case Command::Stat:
            co_return co_await do_stat(s);
        case Command::List:
            if (number) co_return co_await do_list_one(s, *number);
            co_return co_await do_list_all(s);
        case Command::Retr:
            if (!number) co_return reply("-ERR RETR requires message number");
            co_return co_await do_retr(s, *number);
        case Command::Dele:
            if (!number) co_return reply("-ERR DELE requires message number");
            if (!message_at(s, *number)) co_return reply("-ERR No such message");
            s.deletions.push_back(*number);
            co_return reply(fmt::format("+OK Message {} deleted", *number));
        case Command::Noop:
            co_return reply("+OK");
        case Command::Rset:
            s.deletions.clear();
            co_return reply("+OK Reset successful");
        case Command::Quit:
            co_return co_await do_quit_transaction(s);
        default:
            co_return reply("-ERR Unknown command");
    }
}

// ---- connections ----------------------------------------------------------

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

using net::is_exhaustion;
using net::net_error;

// Replies go out at once: a reply's last segment must not wait for the
// client's delayed acknowledgement of the one before.
void prepare_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Closes a connection whose peer has neither completed a command line nor
// taken our data for longer than the idle limit. Bytes of an unfinished line
// do not count, so a client that dribbles one byte at a time into an endless
// line is closed like a silent one; the time the server itself spends on a
// command (bcrypt, the database) does not count either. Shared by the
// connection and its watchdog; both run on the connection's strand.
struct IdleWatch {
    IdleWatch(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : timer(ex), limit(limit) {}
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    tcp::socket* socket = nullptr;
    bool busy = false;  // the server is working on a command
    bool done = false;
    bool fired = false;
    // Until the client has logged in: the time by which it must have. When it
    // passes, a pending read or handshake is cancelled (waiting_for_peer);
    // otherwise the connection sees it once its command or write is done.
    std::optional<Clock::time_point> login_deadline;
    bool login_handled = false;
    bool waiting_for_peer = false;
};

asio::awaitable<void> watch_idle(std::shared_ptr<IdleWatch> w) {
    while (!w->done) {
        const bool watch_login = w->login_deadline && !w->login_handled;
        w->timer.expires_at(watch_login ? std::min(w->deadline, *w->login_deadline) : w->deadline);
        boost::system::error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (w->done) break;
        if (watch_login && w->login_deadline && Clock::now() >= *w->login_deadline) {
            w->login_handled = true;
            if (w->waiting_for_peer) w->socket->cancel(ec);
            continue;
        }
        if (Clock::now() < w->deadline) continue;  // touched meanwhile
        if (w->busy) {
            // The reply that ends the work starts a new period anyway.
            w->deadline = Clock::now() + w->limit;
            continue;
        }
        w->fired = true;
        w->socket->close(ec);
        break;
    }
}

// Starts the watchdog; ends it when the connection ends.
class IdleGuard {
public:
    IdleGuard(tcp::socket& socket, std::chrono::milliseconds limit)
        : watch_(std::make_shared<IdleWatch>(socket.get_executor(), limit)) {
        watch_->socket = &socket;
        touch();
        asio::co_spawn(socket.get_executor(), watch_idle(watch_), asio::detached);
    }
    ~IdleGuard() {
        watch_->done = true;
        watch_->timer.cancel();
    }
    IdleGuard(const IdleGuard&) = delete;
    IdleGuard& operator=(const IdleGuard&) = delete;

    // A complete line came in, or the peer took our data: a new period.
    void touch() { watch_->deadline = Clock::now() + watch_->limit; }
    // A period of its own length (refusals, the TLS farewell).
    void touch(std::chrono::milliseconds limit) { watch_->deadline = Clock::now() + limit; }
    void set_busy(bool busy) { watch_->busy = busy; }
    bool fired() const { return watch_->fired; }

    // A read or the TLS handshake is pending.
    void set_waiting_for_peer(bool waiting) { watch_->waiting_for_peer = waiting; }
    void set_login_deadline(Clock::time_point at) {
        watch_->login_deadline = at;
        watch_->timer.cancel();  // the watch looks at the new deadline
    }
    void logged_in() { watch_->login_deadline.reset(); }
    bool login_due() const { return watch_->login_deadline && Clock::now() >= *watch_->login_deadline; }

private:
    std::shared_ptr<IdleWatch> watch_;
};

// Counts the connections being served; the count drops when it goes away.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
    ~ConnectionSlot() {
        if (count_) count_->fetch_sub(1);
    }
    ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::move(o.count_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;

private:
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

// What a plain socket takes at once: written straight from this thread, with
// no trip through the reactor and back to the strand. A TLS stream takes
// nothing here.
template <class Stream>
std::size_t write_at_once(Stream&, std::string_view, boost::system::error_code&) {
    return 0;
}

std::size_t write_at_once(tcp::socket& socket, std::string_view bytes, boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::size_t done = 0;
    while (!ec && done < bytes.size()) done += socket.write_some(asio::buffer(bytes.substr(done)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    return done;
}

// `activity`: the reply counts as activity of the connection (see converse).
template <class Stream>
asio::awaitable<Status> send(Stream& stream, IdleGuard& idle, std::string_view bytes, bool activity = true) {
    if (activity) idle.touch();
    boost::system::error_code ec;
    bytes.remove_prefix(write_at_once(stream, bytes, ec));
    if (!ec && !bytes.empty()) {
        auto [async_ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = async_ec;
    }
    if (ec) co_return fail(net_error(ec));
    if (activity) idle.touch();
    co_return Status{};
}

// The connection did not log in in time.
template <class Stream>
asio::awaitable<Status> log_in_time_out(Stream& stream, IdleGuard& idle, const std::string& peer) {
    LOG_INFO(fmt::format("POP3 connection from {} closed: no log-in in time", peer));
    (void)co_await send(stream, idle, "-ERR Log-in time out\r\n");
    co_return Status{};
}

bool is_peer_close(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The conversation after the greeting's stream is ready: success when it
// ended by QUIT, by the peer or by a limit; an error otherwise.
template <class Stream>
asio::awaitable<Status> converse(Stream& stream, IdleGuard& idle, Pop3Session& session, const std::string& peer) {
    if (auto st = co_await send(stream, idle, "+OK Corvane POP3 Ready\r\n"); !st) co_return st;
    Pop3LineBuffer lines;
    std::array<char, 4096> chunk{};
    std::string line;
    while (true) {
        Pop3LineBuffer::Next next;
        while ((next = lines.next(line)) == Pop3LineBuffer::Next::Line) {
            // Before log-in only an accepted command counts as activity: a
            // client cannot hold its slot with refused ones.
            const bool before_login = session.state == Pop3State::Authorization;
            if (!before_login) idle.touch();
            idle.set_busy(true);
            auto answer = co_await handle_pop3_command(session, line);
            idle.set_busy(false);
            if (!answer) co_return fail(answer.error());
            if (session.state == Pop3State::Authorization && idle.login_due())
                co_return co_await log_in_time_out(stream, idle, peer);
            if (session.state != Pop3State::Authorization) idle.logged_in();
            const bool activity = !before_login || answer->starts_with("+OK");
            if (auto st = co_await send(stream, idle, *answer, activity); !st) co_return st;
            if (is_pop3_quit(line)) co_return Status{};
        }
        if (next == Pop3LineBuffer::Next::TooLong) {
            co_return co_await send(stream, idle, "-ERR Line too long\r\n");
        }
        if (session.state == Pop3State::Authorization && idle.login_due())
            co_return co_await log_in_time_out(stream, idle, peer);
        // No touch here: the bytes of an unfinished line do not keep the connection.
        idle.set_waiting_for_peer(true);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        idle.set_waiting_for_peer(false);
        if (n > 0) lines.append(std::string_view(chunk.data(), n));
        if (ec) {
            if (is_peer_close(ec)) co_return Status{};
            if (idle.fired()) {
                LOG_INFO(fmt::format("POP3 connection from {} closed after being idle", peer));
                co_return Status{};
            }
            if (session.state == Pop3State::Authorization && idle.login_due())
                co_return co_await log_in_time_out(stream, idle, peer);
            co_return fail(net_error(ec));
        }
    }
}

void close_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

struct ServerShared {
    DbPool db;
    SystemConfig system;
    Pop3Limits limits;
    std::shared_ptr<std::atomic<std::uint32_t>> connections = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<net::LoginPenalty> penalty;
};

// Takes a slot, or nothing when the server is full.
std::optional<ConnectionSlot> take_slot(const ServerShared& shared) {
    std::uint32_t now = shared.connections->fetch_add(1) + 1;
    ConnectionSlot slot(shared.connections);
    if (now > shared.limits.max_connections) return std::nullopt;
    return slot;
}

constexpr std::string_view kTooMany = "-ERR Too many connections\r\n";
constexpr auto kRefusalTime = std::chrono::seconds(10);
constexpr auto kTlsCloseTime = std::chrono::seconds(5);

// The log-in deadline of a connection served, counted from its accept (now).
net::LoginGate login_gate(const std::string& peer, std::shared_ptr<net::LoginPenalty> penalty, IdleGuard& idle,
                          const Pop3Limits& limits) {
    const auto deadline = Clock::now() + limits.login_timeout;
    idle.set_login_deadline(deadline);
    return net::LoginGate{std::move(penalty), net::client_address(peer), deadline};
}

asio::awaitable<void> serve_pop3_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                            std::optional<ConnectionSlot> slot, Pop3Limits limits,
                                            std::shared_ptr<net::LoginPenalty> penalty) {
    IdleGuard idle(socket, slot ? limits.idle_timeout : kRefusalTime);
    if (!slot) {
        (void)co_await send(socket, idle, kTooMany);
        close_socket(socket);
        co_return;
    }
    net::LoginGate login = login_gate(peer, std::move(penalty), idle, limits);
    Pop3Session session{.user_id = {}, .deletions = {}, .system = std::move(system), .db = std::move(db),
                        .login = std::move(login)};
    Status st = co_await converse(socket, idle, session, peer);
    if (!st) LOG_ERROR(fmt::format("POP3 session error from {}: {}", peer, st.error()));
    close_socket(socket);
}

asio::awaitable<void> serve_pop3_tls_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::optional<ConnectionSlot> slot, Pop3Limits limits,
                                                std::shared_ptr<net::LoginPenalty> penalty) {
    TlsStream stream(std::move(socket), *tls);
    IdleGuard idle(stream.next_layer(), slot ? limits.idle_timeout : kRefusalTime);
    // The log-in deadline runs from the accept: the handshake is part of it.
    std::optional<net::LoginGate> login;
    if (slot) login = login_gate(peer, std::move(penalty), idle, limits);
    idle.set_waiting_for_peer(true);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    idle.set_waiting_for_peer(false);
    if (hs) {
        LOG_ERROR(fmt::format("TLS handshake failed from {}: {}", peer, net_error(hs)));
        close_socket(stream.next_layer());
        co_return;
    }
    if (!slot) {
        (void)co_await send(stream, idle, kTooMany);
    } else {
        Pop3Session session{.user_id = {}, .deletions = {}, .system = std::move(system), .db = std::move(db),
                            .login = std::move(*login)};
        Status st = co_await converse(stream, idle, session, peer);
        if (!st) LOG_ERROR(fmt::format("POP3 SSL session error from {}: {}", peer, st.error()));
    }
    if (stream.next_layer().is_open()) {
        // Say goodbye at the TLS layer, but never wait long for the peer's answer.
        idle.touch(kTlsCloseTime);
        auto [sd] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)sd;
    }
    close_socket(stream.next_layer());
}

// ---- listeners --------------------------------------------------------------

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(net_error(ec));
    return acceptor;
}

// Each connection runs on a strand of its own, shared with its idle watchdog.
asio::any_io_executor connection_strand(tcp::acceptor& listener) { return asio::make_strand(listener.get_executor()); }

// Logs at most once a minute; see AcceptBackoff.
asio::awaitable<void> pause_accepting(tcp::acceptor& listener, const boost::system::error_code& ec,
                                      std::string_view what, net::AcceptBackoff& backoff) {
    if (backoff.should_log()) LOG_ERROR(fmt::format("{}: {}", what, net_error(ec)));
    co_await net::AcceptBackoff::pause(listener.get_executor());
}

// Ends with success after an accept error, which it logs.
asio::awaitable<Status> accept_pop3_connections(tcp::acceptor listener, std::shared_ptr<ServerShared> shared) {
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] =
            co_await listener.async_accept(connection_strand(listener), asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "POP3 listener accept error", backoff);
            continue;
        }
        if (ec) {
            LOG_ERROR(fmt::format("POP3 listener accept error: {}", net_error(ec)));
            co_return Status{};
        }
        prepare_socket(socket);
        std::string peer = peer_text(socket);
        auto slot = take_slot(*shared);
        auto ex = socket.get_executor();
        asio::co_spawn(ex,
                       serve_pop3_connection(std::move(socket), std::move(peer), shared->db, shared->system,
                                             std::move(slot), shared->limits, shared->penalty),
                       asio::detached);
    }
}

// Ends with the accept error.
asio::awaitable<Status> accept_pop3_tls_connections(tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                                                    std::shared_ptr<ServerShared> shared) {
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] =
            co_await listener.async_accept(connection_strand(listener), asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "POP3 SSL listener accept error", backoff);
            continue;
        }
        if (ec) co_return fail(net_error(ec));
        prepare_socket(socket);
        std::string peer = peer_text(socket);
        auto slot = take_slot(*shared);
        auto ex = socket.get_executor();
        asio::co_spawn(ex,
                       serve_pop3_tls_connection(std::move(socket), std::move(peer), shared->db, shared->system, tls,
                                                 std::move(slot), shared->limits, shared->penalty),
                       asio::detached);
    }
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

enum class Loop { Plain, Tls };

// How one accept loop's task ended.
struct LoopEnd {
    Loop loop = Loop::Plain;
    std::exception_ptr abnormal;  // the task itself failed (cancelled)
    Status result;
};

using LoopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEnd)>;

}  // namespace

asio::awaitable<Status> run_pop3_server_with(Pop3Config pop3, SystemConfig system, DbPool db, Pop3Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    // Every connection holds a descriptor: take all the room the system grants.
    platform::raise_open_file_limit();

    auto plain = bind_listener(ex, pop3.port);
    if (!plain) co_return fail(plain.error());
    LOG_INFO(fmt::format("POP3 server listening on 0.0.0.0:{}", pop3.port));

    const bool with_tls = system.enable_ssl && pop3.enable_tls;
    auto shared = std::make_shared<ServerShared>(ServerShared{.db = std::move(db), .system = std::move(system), .limits = limits,
                                                              .penalty = std::make_shared<net::LoginPenalty>(limits.penalty)});
    auto ends = std::make_shared<LoopChannel>(ex, 2);
    const auto report = [ends](Loop loop) {
        return [ends, loop](std::exception_ptr e, Status result) {
            ends->try_send(boost::system::error_code{}, LoopEnd{loop, e, std::move(result)});
        };
    };

    if (with_tls) {
        auto tls_listener = bind_listener(ex, pop3.tls_port);
        if (!tls_listener) co_return fail(tls_listener.error());
        auto tls = load_server_tls(pop3.ssl_cert_path, pop3.ssl_key_path);
        if (!tls) co_return fail(tls.error());
        LOG_INFO(fmt::format("POP3 SSL server listening on 0.0.0.0:{}", pop3.tls_port));
        asio::co_spawn(ex, accept_pop3_tls_connections(std::move(*tls_listener), std::move(*tls), shared),
                       report(Loop::Tls));
    }
    asio::co_spawn(ex, accept_pop3_connections(std::move(*plain), shared), report(Loop::Plain));

    auto [ec, end] = co_await ends->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(net_error(ec));
    if (end.loop == Loop::Plain) {
        if (end.abnormal)
            co_return failf("{}: {}", with_tls ? "Main POP3 listener error" : "POP3 listener error",
                            exception_text(end.abnormal));
        co_return end.result;
    }
    if (end.abnormal) co_return failf("SSL POP3 listener error: {}", exception_text(end.abnormal));
    if (!end.result) co_return failf("SSL POP3 listener error: {}", end.result.error());
    co_return Status{};
}

asio::awaitable<Status> run_pop3_server(Pop3Config pop3, SystemConfig system, DbPool db) {
    Pop3Limits limits;
    limits.max_connections = pop3.max_connections;
    co_return co_await run_pop3_server_with(std::move(pop3), std::move(system), std::move(db), limits);
}

}  // namespace corvane
