// The relay's command session and delivery over an in-memory stream, with a
// real database and a recording upstream transport.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/gmime.hpp"
#include "common/password.hpp"
#include "common/text.hpp"
#include "common/hidden_address.hpp"
#include "core/database.hpp"
#include "core/runtime.hpp"
#include "relay/smtp_delivery.hpp"
#include "relay/smtp_relay.hpp"
#include "relay/smtp_session.hpp"
#include "net/memory_stream.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using testing::Gate;
using testing::MemoryStream;

struct SentMail {
    std::string from, to, text;
};

std::string cheap_hash(const std::string& password) {
    // Cost 4 keeps the tests quick; verification reads any $2b$ cost.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // ASSERT_NE cannot be used here because gtest's ASSERT macros only work in functions returning
    // void, so a failed salt only marks the test as failed and the hash below is still attempted.
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
    // Value-initialised so the work area that crypt_rn uses starts zeroed; the returned hash keeps
    // the cost-4 setting and salt as its prefix, which verification reads back.
    struct crypt_data data {};
    return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

// Splits the relay's output at each CR LF. A trailing CR LF leaves no empty last element, and text
// without a line end is kept as the last line: "250 OK\r\n221 Bye" and "250 OK\r\n221 Bye\r\n"
// both give {"250 OK", "221 Bye"}. Empty output gives an empty list.
std::vector<std::string> reply_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(out.substr(start));
            break;
        }
        lines.push_back(out.substr(start, end - start));
        // Skips the two octets of the CR LF so the next line starts after them.
        start = end + 2;
    }
    return lines;
}

