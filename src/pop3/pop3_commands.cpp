// The POP3 command table: each command line of a connection answered
// against its mailbox.
#include "pop3/pop3_commands.hpp"

#include <sys/stat.h>

#include <iterator>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/password.hpp"
#include "common/text.hpp"
#include "core/db_async.hpp"
#include "core/runtime.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

constexpr const char* kNoRowMessage = "no rows returned by a query that expected to return at least one row";

// The file's size as the file system reports it; 0 when it cannot be queried.
std::uint64_t file_size_or_zero(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

enum class Command { Unknown, User, Pass, Quit, Stat, List, Retr, Dele, Noop, Rset, Uidl };

Command recognise(std::string_view word) {
    if (word.size() != 4) return Command::Unknown;
    static constexpr std::pair<std::string_view, Command> kNames[] = {
        {"user", Command::User}, {"pass", Command::Pass}, {"quit", Command::Quit},
        {"stat", Command::Stat}, {"list", Command::List}, {"retr", Command::Retr},
        {"dele", Command::Dele}, {"noop", Command::Noop}, {"rset", Command::Rset},
        {"uidl", Command::Uidl},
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

// A log-in step whose database stayed busy: the client may try again.
constexpr std::string_view kTemporaryFailure = "-ERR Temporary failure, try again later";
// A RETR whose row check found the database held by another process past the
// busy time-out: a temporary state (RFC 3206), the connection stays.
constexpr std::string_view kRetrBusy = "-ERR [SYS/TEMP] Mailbox busy, try again later";
// A QUIT whose deletions and read marks found the database held: nothing of
// them was applied, and the connection closes (RFC 1939).
constexpr std::string_view kQuitBusy = "-ERR [SYS/TEMP] Mailbox busy, no message was deleted";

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

// USER and PASS wait alike for their log-in turn: nullopt when it came,
// else the reply that ends the command.
std::optional<std::string> refusal(net::LoginAttempt::Wait wait) {
    switch (wait) {
        case net::LoginAttempt::Wait::Go:
            return std::nullopt;
        case net::LoginAttempt::Wait::TooLate:
            return reply("-ERR Log-in time out");
        case net::LoginAttempt::Wait::Evicted:
            return reply("-ERR Too many connections");
    }
    return std::nullopt;
}

asio::awaitable<Result<std::string>> do_user(Pop3Session& s, std::string name) {
    // An unknown name is a failed check of the client address: the look-up
    // takes its turn like PASS.
    net::LoginAttempt attempt(s.login, name);
    if (auto refused = refusal(co_await attempt.wait_turn())) co_return std::move(*refused);
    auto lookup = [name](Db& db) -> Result<std::optional<std::int64_t>> {
        auto st = TRY(db.prepare("SELECT id FROM employees WHERE username = ? AND is_active = 1"));
        st.bind(1, name);
        if (!TRY(st.step())) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(TRY(st.get_i64("id")));
    };
    auto found = co_await db_call(s.db, std::move(lookup));
    if (!found && is_database_busy(found.error())) co_return reply(kTemporaryFailure);
    if (!found) co_return fail(found.error());
    if (!*found) {
        attempt.finish(false);
        co_return reply("-ERR Invalid user");
    }
    s.user_id = **found;
    s.user_name = name;
    co_return reply(fmt::format("+OK User {} accepted", name));
}

asio::awaitable<Result<std::string>> do_pass(Pop3Session& s, std::string password) {
    struct Cleanse {
        std::string& text;
        ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
    } cleanse{password};
    // A client address that failed before waits its turn first, before the
    // lookup and before the bcrypt job takes a thread.
    net::LoginAttempt attempt(s.login, s.user_name);
    if (auto refused = refusal(co_await attempt.wait_turn())) co_return std::move(*refused);
    const std::int64_t id = *s.user_id;
    auto hash = co_await db_call(s.db, [id](Db& db) -> Result<std::optional<std::string>> {
        auto st = TRY(db.prepare("SELECT password_hash FROM employees WHERE id = ?"));
        st.bind(1, id);
        if (!TRY(st.step())) return fail(kNoRowMessage);
        return st.get_opt_text("password_hash");
    });
    // A busy database is no failed log-in: the turn goes back uncounted and
    // the accepted USER stays, so PASS may be sent again.
    if (!hash && is_database_busy(hash.error())) co_return reply(kTemporaryFailure);
    if (!hash) co_return fail(hash.error());
    // bcrypt takes a quarter of a second: it runs on the check threads.
    const bool ok = co_await attempt.check(password, *hash ? std::optional<std::string_view>(**hash) : std::nullopt);
    if (!ok) {
        attempt.finish(false);
        s.user_id.reset();
        co_return reply("-ERR Invalid password");
    }
    if (auto listed = co_await take_mailbox_snapshot(s); !listed) {
        if (is_database_busy(listed.error())) co_return reply(kTemporaryFailure);
        co_return fail(listed.error());
    }
    // A name holds at most so many logged-in connections.
    if (!attempt.finish_logged_in()) {
        s.messages.clear();
        s.user_id.reset();
        co_return reply("-ERR [IN-USE] Too many connections for this user");
    }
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

// A snapshot row as it is now: gone when it no longer belongs to the
// employee or is deleted.
enum class RowNow { Gone, Read, Unread };

Result<RowNow> row_now(Db& db, std::int64_t row_id, std::int64_t employee_id) {
    auto st = TRY(db.prepare("SELECT is_read FROM inbox WHERE id = ? AND employee_id = ? AND is_deleted = 0"));
    st.bind_all(row_id, employee_id);
    if (!TRY(st.step())) return RowNow::Gone;
    return TRY(st.get_i64("is_read")) == 1 ? RowNow::Read : RowNow::Unread;
}

// The unique-ids of the messages: their pop3_uid, which stays the mail's for
// its life (a reassignment changes only its owner) and is unique in inbox.
std::string uidl_all(const Pop3Session& s) {
    std::string out = fmt::format("+OK {} messages\r\n", s.messages.size());
    for (std::size_t i = 0; i < s.messages.size(); ++i)
        fmt::format_to(std::back_inserter(out), "{} {}\r\n", i + 1, s.messages[i].pop3_uid);
    out += ".\r\n";
    return out;
}

std::string uidl_one(const Pop3Session& s, std::int64_t n) {
    const Pop3Message* m = message_at(s, n);
    if (!m) return reply("-ERR No such message");
    return reply(fmt::format("+OK {} {}", n, m->pop3_uid));
}

// RETR's "+OK" line; the text follows through next_retr_part.
asio::awaitable<Result<std::string>> do_retr(Pop3Session& s, std::int64_t n) {
    const Pop3Message* m = message_at(s, n);
    if (!m) co_return reply("-ERR No such message");

    // The row as it is now: one reassigned or deleted meanwhile is not
    // served. The check, a read by key, runs at once on this thread when the
    // connection is free; otherwise it shares a read transaction with the
    // checks of other connections queued beside it. Whether the mail was
    // read decides only whether it is noted as read once served; the notes
    // are written together (Pop3ReadMarks), never one write per RETR.
    const std::int64_t id = *s.user_id, row_id = m->id;
    auto now = s.db.call_here_if_idle([id, row_id](Db& db) { return row_now(db, row_id, id); });
    if (!now) now = co_await db_read_call(s.db, [id, row_id](Db& db) { return row_now(db, row_id, id); });
    if (!*now && is_database_busy(now->error())) co_return reply(kRetrBusy);
    if (!*now) co_return fail(now->error());
    if (**now == RowNow::Gone) co_return reply("-ERR No such message");

    auto text = co_await Pop3MailStream::open(m->file_path, s.system.hide_external_addresses);
    if (!text) co_return fail(map_mail_file_read_error(text.error()));
    std::string head = reply(fmt::format("+OK {} octets", text->octets()));
    s.retrieval.emplace(Pop3Retrieval{std::move(*text), static_cast<std::size_t>(n - 1), **now == RowNow::Unread});
    co_return head;
}

asio::awaitable<Result<std::string>> do_quit_transaction(Pop3Session& s) {
    const std::int64_t id = *s.user_id;
    // The deletions and the read marks not written yet, in one transaction.
    std::vector<std::int64_t> deleted;
    for (std::int64_t n : s.deletions) deleted.push_back(message_at(s, n)->id);
    std::vector<std::int64_t> read = s.read_marks.take();
    if (!deleted.empty() || !read.empty()) {
        auto apply = [id, read, deleted](Db& db) { return write_mailbox_changes(db, id, read, deleted); };
        Status applied = co_await db_call(s.db, std::move(apply));
        if (!applied) {
            // One transaction: none of the deletions is applied. The read
            // marks are tried once more as the connection ends.
            s.read_marks.give_back(std::move(read));
            if (is_database_busy(applied.error())) co_return reply(kQuitBusy);
            co_return fail(applied.error());
        }
    }
    s.deletions.clear();
    s.state = Pop3State::Update;
    co_return reply("+OK Corvane POP3 signing off");
}

}  // namespace

asio::awaitable<Result<bool>> next_retr_part(Pop3Session& s, std::string& out) {
    if (!s.retrieval) co_return false;
    auto more = co_await s.retrieval->text.next(out);
    if (!more) {
        s.retrieval.reset();
        co_return fail(map_mail_file_read_error(more.error()));
    }
    if (*more) co_return true;
    Pop3Message& m = s.messages[s.retrieval->message];
    if (s.retrieval->unread && !m.read_noted) {
        m.read_noted = true;
        s.read_marks.note(co_await asio::this_coro::executor, s.db, *s.user_id, m.id);
    }
    s.retrieval.reset();
    co_return false;
}

asio::awaitable<Status> end_pop3_session(Pop3Session& s) {
    s.retrieval.reset();
    co_return co_await s.read_marks.write_last(s.db);
}

Error map_mail_file_read_error(const Error& e) { return Error(fmt::format("Failed to read mail file: {}", e)); }

Result<Pop3Message> decode_pop3_message_row(const Statement& row) {
    Pop3Message m;
    m.id = TRY(row.get_i64("id"));
    m.pop3_uid = TRY(row.get_i64("pop3_uid"));
    m.file_path = TRY(row.get_text("file_path"));
    return m;
}

asio::awaitable<Result<std::string>> handle_pop3_command(Pop3Session& s, std::string line) {
    std::string_view text = trim_ascii_space(line);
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
    if (!arg.empty() && (cmd == Command::List || cmd == Command::Retr || cmd == Command::Dele || cmd == Command::Uidl)) {
        number = parse_message_number(arg);
        if (!number) co_return fail("Invalid message number");
    }
    switch (cmd) {
        case Command::Stat:
            co_return co_await do_stat(s);
        case Command::List:
            if (number) co_return co_await do_list_one(s, *number);
            co_return co_await do_list_all(s);
        case Command::Uidl:
            co_return number ? uidl_one(s, *number) : uidl_all(s);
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

}  // namespace corvane