std::string read_text(const std::string& path) {
    // Binary mode keeps CR LF pairs exactly as the relay wrote them. A file that cannot be opened
    // gives an empty string, which the inbox and outbox checks use to see a missing file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each test runs in a fresh temporary directory made the working directory. The database path and
// the relay's emails folders are relative, so everything a test leaves behind sits under that
// directory and is removed in TearDown.
class SmtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so TearDown can step out of the temporary directory before deleting it.
        old_cwd_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "corvane-smtp-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer must be
        // writable, which data() gives for a non-const std::string.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // From here on every relative path, such as data/test.db and ./emails/outbox, resolves
        // inside the temporary directory.
        fs::current_path(dir_);
        auto pool = open_database("data/test.db");
        ASSERT_TRUE(pool) << pool.error().message();
        db_ = *pool;
        // Both hashes use the cheap cost; the empty password's hash belongs to the "blank"
        // employee, so a test can check that an empty password fails even when the stored hash
        // would match it.
        std::string hash = cheap_hash("s3cret"), empty_hash = cheap_hash("");
        cheap_dummy_ = cheap_hash("unknown");
        // Sessions check unknown or inactive user names against this hash, so most tests stay
        // fast; only the timing test puts back the default gate.
        login_.dummy_hash = cheap_dummy_;
        // Three employees: an active one with the password, an inactive one with the same hash,
        // and an active one whose hash is of the empty password.
        auto id = db_.call([&](Db& db) -> Result<std::int64_t> {
            TRY(db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, 1)", "alice",
                           hash));
            TRY(db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, 0)", "gone",
                           hash));
            TRY(db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, 1)", "blank",
                           empty_hash));
            // The three inserts get consecutive row ids, so the last id minus 2 is the first
            // employee's: with ids 1, 2 and 3 this gives 1. alice_ + 2 is therefore the "blank"
            // employee, which a later test uses as "another employee".
            return db.last_insert_rowid() - 2;
        });
        ASSERT_TRUE(id);
        alice_ = *id;
        smtp_.host = "127.0.0.1";
        smtp_.port = 1;
        smtp_.username = "office@example.com";
        smtp_.password = "pw";
        // The envelope sender and the From address of every upstream copy, and the address the
        // outbox rows record as their sender.
        smtp_.from_address = "no-reply@example.com";
        smtp_.display_name = "Corvane Office";
    }
    void TearDown() override {
        // The directory is left before it is deleted. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs one session over `input`; returns what the relay wrote.
    std::string run(const std::string& input, std::size_t chunk = 1 << 20) {
        // The default chunk of 1 MiB is larger than most inputs, so the whole input arrives in one
        // read; tests pass small chunks to split commands and mail text across reads.
        auto out = run_together({input}, chunk);
        // Copied out so single-session tests can check status_ without indexing statuses_.
        status_ = statuses_[0];
        return out[0];
    }

    // Runs one session per input, all at the same time; returns what the
    // relay wrote to each. `one_batch`: the mails' outbox rows are written
    // in one transaction (every session holds before the line that ends its
    // mail until all are there; the database holds its next job until every
    // mail's files are written).
    std::vector<std::string> run_together(const std::vector<std::string>& inputs, std::size_t chunk = 1 << 20,
                                          bool one_batch = false) {
        // A fresh io_context per call; every session, the batch releaser and their completions run
        // on it until io.run() returns.
        asio::io_context io;
        // The gate is shared by all streams only in batch mode; otherwise the streams get a null
        // gate and deliver their input freely.
        auto gate = one_batch ? std::make_shared<Gate>() : nullptr;
        if (gate) {
            asio::co_spawn(io, release_as_one_batch(gate, inputs), asio::detached);
        }
        // Each upstream send is recorded before any refusal is applied, so sent_ counts refused
        // attempts too. The lock is needed because the transport is called from upstream jobs, not
        // from the io thread.
        UpstreamTransport transport = [this](const SmtpServer&, std::string_view from, std::string_view to,
                                             std::string_view head, std::string_view body) -> SmtpOutcome {
            std::lock_guard lock(mutex_);
            sent_.push_back({std::string(from), std::string(to), std::string(head) + std::string(body)});
            // Refusals are looked up by the exact envelope recipient, with case, as the relay
            // passes it to the transport.
            if (auto it = refuse_.find(std::string(to)); it != refuse_.end()) return std::unexpected(it->second);
            return {};
        };
        std::vector<std::unique_ptr<MemoryStream>> streams;
        // Preset to a failure so that a session whose completion handler never runs shows as
        // failed rather than as a success.
        statuses_.assign(inputs.size(), Status(fail("not run")));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // In batch mode each stream holds back the input from its terminating line on: rfind
            // locates the CR LF before the final ".\r\n", and +2 is the offset of that dot. For
            // "...body\r\n.\r\nQUIT\r\n" the stream stops just before ".\r\nQUIT".
            streams.push_back(std::make_unique<MemoryStream>(
                inputs[i], chunk, gate, gate ? inputs[i].rfind("\r\n.\r\n") + 2 : std::string::npos));
            // Each session gets its own stream but shares the config, database pool, transport and
            // login gate; the peer string is the same for all.
            asio::co_spawn(io, handle_smtp_session(*streams[i], "127.0.0.1:40000", smtp_, db_, transport, login_),
                           [this, i](std::exception_ptr e, Status st) {
                               // A session is expected to report errors through its Status, never
                               // by throwing.
                               EXPECT_FALSE(e);
                               statuses_[i] = st;
                           });
        }
        // Returns once every session has finished. The no-op database call after the wait below
        // queues behind any earlier database job, so none is still running when io is destroyed.
        io.run();
        // The upstream jobs and the database jobs let go of their handles on
        // `io` just after they answer: wait for them before it goes.
        EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(30)));
        (void)db_.call([](Db&) -> Result<int> { return 0; });
        std::vector<std::string> out;
        // Each stream's output holds everything the relay wrote to that session, greeting
        // included.
        for (auto& stream : streams) out.push_back(stream->output);
        return out;
    }

    // Opens the gate once every session waits at it, with a job queued in
    // the database before theirs that ends once all their files are written.
    asio::awaitable<void> release_as_one_batch(std::shared_ptr<Gate> gate, std::vector<std::string> inputs) {
        // Counts "RCPT TO:" occurrences across all inputs, case-sensitive, because each recipient
        // of a kept mail gets its own outbox file. Ten mails, three of them with two recipients,
        // give 13.
        std::size_t files = 0;  // one per recipient
        for (const auto& input : inputs) {
            std::size_t at = 0;
            while ((at = input.find("RCPT TO:", at)) != std::string::npos) {
                ++files;
                // Steps one octet past the match so the next find cannot return the same position.
                ++at;
            }
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every millisecond, giving up after 10,000 polls (about ten seconds), until each
        // session waits at the gate before its terminating line.
        for (int i = 0; i < 10000 && gate->waiting < inputs.size(); ++i) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(gate->waiting, inputs.size());
        // Queued before any session's store job, this job runs on the database's thread and blocks
        // it until every expected file exists (again at most about ten seconds). The extra 100 ms
        // lets the sessions' row jobs queue behind it, so the database takes them as one batch.
        db_.submit([files](Db*, const Error*) {
            for (int i = 0; i < 10000 && outbox_files().size() < files; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Their rows are queued just after.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        // Opened only after the blocking job is queued, which guarantees it is ahead of every
        // session's rows.
        gate->open = true;
    }

    // The files under emails/outbox.
    static std::vector<std::string> outbox_files() {
        // Paths relative to the working directory, such as "emails/outbox/…/x.eml", sorted so they
        // compare directly with the sorted file_path values of the rows.
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code form ends the walk quietly when the folder does not exist, giving an
        // empty list instead of throwing.
        for (auto it = fs::recursive_directory_iterator("emails/outbox", ec); !ec && it != fs::end(it);
             it.increment(ec))
            if (it->is_regular_file()) out.push_back(fs::relative(it->path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Reads every outbox row in insertion order as column-name-to-text maps; the integer columns
    // are turned into decimal strings. A failed query fails the expectation and returns an empty
    // list.
    std::vector<std::map<std::string, std::string>> outbox() {
        auto rows = db_.call([](Db& db) -> Result<std::vector<std::map<std::string, std::string>>> {
            auto st = TRY(db.prepare(
                "SELECT message_id, employee_id, from_addr, to_addr, subject, file_path, sent_at, pop3_uid "
                "FROM outbox ORDER BY id"));
            std::vector<std::map<std::string, std::string>> out;
            while (TRY(st.step())) {
                std::map<std::string, std::string> row;
                for (auto c : {"message_id", "from_addr", "to_addr", "subject", "file_path", "sent_at"})
                    row[c] = TRY(st.get_text(c));
                row["employee_id"] = std::to_string(TRY(st.get_i64("employee_id")));
                row["pop3_uid"] = std::to_string(TRY(st.get_i64("pop3_uid")));
                out.push_back(std::move(row));
            }
            return out;
        });
        EXPECT_TRUE(rows);
        // decltype(outbox()) is the function's return type, so the fallback is an empty list of
        // rows.
        return rows ? *rows : decltype(outbox()){};
    }

    // An inbox mail that a reply to the placeholder can answer, with its
    // file when `file` is given (else its file is missing).
    // It is alice's unless `employee` names another.
    void add_answered_mail(const std::string& message_id, const std::string& from,
                           const std::optional<std::string>& file = std::nullopt, std::int64_t pop3_uid = 7,
                           std::optional<std::int64_t> employee = std::nullopt) {
        // The file name comes from the POP3 uid, so answered mails added with different uids never
        // share a file. The row names this path even when no file is written, which is how a
        // missing file is simulated.
        const std::string path = "./emails/inbox/answered-" + std::to_string(pop3_uid) + ".eml";
        if (file) {
            fs::create_directories("emails/inbox");
            std::ofstream(path, std::ios::binary) << *file;
        }
        // The outbox numbering follows the highest uid here: with the default uid 7, the next two
        // outbox rows get 8 and 9.
        ASSERT_TRUE(db_.call([&](Db& db) {
            return db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                              "received_at, pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                              message_id, employee.value_or(alice_), from, "office@corp.example", "Hi", path,
                              "2025-01-01 00:00:00",
                              pop3_uid);
        }));
    }

    // Sends both base64 words on one line, which is answered by a single 235 with no prompt.
    static std::string login() { return "AUTH LOGIN " + base64_encode("alice") + " " + base64_encode("s3cret") + "\r\n"; }

    fs::path old_cwd_, dir_;
    // Opened in SetUp on data/test.db inside the temporary directory and shared by every session
    // of the test.
    DbPool db_;
    std::int64_t alice_ = 0;
    // Passed to every session; tests change display_name to check how it is quoted upstream.
    SmtpConfig smtp_;
    Status status_ = fail("not run");
    // Guards sent_, which the upstream transport appends to from outside the io thread.
    std::mutex mutex_;
    std::vector<SentMail> sent_;
    // One entry per session of the last run_together call, in input order.
    std::vector<Status> statuses_;
    // Envelope recipients that the recording transport answers with the given failure instead of
    // success.
    std::map<std::string, SmtpFailure> refuse_;
    // Unknown users are checked against a cheap hash, except where the cost is under test.
    std::string cheap_dummy_;
    // Passed to every session; its dummy_hash is the hash checked for unknown or inactive user
    // names.
    net::LoginGate login_;
};

// ---- the command table ---------------------------------------------------------

struct Conversation {
    // Printed with failures so the failing case can be told apart.
    const char* name;
    std::string input;
    // The greeting is checked separately and removed before this list is compared.
    std::vector<std::string> replies;  // after the greeting
};

// Each conversation runs twice: once in a single read and once in reads of three octets, so
// commands, CR LF pairs and base64 words are split across reads and must still be answered the
// same way.
TEST_F(SmtpSessionTest, CommandTable) {
    const std::string user = base64_encode("alice"), pass = base64_encode("s3cret");
    // Edge rules pinned here: commands ignore case; only exact command words count ("QUIT " with a
    // trailing space, " QUIT", "DATA x" and "EHL" all get 502); RCPT is accepted before log-in but
    // DATA is not; a failed second AUTH keeps the first log-in; a line of exactly
    // kSmtpMaxLineLength octets is still read as a command, while the 5000-octet line gets 500 and
    // the session goes on; and input ending while the AUTH prompts wait counts as empty answers.
    const std::vector<Conversation> cases = {
        {"ehlo lower case with domain, bare helo", "ehlo client.example\r\nHELO\r\n",
         {"250-Corvane", "250-AUTH LOGIN", "250 OK", "250-Corvane", "250-AUTH LOGIN", "250 OK"}},
        {"auth with both words answers at once", "AUTH LOGIN " + user + " " + pass + "\r\n",
         {"235 Authentication successful"}},
        {"auth with the user name prompts for the password only", "auth login " + user + "\r\n" + pass + "\r\n",
         {"334 UGFzc3dvcmQ6", "235 Authentication successful"}},
        {"auth without words prompts twice", "AUTH LOGIN\r\n" + user + "\r\n" + pass + "\r\n",
         {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 Authentication successful"}},
        {"invalid base64 user name still prompts for the password", "AUTH LOGIN\r\n!!!\r\n" + pass + "\r\n",
         {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 Authentication credentials invalid"}},
        {"unpadded base64 is not canonical", "AUTH LOGIN YWxpY2U " + pass + "\r\n" + user + "\r\n",
         {"334 VXNlcm5hbWU6", "235 Authentication successful"}},
        {"wrong password", "AUTH LOGIN " + user + " " + base64_encode("nope") + "\r\n",
         {"535 Authentication credentials invalid"}},
        {"inactive employee", "AUTH LOGIN " + base64_encode("gone") + " " + pass + "\r\n",
         {"535 Authentication credentials invalid"}},
        {"user name compared with its case", "AUTH LOGIN " + base64_encode("Alice") + " " + pass + "\r\n",
         {"535 Authentication credentials invalid"}},
        {"a failed second login keeps the first", login() + "AUTH LOGIN " + user + " " + base64_encode("x") +
                                                      "\r\nRCPT TO:<a@b.example>\r\nDATA\r\n",
         {"235 Authentication successful", "535 Authentication credentials invalid", "250 OK",
          "354 End data with <CR><LF>.<CR><LF>"}},
        {"data before auth, even with recipients", "RCPT TO:<a@b.example>\r\nDATA\r\n",
         {"250 OK", "503 Bad sequence of commands"}},
        {"data after auth without recipients", login() + "DATA\r\n",
         {"235 Authentication successful", "503 Bad sequence of commands"}},
        {"mail from empties the recipients", login() + "RCPT TO:<a@b.example>\r\nMAIL FROM:<x@y.example>\r\nDATA\r\n",
         {"235 Authentication successful", "250 OK", "250 OK", "503 Bad sequence of commands"}},
        {"rset empties the recipients", login() + "RCPT TO:<a@b.example>\r\nRSET\r\nDATA\r\n",
         {"235 Authentication successful", "250 OK", "250 OK", "503 Bad sequence of commands"}},
        {"unknown and unsupported commands",
         "STARTTLS\r\nAUTH PLAIN AGFsaWNlAHMzY3JldA==\r\nHELP\r\nVRFY a\r\n\r\nQUIT \r\n QUIT\r\nDATA x\r\nEHL\r\n",
         {"502 Command not implemented", "502 Command not implemented", "502 Command not implemented",
          "502 Command not implemented", "502 Command not implemented", "502 Command not implemented",
          "502 Command not implemented", "502 Command not implemented", "502 Command not implemented"}},
        {"quit in lower case ends the session", "quit\r\nNOOP\r\n", {"221 Bye"}},
        {"pipelined commands are answered in order", "NOOP\r\nNOOP\r\nMAIL FROM:<>\r\n",
         {"250 OK", "250 OK", "250 OK"}},
        {"a line without line feed at the end of input", "NOOP", {"250 OK"}},
        {"too long a line is refused and the session goes on", std::string(5000, 'A') + "\r\nNOOP\r\n",
         {"500 5.5.2 Line too long", "250 OK"}},
        {"a line of exactly the limit is a command", std::string(kSmtpMaxLineLength, 'B') + "\r\n",
         {"502 Command not implemented"}},
        {"a close while the prompts wait counts as empty answers", "AUTH LOGIN",
         {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 Authentication credentials invalid"}},
        {"an empty password never logs in, whatever the stored hash", "AUTH LOGIN " + base64_encode("blank") + "\r\n\r\n",
         {"334 UGFzc3dvcmQ6", "535 Authentication credentials invalid"}},
        {"invalid UTF-8 ends the session without a reply", "NOOP\r\nNO\xff\xfeOP\r\nNOOP\r\n", {"250 OK"}},
    };
    for (const auto& c : cases) {
        // 1 << 20 gives one read; 3 splits every line across reads.
        for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(3)}) {
            std::string out = run(c.input, chunk);
            auto lines = reply_lines(out);
            ASSERT_FALSE(lines.empty()) << c.name;
            // Every session starts with the greeting, whatever the input.
            EXPECT_EQ(lines.front(), "220 Corvane ESMTP Ready") << c.name;
            lines.erase(lines.begin());
            EXPECT_EQ(lines, c.replies) << c.name << " (chunk " << chunk << ")";
            // The UTF-8 case is picked out by its name: it must end the session with an error
            // status, and every other case must end with success.
            bool bad_utf8 = std::string_view(c.name).find("UTF-8") != std::string_view::npos;
            EXPECT_EQ(status_.has_value(), !bad_utf8) << c.name;
            if (bad_utf8 && !status_) {
                EXPECT_EQ(status_.error().message(), "stream did not contain valid UTF-8");
            }
        }
    }
}

// ---- delivery -------------------------------------------------------------------

std::string mail_session(const std::vector<std::string>& rcpts, const std::string& text, bool quit = true) {
    // Builds a full client session: EHLO, a one-line log-in, MAIL FROM, one RCPT per recipient,
    // DATA, then `text`, which must carry its own terminating dot line when one is wanted, and
    // QUIT unless `quit` is false.
    std::string out = "EHLO me\r\nAUTH LOGIN " + base64_encode("alice") + " " + base64_encode("s3cret") +
                      "\r\nMAIL FROM:<client@example.org>\r\n";
    for (const auto& r : rcpts) out += "RCPT TO:<" + r + ">\r\n";
    return out + "DATA\r\n" + text + (quit ? "QUIT\r\n" : "");
}

// The replies after EHLO, AUTH, MAIL, the RCPTs and DATA.
std::vector<std::string> final_replies(const std::string& out, std::size_t rcpts) {
    // The replies before the mail's outcome are the greeting (1), EHLO's three lines, AUTH, MAIL,
    // one per RCPT and DATA's 354. With two recipients that is 1+3+1+1+2+1 = 9, so lines[8] must
    // be the 354 and the result starts at lines[9].
    auto lines = reply_lines(out);
    std::size_t skip = 1 + 3 + 1 + 1 + rcpts + 1;
    // With fewer lines than that, every line is returned unchecked, so the caller's comparison
    // shows the whole output.
    if (lines.size() < skip) return lines;
    EXPECT_EQ(lines[skip - 1], "354 End data with <CR><LF>.<CR><LF>");
    // The cast keeps the iterator arithmetic in a signed type.
    return {lines.begin() + static_cast<long>(skip), lines.end()};
}

TEST_F(SmtpSessionTest, TwoRecipientsGiveTwoCopiesAndTwoSends) {
    // Two Subject headers: the last one is used, trimmed, so both rows' subject is "Quarterly
    // report". The stored copy undoes the dot-stuffing ("..dotted" becomes ".dotted", ".x" becomes
    // "x") and drops the line end before the terminating dot.
    std::string text =
        "From: Alice <alice@corp.example>\r\nSubject: First\r\nSubject:  Quarterly report \r\n\r\nHello\r\n"
        "..dotted\r\n.x\r\n\r\nbye\r\n.\r\n";
    auto out = run(mail_session({"Bob@Example.COM", "carol@example.net"}, text));
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));

    auto rows = outbox();
    ASSERT_EQ(rows.size(), 2u);
    const std::string stored = "From: Alice <alice@corp.example>\r\nSubject: First\r\nSubject:  Quarterly report \r\n"
                               "\r\nHello\r\n.dotted\r\nx\r\n\r\nbye";
    EXPECT_EQ(rows[0]["to_addr"], "Bob@Example.COM");
    EXPECT_EQ(rows[1]["to_addr"], "carol@example.net");
    // Each recipient gets its own row and file, and the POP3 uids of one mail's rows are
    // consecutive.
    EXPECT_EQ(std::stoll(rows[1]["pop3_uid"]), std::stoll(rows[0]["pop3_uid"]) + 1);
    EXPECT_NE(rows[0]["file_path"], rows[1]["file_path"]);
    for (auto& row : rows) {
        EXPECT_EQ(row["from_addr"], "no-reply@example.com");
        EXPECT_EQ(row["subject"], "Quarterly report");
        EXPECT_EQ(row["employee_id"], std::to_string(alice_));
        EXPECT_EQ(read_text(row["file_path"]), stored);
        // ./emails/outbox/YYYY-MM/sent_{ms}_{r}.eml and <sent-{ms}-{r}@corvane>
        const std::string& path = row["file_path"];
        ASSERT_EQ(path.rfind("./emails/outbox/", 0), 0u) << path;
        auto name = path.substr(path.rfind('/') + 1);
        ASSERT_EQ(name.rfind("sent_", 0), 0u);
        std::string stem = name.substr(5, name.size() - 5 - 4);
        std::replace(stem.begin(), stem.end(), '_', '-');
        EXPECT_EQ(row["message_id"], "<sent-" + stem + "@corvane>");
        // sent_at has at least 19 characters with a space at index 10, the date-then-time layout
        // "YYYY-MM-DD hh:mm:ss".
        EXPECT_EQ(row["sent_at"].size() >= 19, true);
        EXPECT_EQ(row["sent_at"][10], ' ');
    }
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].to, "Bob@Example.COM");
    EXPECT_EQ(sent_[1].to, "carol@example.net");
    for (auto& m : sent_) {
        EXPECT_EQ(m.from, "no-reply@example.com");
        // Upstream, the client's From is replaced by the configured display name and from_address,
        // while the subject and body stay.
        EXPECT_NE(m.text.find("From: Corvane Office <no-reply@example.com>\r\n"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find("Subject: Quarterly report\r\n"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find("\r\nDate: "), std::string::npos) << m.text;
        EXPECT_NE(m.text.find("Hello\r\n.dotted\r\nx\r\n\r\nbye"), std::string::npos) << m.text;
        // The client's MAIL FROM address never appears in what goes upstream.
        EXPECT_EQ(m.text.find("client@example.org"), std::string::npos);
    }
}

TEST_F(SmtpSessionTest, RecipientsBeyondTheLimitAreRefused) {
    // Before the log-in too: the list grows from the first RCPT.
    EXPECT_EQ(kSmtpMaxRecipients, 100u);
    std::string input = "MAIL FROM:<client@example.org>\r\n";
    // The loop runs from 0 to limit+1 inclusive, i.e. 102 RCPT commands. No AUTH is sent, so the
    // limit applies before log-in as well.
    for (std::size_t i = 0; i <= kSmtpMaxRecipients + 1; ++i)
        input += "RCPT TO:<r" + std::to_string(i) + "@example.net>\r\n";
    input += "RSET\r\nRCPT TO:<again@example.net>\r\n";
    // Expected lines: greeting, MAIL, 102 RCPT replies, RSET and one more RCPT reply, 106 in all.
    // RCPT number i is answered at index 2+i, so index 101 is the 100th (accepted) and indexes 102
    // and 103 are the two refused ones.
    auto lines = reply_lines(run(input));
    // The greeting, MAIL FROM, the recipients, RSET and one more recipient.
    ASSERT_EQ(lines.size(), 2 + kSmtpMaxRecipients + 2 + 2);
    EXPECT_EQ(lines[1 + kSmtpMaxRecipients], "250 OK");
    EXPECT_EQ(lines[2 + kSmtpMaxRecipients], "452 4.5.3 Too many recipients");
    EXPECT_EQ(lines[3 + kSmtpMaxRecipients], "452 4.5.3 Too many recipients");
    // RSET empties the list, so the next recipient is accepted again.
    EXPECT_EQ(lines.back(), "250 OK");
}

TEST_F(SmtpSessionTest, OverlongRecipientAddressesAreRefusedAndNotKept) {
    // The address as kept (without its angle brackets) may have 256 octets.
    const std::string longest = std::string(kSmtpMaxRecipientLength - 12, 'a') + "@example.net";
    ASSERT_EQ(longest.size(), 256u);
    // One octet over the limit inside the brackets, 257 octets.
    const std::string too_long = "RCPT TO:<" + longest + "x>\r\n";
    const std::string refused = "501 5.1.3 Recipient address too long";
    // The last two cases show that a refused address leaves no entry: alone it leaves DATA without
    // recipients (503), and next to a good one DATA is accepted.
    const std::vector<Conversation> cases = {
        {"256 octets in brackets", "RCPT TO:<" + longest + ">\r\n", {"250 OK"}},
        {"256 octets bare", "RCPT TO: " + longest + "\r\n", {"250 OK"}},
        {"257 octets", too_long, {refused}},
        {"a refused address is not kept", login() + too_long + "DATA\r\n",
         {"235 Authentication successful", refused, "503 Bad sequence of commands"}},
        {"nor counted", login() + too_long + "RCPT TO:<a@b.example>\r\nDATA\r\n",
         {"235 Authentication successful", refused, "250 OK", "354 End data with <CR><LF>.<CR><LF>"}},
    };
    for (const auto& c : cases) {
        auto lines = reply_lines(run(c.input));
        ASSERT_FALSE(lines.empty()) << c.name;
        // Only the greeting is dropped here; these inputs have no EHLO, so the replies start right
        // after it.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.replies) << c.name;
    }
}

// An unknown or inactive user name is checked against the dummy hash of the
// stored cost, like a wrong password: no answer comes sooner than a cost-12
// bcrypt, which takes far longer than 50 ms, while the lookup alone takes
// about a millisecond.
TEST_F(SmtpSessionTest, UnknownUsersCostAsMuchAsAWrongPassword) {
    // Puts back the default login gate so the unknown-user check uses the real dummy hash instead
    // of the cheap one set in SetUp.
    login_ = {};  // the real dummy
    // The stored hash is kDummyPasswordHash itself, so a wrong password for this employee costs
    // one verification at the dummy's cost, the baseline the other two cases must reach.
    ASSERT_TRUE(db_.call([&](Db& db) {
        return db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, 1)", "carol",
                          std::string(kDummyPasswordHash));
    }));
    const std::string wrong = base64_encode("wrong");
    const std::pair<const char*, std::string> cases[] = {
        {"wrong password of a cost-12 hash", "carol"},
        {"unknown user", "nobody"},
        {"inactive user", "gone"},
    };
    for (const auto& [name, user] : cases) {
        // The time covers the whole session, so the 50 ms floor includes the password check
        // whichever branch the user name takes.
        const auto start = std::chrono::steady_clock::now();
        auto lines = reply_lines(run("AUTH LOGIN " + base64_encode(user) + " " + wrong + "\r\n"));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(lines.back(), "535 Authentication credentials invalid") << name;
        EXPECT_GE(took, std::chrono::milliseconds(50)) << name;
    }
}

// Builds an upstream failure whose message quotes the server's reply; `login` marks a refused
// upstream log-in, which stops the remaining sends.
SmtpFailure refusal(bool permanent, int code, std::string reply, bool login = false) {
    SmtpFailure f;
    f.permanent = permanent;
    f.reply_code = code;
    f.message = "refused (server replied: " + reply + ")";
    f.reply = std::move(reply);
    f.login_refused = login;
    return f;
}

// The inbox rows (delivery reports) with their files.
struct InboxRow {
    // Integer columns of an inbox row; is_read distinguishes new delivery reports from read mail.
    std::int64_t employee_id = 0, is_read = 0, pop3_uid = 0;
    // `file` holds the contents of the row's file, not its path.
    std::string from_addr, to_addr, subject, message_id, file;
};

std::vector<InboxRow> inbox_rows(const DbPool& db) {
    auto rows = db.call([](Db& d) -> Result<std::vector<InboxRow>> {
        // All columns in insertion order; the file at each row's file_path is read in, giving an
        // empty string when the file is missing.
        auto st = TRY(d.prepare("SELECT * FROM inbox ORDER BY id"));
        std::vector<InboxRow> out;
        while (TRY(st.step())) {
            InboxRow r;
            r.employee_id = TRY(st.get_i64("employee_id"));
            r.is_read = TRY(st.get_i64("is_read"));
            r.pop3_uid = TRY(st.get_i64("pop3_uid"));
            r.from_addr = TRY(st.get_text("from_addr"));
            r.to_addr = TRY(st.get_text("to_addr"));
            r.subject = TRY(st.get_text("subject"));
            r.message_id = TRY(st.get_text("message_id"));
            // Reads the file while the statement is still open on the database's thread.
            r.file = read_text(TRY(st.get_text("file_path")));
            out.push_back(std::move(r));
        }
        return out;
    });
    EXPECT_TRUE(rows);
    // A failed query fails the expectation and gives an empty list.
    return rows ? *rows : std::vector<InboxRow>{};
}

// Used to look for a part anywhere in a report's text.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(SmtpSessionTest, FailedSendsAreNeverReportedAsSuccess) {
    // One upstream scenario for a mail to two recipients: the refusals by recipient, the expected
    // final reply, how many times the transport is called, and the lines the sender's delivery
    // report must hold.
    struct Case {
        const char* name;
        std::map<std::string, SmtpFailure> refuse;
        std::string reply;
        std::size_t sends;
        // Lines the sender's delivery report holds; none: no report.
        std::vector<std::string> report;
    };
    const std::string login_refused = "535 5.7.8 Authentication credentials invalid";
    // A report is made only when the reply is 250 while some recipient failed. When all fail, or
    // the upstream log-in is refused, the 4xx or 5xx reply is the only notice. The Status comes
    // from the reply's enhanced code, e.g. 4.3.2 from "421 4.3.2 busy", and is 5.0.0 when a
    // permanent reply has none.
    const std::vector<Case> cases = {
        {"one transient of two: sent, and a report on the other",
         {{"b@x.example", refusal(false, 421, "421 4.3.2 busy")}},
         "250 Message accepted for delivery",
         2,
         {"Content-Type: multipart/report; report-type=delivery-status; boundary=",
          "\r\nFinal-Recipient: rfc822; b@x.example\r\nAction: failed\r\nStatus: 4.3.2\r\n"
          "Remote-MTA: dns; 127.0.0.1\r\nDiagnostic-Code: smtp; 421 4.3.2 busy\r\n",
          "Content-Type: text/rfc822-headers\r\n\r\nFrom: Alice <alice@x.example>\r\nSubject: s\r\n\r\n--"}},
        {"one refused of two, a reply without an enhanced code",
         {{"a@x.example", refusal(true, 550, "550 no such user")}},
         "250 Message accepted for delivery",
         2,
         {"Final-Recipient: rfc822; a@x.example\r\nAction: failed\r\nStatus: 5.0.0\r\n",
          "Diagnostic-Code: smtp; 550 no such user\r\n"}},
        {"both refused", {{"a@x.example", refusal(true, 550, "550 no")}, {"b@x.example", refusal(true, 550, "550 no")}},
         "554 5.0.0 Upstream delivery refused for 2 of 2 recipients", 2, {}},
        {"a refusal and a time-out",
         {{"a@x.example", refusal(true, 550, "550 no")}, {"b@x.example", transient_failure("timeout")}},
         "451 4.4.0 Upstream delivery failed for 2 of 2 recipients", 2, {}},
        {"a refused log-in ends the sends", {{"a@x.example", refusal(true, 535, login_refused, true)}},
         "451 4.7.0 Upstream log-in refused: " + login_refused, 1, {}},
    };
    // The database is not reset between cases, so the outbox row count and the report count grow
    // from case to case.
    std::size_t rows_before = 0, reports = 0;
    for (const auto& c : cases) {
        refuse_ = c.refuse;
        sent_.clear();
        // Both recipients go to a@ and b@ in that order; the refusal map alone decides which sends
        // fail.
        auto out = run(mail_session({"a@x.example", "b@x.example"},
                                    "From: Alice <alice@x.example>\r\nSubject: s\r\n\r\nbody\r\n.\r\n"));
        EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{c.reply, "221 Bye"})) << c.name;
        // Refused sends are still counted because the transport records before refusing; the
        // refused log-in case expects a single call.
        EXPECT_EQ(sent_.size(), c.sends) << c.name;
        // The copies stay as written.
        auto rows = outbox();
        // Each mail keeps both outbox rows whatever happens upstream.
        EXPECT_EQ(rows.size(), rows_before + 2) << c.name;
        rows_before = rows.size();

        auto inbox = inbox_rows(db_);
        // One new inbox row when this case expects a report, none otherwise.
        ASSERT_EQ(inbox.size(), reports + (c.report.empty() ? 0 : 1)) << c.name;
        if (c.report.empty()) continue;
        const InboxRow& report = inbox[reports++];
        EXPECT_EQ(report.employee_id, alice_);
        EXPECT_EQ(report.is_read, 0);
        // The report takes the POP3 uid right after the mail's last outbox row, so the two share
        // one numbering.
        EXPECT_EQ(std::to_string(report.pop3_uid), std::to_string(std::stoll(rows.back()["pop3_uid"]) + 1));
        EXPECT_EQ(report.from_addr, "Mail Delivery System <no-reply@example.com>");
        EXPECT_EQ(report.to_addr, "Alice <alice@x.example>");
        EXPECT_EQ(report.subject, "Undelivered mail: s");
        EXPECT_TRUE(report.message_id.starts_with("<report-")) << report.message_id;
        EXPECT_TRUE(contains(report.file, "\r\nMessage-ID: " + report.message_id + "\r\n"));
        for (const auto& line : c.report) EXPECT_TRUE(contains(report.file, line)) << c.name << ": " << line;
        // Only the failed recipient is reported on.
        EXPECT_EQ(contains(report.file, "rfc822; a@x.example"), c.refuse.contains("a@x.example")) << c.name;
        EXPECT_EQ(contains(report.file, "rfc822; b@x.example"), c.refuse.contains("b@x.example")) << c.name;
    }
}

// A report that cannot be stored leaves nothing and changes no reply.
TEST_F(SmtpSessionTest, AReportThatCannotBeStoredKeepsTheReply) {
    // A plain file named emails/inbox makes the report's folder impossible to create.
    fs::create_directories("emails");
    std::ofstream("emails/inbox") << "not a folder";
    refuse_ = {{"b@x.example", refusal(true, 550, "550 no")}};
    // b@ is refused, so a report would be due; storing it fails and leaves neither an inbox row
    // nor a changed reply.
    auto out = run(mail_session({"a@x.example", "b@x.example"}, "Subject: s\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    EXPECT_TRUE(inbox_rows(db_).empty());
    EXPECT_EQ(outbox().size(), 2u);
}

// A reply to the placeholder that its resolved recipient did not get: the
// sender's report names the placeholder, never the hidden address, also in
// the upstream's reply.
TEST_F(SmtpSessionTest, AReportNeverNamesAHiddenRecipient) {
    // The answered mail's sender is the hidden recipient the placeholder resolves to.
    add_answered_mail("<orig-h@ext.example>", "Erin Ext <erin@ext.example>");
    // The upstream reply names the hidden address in different letter case, so the replacement
    // must ignore case.
    refuse_ = {{"erin@ext.example", refusal(true, 550, "550 5.1.1 <Erin@Ext.example>: Recipient address rejected")}};
    const std::string placeholder(HIDDEN_ADDRESS_PLACEHOLDER);
    auto out = run(mail_session({placeholder, "other@x.example"},
                                "From: Alice <alice@x.example>\r\nTo: " + placeholder +
                                    "\r\nIn-Reply-To: <orig-h@ext.example>\r\nSubject: s\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    auto inbox = inbox_rows(db_);
    ASSERT_EQ(inbox.size(), 2u);  // the answered mail and the report
    const std::string& report = inbox[1].file;
    // Lower-cased so that no spelling of the hidden name can slip through.
    EXPECT_EQ(ascii_lower(report).find("erin"), std::string::npos) << report;
    EXPECT_TRUE(contains(report, "Final-Recipient: rfc822; " + placeholder + "\r\n")) << report;
    EXPECT_TRUE(contains(report, "Diagnostic-Code: smtp; 550 5.1.1 <" + placeholder + ">: Recipient address rejected\r\n"))
        << report;
}

TEST_F(SmtpSessionTest, HiddenPlaceholderRecipients) {
    // Stored with the default uid 7 and no file, so the From of the row decides where the reply
    // goes.
    add_answered_mail("<orig-1@ext.example>", "Erin Ext <erin@ext.example>");
    std::string upper(HIDDEN_ADDRESS_PLACEHOLDER);
    // The placeholder is matched without regard to case, so an upper-case copy resolves too.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

    // Resolved: the stored sender in place of the placeholder, the others
    // stay; the numbers follow the inbox's.
    auto out = run(mail_session({"other@x.example", upper},
                                "In-Reply-To: <orig-1@ext.example> <older@ext.example>\r\nSubject: Re: Hi\r\n\r\nok\r\n.\r\n"));
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["to_addr"], "other@x.example");
    // The row keeps the full stored From with its display name, while the envelope below gets the
    // bare address.
    EXPECT_EQ(rows[1]["to_addr"], "Erin Ext <erin@ext.example>");
    // 8 and 9 follow the answered mail's uid of 7.
    EXPECT_EQ(rows[0]["pop3_uid"], "8");
    EXPECT_EQ(rows[1]["pop3_uid"], "9");
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].to, "other@x.example");
    EXPECT_EQ(sent_[1].to, "erin@ext.example");
    EXPECT_NE(sent_[1].text.find("To: Erin Ext <erin@ext.example>"), std::string::npos);

    // Unresolvable: no In-Reply-To, an unknown id, a mail of another
    // employee, or one whose reply address is the placeholder itself;
    // nothing is stored or sent.
    const std::string placeholder(HIDDEN_ADDRESS_PLACEHOLDER);
    // Uid 20 belongs to employee alice_ + 2, the third employee inserted in SetUp, so the
    // session's log-in does not own it.
    add_answered_mail("<bob-1@ext.example>", "Erin Ext <erin@ext.example>", std::nullopt, 20, alice_ + 2);
    // Uids 21 to 23: answered mails whose Reply-To or From is the placeholder itself, in any
    // letter case, with or without a display name; each would resolve to itself and is refused.
    add_answered_mail("<self-1@ext.example>", "Web Form <webform@site.example>",
                      "From: Web Form <webform@site.example>\r\nReply-To: " + upper + "\r\n\r\nx", 21);
    add_answered_mail("<self-2@ext.example>", "Hidden <" + placeholder + ">", std::nullopt, 22);
    add_answered_mail("<self-3@ext.example>", "Web Form <webform@site.example>",
                      "From: Web Form <webform@site.example>\r\nReply-To: Hidden <" + placeholder + ">\r\n\r\nx", 23);
    const std::string refused = "550 5.1.1 Hidden recipient cannot be resolved: the reply must answer a stored message";
    struct Case {
        const char* name;
        std::string head;
    };
    // A bare id without angle brackets finds nothing, even though a mail with that id in brackets
    // exists.
    const std::vector<Case> cases = {
        {"no In-Reply-To", "Subject: no reply header\r\n"},
        {"an unknown id", "In-Reply-To: <unknown@ext.example>\r\n"},
        {"the id without its angle brackets", "In-Reply-To: orig-1@ext.example\r\n"},
        {"a mail assigned to another employee", "In-Reply-To: <bob-1@ext.example>\r\n"},
        {"its Reply-To is the placeholder", "In-Reply-To: <self-1@ext.example>\r\n"},
        {"its From is the placeholder", "In-Reply-To: <self-2@ext.example>\r\n"},
        {"its Reply-To is the placeholder with a display name", "In-Reply-To: <self-3@ext.example>\r\n"},
    };
    for (const auto& c : cases) {
        sent_.clear();
        out = run(mail_session({placeholder, "other@x.example"}, c.head + "\r\nx\r\n.\r\n"));
        EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{refused, "221 Bye"})) << c.name;
        EXPECT_TRUE(sent_.empty()) << c.name;
        // The two rows from the resolved case above stay the only ones.
        EXPECT_EQ(outbox().size(), 2u) << c.name;
    }
}

// Where a reply to the placeholder goes: the answered mail's Reply-To when
// its file has one, else its From, in the placeholder's place; every
// recipient once, addresses compared without regard to case.
TEST_F(SmtpSessionTest, RepliesGoToTheReplyAddressAndEveryRecipientOnce) {
    // Each case adds its own answered mail, with uids 100, 110, 120 and so on, and looks only at
    // the outbox rows added since the previous case.
    const std::string placeholder(HIDDEN_ADDRESS_PLACEHOLDER);
    struct Case {
        const char* name;
        std::optional<std::string> file;  // the answered mail's file; none: it is missing
        std::vector<std::string> rcpts;
        std::vector<std::string> rows;   // outbox.to_addr in order
        std::vector<std::string> sends;  // envelope recipients in order
    };
    const std::string form = "From: Web Form <webform@site.example>\r\nTo: office@corp.example\r\n";
    // The Reply-To is read from the answered mail's file, headers only, whatever its line ends and
    // even when folded, encoded or with white space before the colon; each of its mailboxes
    // becomes its own recipient, decoded in the stored row. With no Reply-To mailbox or no file,
    // the inbox row's from_addr is used, which is why the LF case expects the display name the
    // file's own From lacks. Duplicates, compared without case and without brackets, keep their
    // first position and spelling.
    const std::vector<Case> cases = {
        {"contact form: the Reply-To, the colleague in Cc stays",
         form + "Reply-To: Carla Customer <carla@cust.example>\r\nSubject: Question\r\n\r\nHello\r\n",
         {placeholder, "colleague@cust.example"},
         {"Carla Customer <carla@cust.example>", "colleague@cust.example"},
         {"carla@cust.example", "colleague@cust.example"}},
        {"Reply-To of two mailboxes, folded, encoded, white space before the colon",
         form + "reply-to : =?utf-8?q?J=C3=B6rg?= <joerg@cust.example>,\r\n \"Doe, Ann\" <ann@cust.example>\r\n\r\nx",
         {"first@x.example", placeholder},
         {"first@x.example", "J\xC3\xB6rg <joerg@cust.example>", "\"Doe, Ann\" <ann@cust.example>"},
         {"first@x.example", "joerg@cust.example", "ann@cust.example"}},
        {"LF line ends; a Reply-To in the body does not count",
         std::string("From: webform@site.example\nSubject: s\n\nReply-To: body@cust.example\n"),
         {placeholder},
         {"Web Form <webform@site.example>"},
         {"webform@site.example"}},
        {"a Reply-To without a mailbox: the From", form + "Reply-To: undisclosed-recipients:;\r\n\r\nx",
         {placeholder},
         {"Web Form <webform@site.example>"},
         {"webform@site.example"}},
        {"the file is gone: the From", std::nullopt, {placeholder}, {"Web Form <webform@site.example>"},
         {"webform@site.example"}},
        {"the resolved address given again, in other letter case, and twice more",
         form + "Reply-To: Carla Customer <carla@cust.example>\r\n\r\nx",
         {placeholder, "CARLA@Cust.Example", "colleague@cust.example", "<Colleague@CUST.example>", placeholder},
         {"Carla Customer <carla@cust.example>", "colleague@cust.example"},
         {"carla@cust.example", "colleague@cust.example"}},
        {"a recipient given twice without any placeholder", std::nullopt,
         {"bob@x.example", "carol@x.example", "BOB@x.example"},
         {"bob@x.example", "carol@x.example"},
         {"bob@x.example", "carol@x.example"}},
    };
    std::int64_t uid = 100;
    std::size_t rows_before = 0;
    for (const auto& c : cases) {
        const std::string id = "<answered-" + std::to_string(uid) + "@site.example>";
        // The answered mail's From is always the web form; the file decides whether a Reply-To
        // overrides it.
        add_answered_mail(id, "Web Form <webform@site.example>", c.file, uid);
        uid += 10;
        sent_.clear();
        auto out = run(mail_session(c.rcpts, "In-Reply-To: " + id + "\r\nSubject: Re: Question\r\n\r\nok\r\n.\r\n"));
        // Every RCPT, duplicates included, gets a reply, so the reply count uses the full
        // recipient list.
        EXPECT_EQ(final_replies(out, c.rcpts.size()),
                  (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}))
            << c.name;
        auto rows = outbox();
        std::vector<std::string> to;
        for (std::size_t i = rows_before; i < rows.size(); ++i) to.push_back(rows[i]["to_addr"]);
        rows_before = rows.size();
        EXPECT_EQ(to, c.rows) << c.name;
        std::vector<std::string> sent;
        for (auto& m : sent_) sent.push_back(m.to);
        EXPECT_EQ(sent, c.sends) << c.name;
    }
}

TEST_F(SmtpSessionTest, MailTextEdges) {
    // Only the terminating line: an empty copy and an empty body.
    auto out = run(mail_session({"a@x.example"}, ".\r\n"));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(read_text(rows[0]["file_path"]), "");
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_NE(sent_[0].text.find("Subject: (No Subject)"), std::string::npos);

    // A close before the terminating line delivers nothing, wherever it comes.
    for (std::string cut : {"", "Subject: cut\r\n", "Subject: cut\r\n\r\npartial line", "Subject: x\r\n\r\n..\r\n"}) {
        sent_.clear();
        out = run(mail_session({"a@x.example"}, cut, false));
        EXPECT_EQ(final_replies(out, 1), std::vector<std::string>{}) << cut;
        EXPECT_TRUE(status_.has_value()) << cut;
        EXPECT_EQ(outbox().size(), 1u) << cut;
        EXPECT_TRUE(sent_.empty()) << cut;
    }

    // Several mails in one session, each with its own recipients.
    sent_.clear();
    // A delivered mail empties the recipient list: the DATA right after it gets 503, then a new
    // RCPT and DATA deliver a second mail in the same session.
    std::string two = mail_session({"a@x.example"}, "Subject: one\r\n\r\n1\r\n.\r\n", false) +
                      "DATA\r\nRCPT TO:<b@x.example>\r\nDATA\r\nSubject: two\r\n\r\n2\r\n.\r\nQUIT\r\n";
    out = run(two);
    // final_replies skips the first mail's setup replies for its one recipient, so everything from
    // the first mail's outcome on is compared.
    EXPECT_EQ(final_replies(out, 1),
              (std::vector<std::string>{"250 Message accepted for delivery", "503 Bad sequence of commands", "250 OK",
                                        "354 End data with <CR><LF>.<CR><LF>", "250 Message accepted for delivery",
                                        "221 Bye"}));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].to, "b@x.example");
}

TEST_F(SmtpSessionTest, OverLargeMailIsRefusedAndNotStored) {
    // Lines of 998 octets plus CR LF, 1000 in all, stay within the line limit, so only the total
    // size exceeds the maximum.
    std::string line(998, 'x');
    line += "\r\n";
    std::string text;
    text.reserve(kSmtpMaxMessageSize + 4096);
    while (text.size() <= kSmtpMaxMessageSize) text += line;
    // Data is added while the size is at most the maximum, so the text ends strictly over it. The
    // NOOP after the dot shows that the session reads past the refused mail and goes on.
    text += ".\r\nNOOP\r\n";
    auto out = run(mail_session({"a@x.example"}, text));
    EXPECT_EQ(final_replies(out, 1),
              (std::vector<std::string>{"552 5.3.4 Message size exceeds fixed maximum message size", "250 OK",
                                        "221 Bye"}));
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(sent_.empty());
}

// What the sessions of one batch got: the final replies of each, and the
// outbox rows, files and upstream sends of the mails that were kept.
struct BatchOutcome {
    std::vector<std::vector<std::string>> replies;
    std::vector<std::string> stored, sent;
};

// The reply for a mail whose rows and files were all stored.
const std::string kStored = "250 Message accepted for delivery";
// The reply for a mail the store could not keep.
const std::string kNotStored = "451 4.3.0 Mail could not be stored, try again later";

// Sessions that deliver at the same time have their rows written in one
// transaction: a mail the database refuses fails its own session alone,
// whether the error undoes one statement or the whole transaction.
TEST_F(SmtpSessionTest, SessionsDeliveringTogetherKeepTheirOwnRows) {
    // Two triggers: RAISE(ABORT) undoes only the refused INSERT, RAISE(ROLLBACK) undoes the whole
    // transaction, batched rows of other sessions included. Both must fail only their own mail.
    ASSERT_TRUE(db_.call([](Db& db) {
        return db.exec_script(
            "CREATE TRIGGER refuse_row BEFORE INSERT ON outbox WHEN NEW.to_addr LIKE 'refused%' "
            "BEGIN SELECT RAISE(ABORT, 'row refused'); END;"
            "CREATE TRIGGER undo_all BEFORE INSERT ON outbox WHEN NEW.to_addr LIKE 'undo%' "
            "BEGIN SELECT RAISE(ROLLBACK, 'transaction undone'); END;");
    }));
    // One mail per session; a mail of two recipients is kept whole or not at all.
    const std::vector<std::vector<std::string>> mails = {
        {"a@x.example"}, {"undo@x.example"}, {"b@x.example"}, {"refused@x.example"},
        {"c@x.example", "d@x.example"}, {"e@x.example", "undo2@x.example"}, {"f@x.example"},
        {"g@x.example", "refused2@x.example"}, {"undo3@x.example"}, {"h@x.example"},
    };
    // Ten sessions, one mail each; a mail is good only if none of its recipients starts with
    // "undo" or "refused", so {"e@…", "undo2@…"} loses its good row too.
    std::vector<std::string> inputs;
    for (const auto& m : mails) inputs.push_back(mail_session(m, "Subject: together\r\n\r\nbody\r\n.\r\n"));
    // The same inputs run once as a forced single batch and once with the sessions free, clearing
    // the outbox, its files and the sends before each pass.
    for (bool one_batch : {true, false}) {
        SCOPED_TRACE(one_batch ? "one batch" : "as they come");
        ASSERT_TRUE(db_.call([](Db& db) { return db.execute("DELETE FROM outbox"); }));
        fs::remove_all("emails/outbox");
        sent_.clear();
        auto outs = run_together(inputs, 1 << 20, one_batch);
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < mails.size(); ++i) {
            bool good = std::none_of(mails[i].begin(), mails[i].end(), [](const std::string& r) {
                return r.starts_with("undo") || r.starts_with("refused");
            });
            // Every session ends normally even when its mail was not stored.
            EXPECT_TRUE(statuses_[i]) << mails[i][0];
            EXPECT_EQ(final_replies(outs[i], mails[i].size()), (std::vector<std::string>{good ? kStored : kNotStored,
                                                                                         "221 Bye"}))
                << mails[i][0];
            if (good) kept.insert(kept.end(), mails[i].begin(), mails[i].end());
        }
        std::sort(kept.begin(), kept.end());
        auto rows = outbox();
        std::vector<std::string> stored, uids, paths;
        for (auto& row : rows) {
            stored.push_back(row["to_addr"]);
            uids.push_back(row["pop3_uid"]);
            // relative() turns "./emails/outbox/…" into "emails/outbox/…", the form outbox_files
            // returns.
            paths.push_back(fs::relative(row["file_path"]).string());
        }
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, kept);
        std::set<std::string> distinct(uids.begin(), uids.end());
        // No two kept rows share a POP3 uid, even when they were written in one transaction.
        EXPECT_EQ(distinct.size(), uids.size());
        // No file that no row names.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(outbox_files(), paths);
        // Only the mails whose rows were kept went upstream.
        std::vector<std::string> sent;
        for (auto& m : sent_) sent.push_back(m.to);
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, kept);
    }
}

// A COMMIT that fails (here a deferred foreign key the batch's last insert
// broke) fails every mail of its transaction, each with an answer.
TEST_F(SmtpSessionTest, AFailedCommitIsAnsweredForEveryMailOfItsBatch) {
    // The foreign key is deferred, so inserting -1 passes at first and only the COMMIT fails. The
    // trigger fires on the third mail's row, and all four mails were batched into that one
    // transaction.
    ASSERT_TRUE(db_.call([](Db& db) {
        return db.exec_script(
            "CREATE TABLE commit_check (employee_id INTEGER REFERENCES employees(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TRIGGER break_commit AFTER INSERT ON outbox WHEN NEW.to_addr = 'late@x.example' "
            "BEGIN INSERT INTO commit_check VALUES (-1); END;");
    }));
    const std::vector<std::string> rcpts = {"a@x.example", "b@x.example", "late@x.example", "c@x.example"};
    std::vector<std::string> inputs;
    for (const auto& r : rcpts) inputs.push_back(mail_session({r}, "Subject: together\r\n\r\nbody\r\n.\r\n"));
    auto outs = run_together(inputs, 1 << 20, true);
    for (std::size_t i = 0; i < rcpts.size(); ++i) {
        EXPECT_TRUE(statuses_[i]) << rcpts[i];
        // Every session gets the not-stored reply, not only the one whose row caused the failure.
        EXPECT_EQ(final_replies(outs[i], 1), (std::vector<std::string>{kNotStored, "221 Bye"})) << rcpts[i];
    }
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(outbox_files(), std::vector<std::string>{});
    EXPECT_TRUE(sent_.empty());
    // The database is whole for the next mail.
    auto out = run(mail_session({"a@x.example"}, "Subject: next\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{kStored, "221 Bye"}));
    EXPECT_EQ(outbox().size(), 1u);
}

// A mail that cannot be kept is answered, leaves no file and no row, sends
// nothing, and the session goes on.
TEST_F(SmtpSessionTest, StoreFailuresAreAnsweredAndLeaveNothing) {
    // Only the second recipient's insert is refused, yet the first recipient's row and file must
    // go too: a mail is kept whole or not at all.
    ASSERT_TRUE(db_.call([](Db& db) {
        return db.exec_script(
            "CREATE TRIGGER refuse_row BEFORE INSERT ON outbox WHEN NEW.to_addr = 'refused@x.example' "
            "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
    }));
    // The NOOP after the mail shows the session keeps going after a store failure.
    const std::string text = "Subject: s\r\n\r\nbody\r\n.\r\nNOOP\r\n";
    // The second recipient's row is refused: the first one's goes too.
    auto out = run(mail_session({"a@x.example", "refused@x.example"}, text));
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{kNotStored, "250 OK", "221 Bye"}));
    EXPECT_TRUE(status_);
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(outbox_files(), std::vector<std::string>{});
    EXPECT_TRUE(sent_.empty());

    // The outbox folder cannot be made.
    fs::remove_all("emails/outbox");
    // A plain file where the outbox folder should be makes it impossible to create.
    std::ofstream("emails/outbox") << "in the way";
    out = run(mail_session({"a@x.example"}, text));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{kNotStored, "250 OK", "221 Bye"}));
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(sent_.empty());
    // With the obstacle gone the same mail is stored and sent once.
    fs::remove("emails/outbox");
    out = run(mail_session({"a@x.example"}, text));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{kStored, "250 OK", "221 Bye"}));
    EXPECT_EQ(sent_.size(), 1u);
}

// Holds every thread of the blocking pool but one with jobs that wait until
// released: jobs are posted one by one until one does not start, which is
// then told to return at once, and the first job lets go of its thread.
// The jobs share their state, so they may end after the holder.
class BusyPool {
public:
    // Posts jobs one at a time and waits up to 200 ms for each to start; the first that does not
    // start is waiting for a full pool. The cap of 1024 ends the loop if the pool never fills.
    BusyPool() : state_(std::make_shared<State>()) {
        constexpr int kMaxThreads = 1024;
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        for (int i = 0; i < kMaxThreads; ++i) {
            asio::post(blocking_pool(), [state = state_, i] { state->hold(i); });
            // wait_for returns false on timeout, so job i is the one waiting behind the pool's
            // busy threads.
            if (!s.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return s.running == i + 1; })) {
                // Set under the lock, so the job reads it when it finally runs and returns at once
                // without counting.
                s.skipped = i;  // it waits behind a full pool
                break;
            }
        }
        // Releases job 0 only. Its thread then runs the skipped job, which returns at once,
        // leaving exactly one pool thread free.
        s.first_free = true;
        s.changed.notify_all();
    }
    // Releasing in the destructor ends every held job even when the test fails; the shared state
    // lets late jobs finish after this object is gone.
    ~BusyPool() { release(); }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Jobs that have started and are holding a thread.
        int running = 0;
        // -1 means no job was skipped, which is the case when the 1024 cap was reached.
        int skipped = -1;
        bool first_free = false;
        bool released = false;

        void hold(int index) {
            std::unique_lock lock(mutex);
            if (index == skipped) return;
            ++running;
            changed.notify_all();
            // Held jobs wait until release(); job 0 can also leave once first_free is set.
            changed.wait(lock, [&] { return released || (index == 0 && first_free); });
        }
    };
    // Shared with every posted job, so the state outlives the holder.
    std::shared_ptr<State> state_;
};

// A mail is kept while every other thread of the blocking pool is busy: the
// flushes it spreads over two threads never wait for a second free one.
TEST_F(SmtpSessionTest, StoreNeedsOneFreeBlockingThread) {
    // While busy lives, exactly one thread of the blocking pool is free.
    BusyPool busy;
    std::atomic<bool> done{false}, rescued{false};
    // Polls every 100 ms for up to about 20 s. If the session is still not done, it frees the pool
    // so the test fails with a message instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            rescued = true;
            busy.release();
        }
    });
    // Two recipients make two file flushes, which must share the one free thread.
    auto out = run(mail_session({"a@x.example", "b@x.example"}, "Subject: s\r\n\r\nbody\r\n.\r\n"));
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the delivery waited for a second pool thread";
    EXPECT_EQ(final_replies(out, 2), (std::vector<std::string>{kStored, "221 Bye"}));
    EXPECT_EQ(outbox().size(), 2u);
    EXPECT_EQ(outbox_files().size(), 2u);
    EXPECT_EQ(sent_.size(), 2u);
}

// The text is scanned out of the reads: the same copy whatever the reads'
// sizes, with the dot-stuffing undone and the line ends' CRs as received.
TEST_F(SmtpSessionTest, MailTextIsTheSameWhateverTheReads) {
    // Pairs of wire text and stored copy. The dot-stuffing is undone, only ". " with nothing else
    // on the line is content rather than the end, and the line end before the terminating line is
    // dropped: "a\r\n..b\r\n.c\r\n\r\nend\r\n.\r\n" stores "a\r\n.b\r\nc\r\n\r\nend". Lone CRs
    // stay.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n..b\r\n.c\r\n\r\nend\r\n.\r\n", "a\r\n.b\r\nc\r\n\r\nend"},
        {"x\r\r\n.\r\r\n", "x"},
        {"\r\r\n\n.\n", "\r\n"},
        {"a\rb\r\r\rc\r\n.\r\n", "a\rb\r\r\rc"},
        {".\r.\r\n.\r\n", "\r."},
        {"..\r\n...\r\n. \r\n.\r\n", ".\r\n..\r\n "},
        {"\r\n\r\n\r\n.\r\n", "\r\n\r\n"},
        {std::string(20000, 'l') + "\r\n." + std::string(17000, 'm') + "\r\n.\r\n",
         std::string(20000, 'l') + "\r\n" + std::string(17000, 'm')},
    };
    for (const auto& [wire, stored] : cases) {
        // Reads of 1, 2 and 3 octets split CR from LF and the dots from their lines; 1 MiB reads
        // everything at once.
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1) << 20}) {
            // Each run starts with an empty outbox so the single row checked is the new one.
            fs::remove_all("emails/outbox");
            ASSERT_TRUE(db_.call([](Db& db) { return db.execute("DELETE FROM outbox"); }));
            auto out = run(mail_session({"a@x.example"}, wire + "NOOP\r\n"), chunk);
            EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{kStored, "250 OK", "221 Bye"}))
                << wire.substr(0, 40) << " chunk " << chunk;
            auto rows = outbox();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(read_text(rows[0]["file_path"]), stored) << wire.substr(0, 40) << " chunk " << chunk;
        }
    }
}

// The message as the transport sees it: the head followed by the body.
std::string whole(const UpstreamMessage& m) { return m.head + std::string(m.body); }

// The length of the longest CR LF line of `text`.
std::size_t longest_line(std::string_view text) {
    // The last piece runs to the end of the text: "ab\r\ncde" gives 3. A trailing CR LF adds no
    // empty line.
    std::size_t longest = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find("\r\n", at), text.size());
        longest = std::max(longest, end - at);
        at = end + 2;
    }
    return longest;
}

// `body` decoded from its transfer encoding.
std::string decoded(std::string_view body, BodyEncoding encoding) {
    // A decoder state for base64 or quoted-printable, chosen by `encoding`.
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding == BodyEncoding::Base64 ? GMIME_CONTENT_ENCODING_BASE64
                                                                         : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    // The buffer is sized by g_mime_encoding_outlen as an upper bound and cut to the length the
    // single decoding step reports.
    std::string out(g_mime_encoding_outlen(&state, body.size()), '\0');
    out.resize(g_mime_encoding_step(&state, body.data(), body.size(), out.data()));
    return out;
}

// One line without a line break, as long as a large mail: kept and sent
// whole, the upstream copy encoded as it is sent.
TEST_F(SmtpSessionTest, OneLongLineWithoutALineBreak) {
    // 1000-octet runs of 'a' to 'z' in turn until the line reaches 6 MiB (6,291,456 octets), with
    // no line break anywhere.
    std::string line = "Note: ";
    for (std::size_t i = 0; line.size() < (6u << 20); ++i) line += std::string(1000, static_cast<char>('a' + i % 26));
    // 4093 is not a multiple of 1000, so reads end at changing places within the runs.
    for (std::size_t chunk : {std::size_t(4093), std::size_t(1) << 20}) {
        fs::remove_all("emails/outbox");
        ASSERT_TRUE(db_.call([](Db& db) { return db.execute("DELETE FROM outbox"); }));
        sent_.clear();
        auto out = run(mail_session({"a@x.example"}, line + "\r\n.\r\n"), chunk);
        EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{kStored, "221 Bye"})) << chunk;
        auto rows = outbox();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(read_text(rows[0]["file_path"]) == line) << chunk;
        // The text has no blank line, so there is no header and no Subject; the whole line is the
        // mail's body.
        EXPECT_EQ(rows[0]["subject"], "");
        ASSERT_EQ(sent_.size(), 1u);
        const std::string& sent = sent_[0].text;
        auto body_at = sent.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_NE(sent.substr(0, body_at).find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
        std::string_view body = std::string_view(sent).substr(body_at + 4);
        // Quoted-printable keeps every upstream line within 76 octets, and decoding gives back the
        // single long line.
        EXPECT_LE(longest_line(body), 76u);
        EXPECT_TRUE(decoded(body, BodyEncoding::QuotedPrintable) == line) << chunk;
    }
}

TEST_F(SmtpSessionTest, EachRecipientIsHandledOnItsOwn) {
    // The display name holds a comma without quotes; upstream it must be quoted.
    add_answered_mail("<comma@outside.test>", "Doe, John <doe@outside.test>");
    struct Case {
        const char* name;
        std::vector<std::string> rcpts;  // RCPT TO arguments as the client writes them
        std::string head;                // header lines before the body
        std::vector<std::string> rows;   // outbox.to_addr in order
        std::vector<std::pair<std::string, std::string>> sends;  // envelope recipient, To header
        std::string reply;
    };
    const std::string placeholder(HIDDEN_ADDRESS_PLACEHOLDER);
    // When every recipient is unusable, the reply counts them as refused, here 1 of 1.
    const std::string refused1 = "554 5.0.0 Upstream delivery refused for 1 of 1 recipients";
    // Unusable RCPT arguments (a local name, an empty address, several mailboxes in one) are left
    // out without affecting the others. A trailing comment becomes the upstream display name,
    // while the row keeps the address as written.
    const std::vector<Case> cases = {
        {"good", {"<bob@ext.example>"}, "", {"bob@ext.example"}, {{"bob@ext.example", "To: bob@ext.example"}},
         "250 Message accepted for delivery"},
        {"local name", {"<bob>"}, "", {}, {}, refused1},
        {"empty", {"<>"}, "", {}, {}, refused1},
        {"several mailboxes", {"<a@ext.example, b@ext.example>"}, "", {}, {}, refused1},
        {"display name with comma, from the answered mail", {"<" + placeholder + ">"},
         "In-Reply-To: <comma@outside.test>\r\n", {"Doe, John <doe@outside.test>"},
         {{"doe@outside.test", "To: \"Doe, John\" <doe@outside.test>"}}, "250 Message accepted for delivery"},
        {"with comment", {"carol@ext.example (Carol)"}, "", {"carol@ext.example (Carol)"},
         {{"carol@ext.example", "To: Carol <carol@ext.example>"}}, "250 Message accepted for delivery"},
        {"a bad one between good ones: the others got it", {"<good1@ext.example>", "<bob>", "<good2@ext.example>"}, "",
         {"good1@ext.example", "good2@ext.example"},
         {{"good1@ext.example", "To: good1@ext.example"}, {"good2@ext.example", "To: good2@ext.example"}},
         "250 Message accepted for delivery"},
    };
    std::size_t rows_before = 0;
    for (const auto& c : cases) {
        sent_.clear();
        // No EHLO, MAIL or QUIT: the replies are the greeting, AUTH, one per RCPT, the 354, the
        // mail's outcome and the NOOP, i.e. 2 + recipients + 3 lines.
        std::string input = "AUTH LOGIN " + base64_encode("alice") + " " + base64_encode("s3cret") + "\r\n";
        for (const auto& r : c.rcpts) input += "RCPT TO:" + r + "\r\n";
        input += "DATA\r\n" + c.head + "Subject: s\r\n\r\nbody\r\n.\r\nNOOP\r\n";
        auto lines = reply_lines(run(input));
        ASSERT_EQ(lines.size(), 2 + c.rcpts.size() + 3) << c.name;
        // The session goes on after the reply.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{c.reply, "250 OK"})) << c.name;
        EXPECT_TRUE(status_.has_value()) << c.name;
        auto rows = outbox();
        std::vector<std::string> to;
        for (std::size_t i = rows_before; i < rows.size(); ++i) to.push_back(rows[i]["to_addr"]);
        rows_before = rows.size();
        EXPECT_EQ(to, c.rows) << c.name;
        ASSERT_EQ(sent_.size(), c.sends.size()) << c.name;
        for (std::size_t i = 0; i < sent_.size(); ++i) {
            EXPECT_EQ(sent_[i].to, c.sends[i].first) << c.name;
            EXPECT_NE(sent_[i].text.find(c.sends[i].second + "\r\n"), std::string::npos) << c.name << sent_[i].text;
        }
    }
}

TEST_F(SmtpSessionTest, DisplayNamesAreQuotedAsNeeded) {
    // Display names holding a parenthesis or a comma are quoted in the upstream From; a plain one
    // is not.
    const std::pair<const char*, const char*> cases[] = {
        {"Acme (Support)", "From: \"Acme (Support)\" <no-reply@example.com>"},
        {"Sales, Europe", "From: \"Sales, Europe\" <no-reply@example.com>"},
        {"Corvane Office", "From: Corvane Office <no-reply@example.com>"},
    };
    for (auto [name, from] : cases) {
        smtp_.display_name = name;
        sent_.clear();
        auto out = run(mail_session({"a@x.example"}, "Subject: s\r\n\r\nb\r\n.\r\n"));
        EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
        ASSERT_EQ(sent_.size(), 1u) << name;
        EXPECT_NE(sent_[0].text.find(std::string(from) + "\r\n"), std::string::npos) << sent_[0].text;
    }
}

TEST_F(SmtpSessionTest, MailTextIsBytesAndHeadersAreUnfolded) {
    // iso-8859-1 in 8 bits, a folded Subject and In-Reply-To.
    const std::string text = "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n"
                             "Subject: Caf\xe9 and a long\r\n\tfolded subject\r\n\r\nGr\xfc\xdf\x65 aus K\xf6ln\r\n";
    // The stored copy keeps the ISO-8859-1 octets as they came, minus the final line end.
    auto out = run(mail_session({"a@x.example"}, text + ".\r\n"));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(read_text(rows[0]["file_path"]) + "\r\n", text);
    // The row's subject is unfolded with the tab kept, and the invalid UTF-8 octet becomes the
    // replacement character EF BF BD.
    EXPECT_EQ(rows[0]["subject"], "Caf\xEF\xBF\xBD and a long\tfolded subject");
    ASSERT_EQ(sent_.size(), 1u);
    // Upstream the 8-bit body and its Content-Transfer-Encoding stay as sent.
    EXPECT_NE(sent_[0].text.find("\r\n\r\nGr\xfc\xdf\x65 aus K\xf6ln"), std::string::npos) << sent_[0].text;
    EXPECT_NE(sent_[0].text.find("Content-Transfer-Encoding: 8bit"), std::string::npos) << sent_[0].text;

    sent_.clear();
    out = run(mail_session({"b@x.example"}, "Subject: =?utf-8?q?caf=C3=A9?= and a\r\n long one\r\n\r\nx\r\n.\r\n"));
    EXPECT_EQ(final_replies(out, 1), (std::vector<std::string>{"250 Message accepted for delivery", "221 Bye"}));
    // An encoded word stays encoded in the row; only the folding is removed.
    EXPECT_EQ(outbox().back()["subject"], "=?utf-8?q?caf=C3=A9?= and a long one");
    ASSERT_EQ(sent_.size(), 1u);
    auto at = sent_[0].text.find("Subject: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts the Subject value out of the upstream text: 9 octets for "Subject: ", up to the next CR
    // LF.
    std::string subject = sent_[0].text.substr(at + 9, sent_[0].text.find("\r\n", at) - at - 9);
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, subject.c_str()));
    EXPECT_STREQ(decoded.get(), "café and a long one") << subject;
}

// ---- headers and the upstream message -----------------------------------------------

// The lines as the relay keeps them: joined with CR LF, no line end after the last.
std::string joined(const std::vector<std::string>& lines) {
    // {"a", "b"} gives "a\r\nb"; an empty list gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
    return out;
}

TEST(SmtpDelivery, ScanMailHeaders) {
    struct Case {
        std::vector<std::string> lines;
        std::string subject;
        std::optional<std::string> in_reply_to;
        std::string body;
    };
    // Header names ignore case and the last Subject wins, trimmed. A bracketed In-Reply-To id is
    // preferred, the first one when several are given, even over an earlier plain one, else the
    // first plain value; an empty value gives none. Folded lines join with their leading white
    // space kept. Text with no blank line is all body, and a continuation line at the start
    // belongs to the header before it.
    const std::vector<Case> cases = {
        {{"Subject: a", "SUBJECT:b ", "", "x", "y"}, "b", std::nullopt, "x\r\ny"},
        {{"In-Reply-To:  <1@a> <2@b>", ""}, "", "<1@a>", ""},
        {{"In-Reply-To: plain-id  ", "in-reply-to: <3@c>", ""}, "", "<3@c>", ""},
        {{"In-Reply-To: <4@d>", "In-Reply-To: later", ""}, "", "<4@d>", ""},
        {{"In-Reply-To: first", "In-Reply-To: second", ""}, "", "first", ""},
        {{"In-Reply-To:", ""}, "", std::nullopt, ""},
        {{"Subject: no blank", "line two"}, "no blank", std::nullopt, "Subject: no blank\r\nline two"},
        {{"X: 1", " Subject: folded is not a header", "", "Subject: in body"}, "", std::nullopt, "Subject: in body"},
        {{"Subject: first", " second", "\tthird", "X: y", ""}, "first second\tthird", std::nullopt, ""},
        {{"In-Reply-To:", " <5@e>", ""}, "", "<5@e>", ""},
        {{"Subject: =?utf-8?q?caf=C3=A9?="}, "=?utf-8?q?caf=C3=A9?=", std::nullopt, "Subject: =?utf-8?q?caf=C3=A9?="},
        {{}, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::string text = joined(c.lines);
        auto h = scan_mail_headers(text);
        EXPECT_EQ(h.subject, c.subject) << text;
        EXPECT_EQ(h.in_reply_to, c.in_reply_to) << text;
        // body_begin is an offset into the scanned text; received_mail must agree on the same
        // body.
        EXPECT_EQ(text.substr(h.layout.body_begin), c.body) << text;
        EXPECT_EQ(received_mail(text).body(), c.body) << text;
    }
}

// Builds a received mail from the lines joined the way the relay stores them.
ReceivedMail received(const std::vector<std::string>& lines) { return received_mail(joined(lines)); }

TEST(SmtpDelivery, UpstreamMessageKeepsTheMimeBody) {
    SmtpConfig smtp;
    smtp.from_address = "no-reply@corp.example";
    smtp.display_name = "Corvane";
    // A multipart mail with a folded boundary parameter, a client Message-ID and an encoded
    // subject.
    std::vector<std::string> lines = {
        "From: Alice <alice@corp.example>",
        "Message-ID: <client-1@corp.example>",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed;",
        " boundary=\"XYZ\"",
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?=",
        "",
        "--XYZ",
        "Content-Type: text/html; charset=utf-8",
        "",
        "<p>Hi</p>",
        "--XYZ",
        "Content-Type: application/pdf; name=a.pdf",
        "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=a.pdf",
        "",
        "JVBERi0xLjQKJcfsj6IK",
        "--XYZ--",
    };
    const ReceivedMail mail = received(lines);
    auto m = build_upstream_message(smtp, "Bob <bob@ext.example>", mail, now_utc());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->envelope_from, "no-reply@corp.example");
    EXPECT_EQ(m->envelope_to, "bob@ext.example");
    // The body goes from where it was received, after the header.
    EXPECT_EQ(m->body.data(), mail.body().data());
    EXPECT_EQ(m->body.size(), mail.body().size());
    EXPECT_TRUE(m->head.ends_with("\r\n\r\n")) << m->head;
    const std::string t = whole(*m);
    EXPECT_NE(t.find("From: Corvane <no-reply@corp.example>\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("To: Bob <bob@ext.example>\r\n"), std::string::npos) << t;
    // The folded boundary parameter comes out unfolded and without its quotes.
    EXPECT_NE(t.find("boundary=XYZ"), std::string::npos) << t;
    EXPECT_NE(t.find("multipart/mixed"), std::string::npos) << t;
    // The client's own Message-ID is not carried upstream.
    EXPECT_EQ(t.find("client-1@corp.example"), std::string::npos) << t;
    EXPECT_NE(t.find("\r\n\r\n" + std::string(mail.body())), std::string::npos) << t;
    // The encoded subject goes up encoded once and reads back as written.
    auto subject_at = t.find("Subject: ");
    ASSERT_NE(subject_at, std::string::npos);
    std::string subject = t.substr(subject_at + 9, t.find("\r\n", subject_at) - subject_at - 9);
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, subject.c_str()));
    EXPECT_STREQ(decoded.get(), "Grüße") << subject;

    // Without MIME headers: UTF-8 text in a 7-bit transfer encoding; a body
    // that needs one is encoded into the message, 7-bit text goes as it is.
    const std::string long_line(1200, 'w');
    // Mails without MIME headers: non-ASCII text goes as base64, a line too long for SMTP as
    // quoted-printable, and 7-bit text with no transfer encoding and its body as received.
    const struct {
        std::vector<std::string> lines;
        const char* encoding;
        bool as_received;
    } plain_cases[] = {
        {{"Subject: x", "", "Grüße aus Köln"}, "Content-Transfer-Encoding: base64", false},
        {{"Subject: x", "", "a line longer than SMTP allows:", long_line}, "Content-Transfer-Encoding: quoted-printable",
         false},
        {{"Subject: x", "", "", "plain", "", ".", "7-bit text"}, nullptr, true},
        {{"Subject: only a header"}, nullptr, true},
    };
    for (const auto& c : plain_cases) {
        const ReceivedMail text_mail = received(c.lines);
        auto plain = build_upstream_message(smtp, "bob@ext.example", text_mail, now_utc());
        ASSERT_TRUE(plain);
        const std::string p = whole(*plain);
        EXPECT_NE(p.find("charset=utf-8"), std::string::npos) << p;
        if (c.encoding) {
            EXPECT_NE(p.find(std::string(c.encoding) + "\r\n"), std::string::npos) << p;
        } else {
            EXPECT_EQ(p.find("Content-Transfer-Encoding"), std::string::npos) << p;
        }
        // Every octet going upstream is 7-bit.
        for (unsigned char ch : p) EXPECT_LT(ch, 0x80);
        // An encoded body is carried in the head, so the body view is empty; a body sent as
        // received is empty only when the mail has none.
        EXPECT_EQ(plain->body.empty(), !c.as_received || text_mail.body().empty()) << p;
        if (c.as_received) {
            EXPECT_TRUE(p.ends_with("\r\n\r\n" + std::string(text_mail.body()))) << p;
        }
    }

    // An empty string, a non-address, two mailboxes or an empty address cannot be the upstream
    // recipient.
    for (const char* bad : {"", "not an address", "a@b.example, c@d.example", "<>"}) {
        EXPECT_FALSE(build_upstream_message(smtp, bad, received({"x"}), now_utc())) << bad;
    }
}

// A body encoded while it is sent: the header GMime writes for it, and the
// body in lines of at most 76 bytes that decode to the body as received,
// whatever the reads.
TEST(SmtpDelivery, StreamedBodyIsEncodedWhileItIsRead) {
    SmtpConfig smtp;
    smtp.from_address = "no-reply@corp.example";
    smtp.display_name = "Corvane";
    // Bodies that need encoding: UTF-8 text and a header-less run of 0xE9 octets go as base64; a
    // 300,000-octet line, lone CRs, a trailing space and a tab-only line go as quoted-printable.
    const std::vector<std::pair<std::vector<std::string>, BodyEncoding>> bodies = {
        {{"Subject: x", "", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "", "zwei = drei "}, BodyEncoding::Base64},
        {{"Subject: x", "", std::string(300000, 'w'), "From me", ".dot", "end"}, BodyEncoding::QuotedPrintable},
        {{std::string(200000, '\xe9')}, BodyEncoding::Base64},
        {{"Subject: x", "", "a\rb", std::string(1077, 'y') + " ", "\t", ""}, BodyEncoding::QuotedPrintable},
    };
    // One date for both builds, so the held and streamed heads can match exactly.
    const SystemTime date = now_utc();
    for (const auto& [lines, encoding] : bodies) {
        const ReceivedMail mail = received(lines);
        // The held build carries the whole encoded message; the streamed one carries only the head
        // plus a view of the received body to encode while reading.
        auto held = build_upstream_message(smtp, "bob@ext.example", mail, date);
        auto streamed = build_upstream_message(smtp, "bob@ext.example", mail, date, BodyPlacement::Streamed);
        ASSERT_TRUE(held && streamed);
        EXPECT_EQ(streamed->encoding, encoding);
        EXPECT_EQ(streamed->body.data(), mail.body().data());
        const std::string held_text = whole(*held);
        // The streamed head equals the held message up to and including its blank line.
        EXPECT_EQ(streamed->head, held_text.substr(0, held_text.find("\r\n\r\n") + 4));
        for (std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(1) << 20}) {
            // A fresh reader per chunk size; each read fills up to `chunk` octets and returns 0 at
            // the end.
            UpstreamMessageReader reader(*streamed);
            std::string text;
            std::string piece(chunk, '\0');
            while (std::size_t n = reader.read(piece.data(), chunk)) text.append(piece, 0, n);
            ASSERT_TRUE(text.starts_with(streamed->head));
            const std::string_view body = std::string_view(text).substr(streamed->head.size());
            EXPECT_LE(longest_line(body), 76u);
            EXPECT_TRUE(decoded(body, encoding) == mail.body()) << lines[0].substr(0, 20) << " chunk " << chunk;
        }
    }
}

TEST(SmtpDelivery, Replies) {
    // A failed recipient whose flag marks the failure as permanent or transient.
    auto failed = [](bool permanent) { return FailedRecipient{"x@y.example", permanent, "", "why"}; };
    struct Case {
        DeliveryOutcome outcome;
        std::string reply;
    };
    // An outcome is the number sent, the failed recipients and an optional refused-log-in reply.
    // Any successful send gives 250, even beside failures or a refused log-in. With none sent, a
    // refused log-in gives 451 4.7.0 quoting the reply, any transient failure gives 451 4.4.0, and
    // only all-permanent failures give 554 5.0.0.
    const std::vector<Case> cases = {
        {{3, {}, std::nullopt}, "250 Message accepted for delivery"},
        {{2, {failed(false)}, std::nullopt}, "250 Message accepted for delivery"},
        {{1, {failed(true), failed(true)}, "535 no"}, "250 Message accepted for delivery"},
        {{0, {failed(true), failed(false), failed(true)}, std::nullopt},
         "451 4.4.0 Upstream delivery failed for 3 of 3 recipients"},
        {{0, {failed(true), failed(true), failed(true)}, std::nullopt},
         "554 5.0.0 Upstream delivery refused for 3 of 3 recipients"},
        {{0, {failed(true), failed(false)}, "535 5.7.8 no"}, "451 4.7.0 Upstream log-in refused: 535 5.7.8 no"},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery_reply(c.outcome), c.reply);
}

}  // namespace
}  // namespace corvane
