// The POP3 session without sockets: command lines in, replies out, with a
// real database and real mail files behind it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/address_hiding.hpp"
#include "common/hidden_address.hpp"
#include "net/memory_stream.hpp"
#include "pop3/pop3_fixture.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_connection.hpp"
#include "pop3/pop3_server.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

using testing::Mailbox;
using testing::run_coro;

// One step of a conversation: the command line and the reply it must get.
// A reply starting with "!" means the command ends the connection with that error.
using Step = std::pair<std::string, std::string>;

// Each test gets a fresh Mailbox, so these rows are the whole database. Messages are numbered by
// pop3_uid, so after login FrontDesk sees message 1 (uid 17, 20 bytes) and message 2 (uid 42, 39
// bytes), which is STAT's "2 59". The employee other owns uid 50.
class Pop3SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The password holds spaces, so the tests check that PASS takes the whole rest of its
        // line.
        front_desk = box.add_employee("FrontDesk", "Se cret Pw");
        other = box.add_employee("other", "pw2");
        // Inactive, so USER refuses this name as an unknown user.
        box.add_employee("gone", "pw3", /*active=*/false);
        // A hash that bcrypt cannot check: USER accepts the name and every PASS fails as a wrong
        // password.
        box.add_employee_with_hash("broken", "$2b$12$not-a-real-hash");
        box.add_mail(front_desk, 17, "Subject: a\r\n\r\n1234\r\n");              // 20 bytes
        // 39 bytes. Its lone full-stop line must be served as "..", which the Transaction case and
        // the stream test check.
        box.add_mail(front_desk, 42, "From: Ann <ann@example.com>\r\n\r\n.\r\nend\r\n");
        // 22 bytes, and other's only mail until a test adds more. FrontDesk must never see it.
        box.add_mail(other, 50, "Subject: theirs\r\n\r\nx\r\n");
    }

    // Read marks are written a moment after the RETR, so that each step of
    // a conversation finds them written.
    Pop3Session session(std::chrono::milliseconds read_mark_interval = std::chrono::milliseconds(1)) {
        // s.db takes the fixture's pool, so rows a test adds or changes after the session starts
        // are seen by the session's later queries.
        Pop3Session s;
        s.db = box.pool();
        s.read_marks = Pop3ReadMarks(read_mark_interval);
        return s;
    }

    // Runs the steps in one session; stops at the first error.
    void converse(Pop3Session& s, const std::vector<Step>& steps) {
        // Each command runs to its end on its own io_context via run_coro, so no two steps
        // overlap.
        for (const auto& [command, expected] : steps) {
            auto got = run_coro(handle_pop3_command(s, command));
            // A RETR's first reply holds only its status line and leaves s.retrieval set.
            // next_retr_part is then called with the reply so far until the retrieval ends, so a
            // step's expected string is the status line plus the whole text. A failing part
            // replaces got with its error, which ends the loop.
            while (got && s.retrieval) {  // the text of a RETR, as the connection sends it
                auto more = run_coro(next_retr_part(s, *got));
                if (!more) got = fail(more.error());
            }
            // For "!Invalid message number", the first 22 characters of the error must equal the
            // text after "!", so a longer error such as the file error only has to start with it.
            // The rest of the steps are skipped.
            if (!expected.empty() && expected.front() == '!') {
                ASSERT_FALSE(got) << command;
                EXPECT_EQ(got.error().message().substr(0, expected.size() - 1), expected.substr(1)) << command;
                return;
            }
            // ASSERT_TRUE in this void helper returns at the first failing step, so later steps
            // never run against a session in an unexpected state.
            ASSERT_TRUE(got) << command << ": " << got.error().message();
            EXPECT_EQ(*got, expected) << command;
        }
    }

    Mailbox box;
    // Row ids of the two employees with mail, set by SetUp and used to move rows between them.
    std::int64_t front_desk = 0, other = 0;
};

// The accepted line echoes the user name as it was sent.
const std::vector<Step> kLogin = {{"USER FrontDesk", "+OK User FrontDesk accepted\r\n"},
                                  {"PASS Se cret Pw", "+OK Mailbox ready\r\n"}};

// Puts the two login steps in front of a case's steps; the vector is taken by value and returned.
std::vector<Step> after_login(std::vector<Step> steps) {
    steps.insert(steps.begin(), kLogin.begin(), kLogin.end());
    return steps;
}

// A whole conversation over the same in-memory stream as the relay's:
// commands sent ahead (pipelined) and cut into reads of any size get their
// replies in order, after the greeting, up to the end the conversation takes.
TEST_F(Pop3SessionTest, ConversationsOverAStream) {
    const std::string greeting = "+OK Corvane POP3 Ready\r\n";
    const std::string login = "+OK User FrontDesk accepted\r\n+OK Mailbox ready\r\n";
    // kPop3MaxLine plus 10 bytes with no line end, so the refusal must come without a line end
    // ever arriving.
    const std::string too_long(kPop3MaxLine + 10, 'a');
    const struct {
        const char* name;
        std::string input, output;
    } cases[] = {
        {"commands up to QUIT",
         "USER FrontDesk\r\nPASS Se cret Pw\r\nSTAT\r\nRETR 1\r\nQUIT\r\nNOOP\r\n",
         greeting + login + "+OK 2 59\r\n+OK 20 octets\r\nSubject: a\r\n\r\n1234\r\n.\r\n"
                            "+OK Corvane POP3 signing off\r\n"},
        {"the peer closes", "USER FrontDesk\nNOOP\n", greeting + "+OK User FrontDesk accepted\r\n"
                                                                  "-ERR Invalid command in this state\r\n"},
        {"a line over the limit", "NOOP\r\n" + too_long, greeting + "-ERR Invalid command in this state\r\n"
                                                                     "-ERR Line too long\r\n"},
    };
    // Each case is run with reads of 1 byte (every line split), 7 bytes (edges at shifting places)
    // and 4096 bytes (the whole input in one read, so every command is pipelined).
    for (const auto& k : cases)
        for (std::size_t chunk : {1u, 7u, 4096u}) {
            Pop3Session s = session();
            // No gate is set, so the input simply ends. MemoryStream fails a read made after the
            // empty read at the end, so ASSERT_TRUE(st) also shows that converse_pop3 stops
            // reading there.
            testing::MemoryStream stream(k.input, chunk);
            Status st = run_coro(converse_pop3(stream, s, "127.0.0.1:1"));
            ASSERT_TRUE(st) << k.name << ": " << st.error().message();
            // In the first case the NOOP after QUIT gets no reply. In the second, bare line feeds
            // still end lines, and a missing QUIT is not an error.
            EXPECT_EQ(stream.output, k.output) << k.name << ", reads of " << chunk;
        }
}

TEST_F(Pop3SessionTest, Authorization) {
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"command words in any case, arguments as sent, password with spaces",
         {{"user FrontDesk", "+OK User FrontDesk accepted\r\n"}, {"pass Se cret Pw", "+OK Mailbox ready\r\n"}}},
        {"user names compare exactly", {{"USER frontdesk", "-ERR Invalid user\r\n"}}},
        {"an unknown user keeps the one accepted before",
         {{"USER FrontDesk", "+OK User FrontDesk accepted\r\n"},
          {"USER nobody", "-ERR Invalid user\r\n"},
          {"PASS Se cret Pw", "+OK Mailbox ready\r\n"}}},
        {"a failed password forgets the user",
         {{"USER FrontDesk", "+OK User FrontDesk accepted\r\n"},
          {"PASS Se cret", "-ERR Invalid password\r\n"},
          {"PASS Se cret Pw", "-ERR USER required first\r\n"}}},
        {"a password differing only in trailing space fails",
         {{"USER FrontDesk", "+OK User FrontDesk accepted\r\n"}, {"PASS Se cret Pw ", "-ERR Invalid password\r\n"}}},
        {"inactive employees cannot log in", {{"USER gone", "-ERR Invalid user\r\n"}}},
        {"a malformed stored hash is a failed login",
         {{"USER broken", "+OK User broken accepted\r\n"}, {"PASS anything", "-ERR Invalid password\r\n"}}},
        {"missing arguments",
         {{"USER", "-ERR USER requires username\r\n"},
          {"PASS x", "-ERR USER required first\r\n"},
          {"USER other", "+OK User other accepted\r\n"},
          {"PASS", "-ERR PASS requires password\r\n"},
          {"PASS   ", "-ERR PASS requires password\r\n"}}},
        {"transaction commands refused",
         {{"STAT", "-ERR Invalid command in this state\r\n"},
          {"QUITTING", "-ERR Invalid command in this state\r\n"},
          {"RETR x", "-ERR Invalid command in this state\r\n"},
          {"  ", "-ERR Invalid command\r\n"},
          {"", "-ERR Invalid command\r\n"},
          {"quit", "+OK Goodbye\r\n"}}},
    };
    // Each case gets its own session, so an accepted USER never carries into the next case.
    // SCOPED_TRACE names the case in any failure.
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        auto s = session();
        converse(s, steps);
    }
}

TEST_F(Pop3SessionTest, Transaction) {
    // A leading plus is accepted ("list +1", "DELE +1"). A number that parses but lies outside
    // 1..n, including 0 and -1, gets "-ERR No such message". One with trailing letters or twenty
    // digits ends the connection.
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"messages are numbered 1..n in pop3_uid order",
         {{"STAT", "+OK 2 59\r\n"},
          {"LIST", "+OK 2 messages\r\n1 20\r\n2 39\r\n.\r\n"},
          {"LIST 2", "+OK 2 39\r\n"},
          {"list +1", "+OK 1 20\r\n"},
          {"LIST 42", "-ERR No such message\r\n"},  // a pop3_uid is no message number
          {"LIST 3", "-ERR No such message\r\n"},
          {"LIST 0", "-ERR No such message\r\n"},
          {"RETR -1", "-ERR No such message\r\n"},
          {"RETR 17", "-ERR No such message\r\n"},
          {"RETR 1", "+OK 20 octets\r\nSubject: a\r\n\r\n1234\r\n.\r\n"}}},
        {"a lone full stop line arrives whole",
         {{"retr 2", "+OK 39 octets\r\nFrom: Ann <ann@example.com>\r\n\r\n..\r\nend\r\n.\r\n"}}},
        {"other commands",
         {{"NOOP", "+OK\r\n"},
          {"USER FrontDesk", "-ERR Unknown command\r\n"},
          {"PASS x", "-ERR Unknown command\r\n"},
          {"QUITTING", "-ERR Unknown command\r\n"},
          {"RETR", "-ERR RETR requires message number\r\n"},
          {"DELE", "-ERR DELE requires message number\r\n"},
          {"DELE 999", "-ERR No such message\r\n"},
          {"DELE 0", "-ERR No such message\r\n"},
          {"DELE +1", "+OK Message 1 deleted\r\n"},
          {"RSET", "+OK Reset successful\r\n"},
          {"\t", "-ERR Invalid command\r\n"}}},
        {"a bad message number ends the connection", {{"RETR x", "!Invalid message number"}}},
        {"LIST checks its number too", {{"LIST 1x", "!Invalid message number"}}},
        {"DELE checks its number too", {{"DELE 99999999999999999999", "!Invalid message number"}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        auto s = session();
        converse(s, after_login(steps));
    }
    // Every case logs in as FrontDesk, and the RETR 1 and retr 2 steps mark 17 and 42 read. Uid 50
    // belongs to other and is never retrieved.
    EXPECT_EQ(box.flag(17, "is_read"), 1);
    EXPECT_EQ(box.flag(42, "is_read"), 1);
    EXPECT_EQ(box.flag(50, "is_read"), 0);
}

TEST_F(Pop3SessionTest, DeletionsApplyAtQuitOnly) {
    {
        auto s = session();
        converse(s, after_login({{"DELE 2", "+OK Message 2 deleted\r\n"},
                                 {"RSET", "+OK Reset successful\r\n"},
                                 {"QUIT", "+OK Corvane POP3 signing off\r\n"}}));
        // RSET undid the DELE before QUIT, so the row stays undeleted.
        EXPECT_EQ(box.flag(42, "is_deleted"), 0);
    }
    {
        auto s = session();
        // A DELE of a message already marked is answered OK again, and STAT still counts it: 2
        // messages, 59 bytes.
        converse(s, after_login({{"DELE 2", "+OK Message 2 deleted\r\n"},
                                 {"DELE 3", "-ERR No such message\r\n"},
                                 {"DELE 2", "+OK Message 2 deleted\r\n"},
                                 {"STAT", "+OK 2 59\r\n"}}));
        EXPECT_EQ(box.flag(42, "is_deleted"), 0);  // not before QUIT
        // After QUIT the session is in Update. NOOP then gets "-ERR Invalid state", while an empty
        // line still gets "-ERR Invalid command".
        converse(s, {{"quit", "+OK Corvane POP3 signing off\r\n"},
                     {"NOOP", "-ERR Invalid state\r\n"},
                     {"", "-ERR Invalid command\r\n"}});
        EXPECT_EQ(s.state, Pop3State::Update);
    }
    // QUIT marked only uid 42 deleted, and its mail file stays on disk.
    EXPECT_EQ(box.flag(42, "is_deleted"), 1);
    EXPECT_EQ(box.flag(50, "is_deleted"), 0);
    EXPECT_TRUE(std::filesystem::exists(box.path("mail-42.eml")));

    auto s = session();
    // A new login lists only uid 17, so message 2 no longer exists.
    converse(s, after_login({{"LIST", "+OK 1 messages\r\n1 20\r\n.\r\n"}, {"RETR 2", "-ERR No such message\r\n"}}));
}

TEST_F(Pop3SessionTest, TheMailboxIsFixedAtLogin) {
    // Numbers far from 1..n, as a busy intake leaves them.
    box.add_mail(other, 60, "Subject: 60\r\n\r\nsixty\r\n");
    // other now has uids 50, 60 and 62, of 22, 22 and 26 bytes, listed as messages 1, 2 and 3.
    box.add_mail(other, 62, "Subject: 62\r\n\r\nsixty-two\r\n");
    auto s = session();
    converse(s, {{"USER other", "+OK User other accepted\r\n"},
                 {"PASS pw2", "+OK Mailbox ready\r\n"},
                 {"LIST", "+OK 3 messages\r\n1 22\r\n2 22\r\n3 26\r\n.\r\n"}});
    // Stored, reassigned and deleted elsewhere during the connection.
    box.add_mail(other, 61, "Subject: 61\r\n\r\nsixty-one\r\n");
    // After other's login, uid 62 moves to FrontDesk and uid 61 arrives. Neither changes the list
    // fixed at login.
    box.exec("UPDATE inbox SET employee_id = " + std::to_string(front_desk) + " WHERE pop3_uid = 62");
    // STAT still reports the three messages listed at login (22 + 22 + 26 = 70). RETR checks the
    // row at its own moment, so message 3 (uid 62) is refused, and uid 61 was never numbered, so
    // message 4 does not exist.
    converse(s, {{"STAT", "+OK 3 70\r\n"},
                 {"RETR 2", "+OK 22 octets\r\nSubject: 60\r\n\r\nsixty\r\n.\r\n"},
                 {"RETR 3", "-ERR No such message\r\n"},  // no longer hers: not served
                 {"RETR 4", "-ERR No such message\r\n"},
                 {"DELE 1", "+OK Message 1 deleted\r\n"},
                 {"DELE 3", "+OK Message 3 deleted\r\n"},
                 {"QUIT", "+OK Corvane POP3 signing off\r\n"}});
    EXPECT_EQ(box.flag(50, "is_deleted"), 1);
    EXPECT_EQ(box.flag(62, "is_deleted"), 0);  // by row, and only her own
    // A fresh login fixes a new list: 60 and 61, since 50 is now deleted and 62 belongs to
    // FrontDesk.
    auto next = session();
    converse(next, {{"USER other", "+OK User other accepted\r\n"},
                    {"PASS pw2", "+OK Mailbox ready\r\n"},
                    {"LIST", "+OK 2 messages\r\n1 22\r\n2 26\r\n.\r\n"},
                    {"RETR 2", "+OK 26 octets\r\nSubject: 61\r\n\r\nsixty-one\r\n.\r\n"}});
}

// RETRs whose row checks wait for a busy database each see the row as it is
// at their turn: a mail reassigned by a job queued between two checks is
// served to the first and refused to the second, though the two checks
// would otherwise have run together.
TEST_F(Pop3SessionTest, RowChecksQueuedForABusyDatabaseSeeTheirTurn) {
    namespace asio = boost::asio;
    // Three sessions logged in as FrontDesk, each holding the list 17, 42.
    std::vector<Pop3Session> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(session());
        converse(sessions.back(), kLogin);
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // This job keeps the database busy until release is set. Waiting on holding makes sure it has
    // started before any RETR queues its check behind it.
    box.pool().submit([&holding, released](Db*, const Error*) {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    asio::io_context io;
    // The work guard stops run_one_for from running out of work while the RETRs wait for
    // completions that come back from the pool.
    auto guard = asio::make_work_guard(io);
    std::vector<std::future<Result<std::string>>> replies;
    const auto retr = [&](Pop3Session& s, const char* line) {
        replies.push_back(asio::co_spawn(io, handle_pop3_command(s, line), asio::use_future));
        // poll runs the new coroutine only until it waits on its queued row check, so the checks
        // are queued in the order the RETRs are made.
        io.poll();  // up to the queued check
    };
    retr(sessions[0], "RETR 2");
    retr(sessions[1], "RETR 1");
    // Queued after the checks of sessions 0 and 1 and before that of session 2, so uid 42 moves to
    // other between them.
    box.pool().submit([&](Db* db, const Error*) {
        ASSERT_TRUE(db->execute("UPDATE inbox SET employee_id = ? WHERE pop3_uid = 42", other));
    });
    retr(sessions[2], "RETR 2");
    release.set_value();
    // Pumps io in 10 ms slices until every reply is ready.
    for (auto& reply : replies)
        while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
    guard.reset();
    std::vector<std::string> got;
    for (auto& reply : replies) {
        auto r = reply.get();
        got.push_back(r ? *r : "error: " + r.error().message());
    }
    // These are only status lines, because the text parts are never pulled with next_retr_part.
    // Session 0 saw uid 42 still as FrontDesk's; session 2 saw it moved.
    EXPECT_EQ(got, (std::vector<std::string>{"+OK 39 octets\r\n", "+OK 20 octets\r\n", "-ERR No such message\r\n"}));
    // The sessions go first. wait_for_jobs then runs while io still exists, because a finished
    // job's completion holds one of io's executors.
    sessions.clear();
    box.wait_for_jobs();
}

TEST_F(Pop3SessionTest, MailFilesAreServedAsTheirBytes) {
    // 22 octets, served byte for byte; this mail and the next are messages 3 and 4, after 17 and
    // 42.
    box.add_mail(front_desk, 60, "Subject: \xff\xfe\r\n\r\n\x80 raw\r\n");
    // A row whose mail file does not exist.
    box.add_row(front_desk, 61, box.path("missing.eml"));
    auto s = session();
    converse(s, after_login({{"RETR 3", "+OK 22 octets\r\nSubject: \xff\xfe\r\n\r\n\x80 raw\r\n.\r\n"},
                             {"LIST 4", "+OK 4 0\r\n"},  // a file that cannot be queried counts 0
                             {"RETR 4", "!Failed to read mail file: No such file or directory"}}));
    // Only a RETR that got its text marks the row read, so the failed RETR 4 leaves uid 61 unread.
    EXPECT_EQ(box.flag(60, "is_read"), 1);
    EXPECT_EQ(box.flag(61, "is_read"), 0);
}

TEST_F(Pop3SessionTest, HidingRewritesTheServedText) {
    // Written with bare line feeds.
    box.add_mail(front_desk, 70,
                 "From: Ann Lee <ann@example.com>\nReply-To: ann@example.com\nTo: Bob <bob@example.com>\n\n"
                 "From: body line\n");
    const std::string h(HIDDEN_ADDRESS_PLACEHOLDER);
    // Only the From and Reply-To addresses become the placeholder. The To field and the body's
    // "From:" line stay as written, and each bare line feed is served as CR LF. The octet count is
    // that of this rewritten text.
    const std::string text = "From: Ann Lee <" + h + ">\r\nReply-To: " + h +
                             "\r\nTo: Bob <bob@example.com>\r\n\r\nFrom: body line\r\n";
    auto s = session();
    // Hiding is read from the session's own system settings, set here before login.
    s.system.hide_external_addresses = true;
    converse(s, after_login({{"RETR 3", "+OK " + std::to_string(text.size()) + " octets\r\n" + text + ".\r\n"}}));
}

TEST_F(Pop3SessionTest, UidlGivesEachMessageItsStableId) {
    // UIDL answers with each message's pop3_uid, here 17 and 42, while numbers are still checked
    // against 1..n.
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"the list", {{"UIDL", "+OK 2 messages\r\n1 17\r\n2 42\r\n.\r\n"}, {"uidl 2", "+OK 2 42\r\n"}}},
        {"outside 1..n",
         {{"UIDL 0", "-ERR No such message\r\n"},
          {"UIDL 3", "-ERR No such message\r\n"},
          {"UIDL -1", "-ERR No such message\r\n"},
          {"UIDL 17", "-ERR No such message\r\n"}}},
        {"a message marked deleted answers as LIST does",
         {{"DELE 1", "+OK Message 1 deleted\r\n"},
          {"UIDL 1", "+OK 1 17\r\n"},
          {"LIST 1", "+OK 1 20\r\n"},
          {"UIDL", "+OK 2 messages\r\n1 17\r\n2 42\r\n.\r\n"}}},
        {"a bad number ends the connection", {{"UIDL x", "!Invalid message number"}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        auto s = session();
        converse(s, after_login(steps));
    }
    auto s = session();
    // Before login UIDL is refused, as the other transaction commands are.
    converse(s, {{"UIDL", "-ERR Invalid command in this state\r\n"}});

    // A mail reassigned to another employee keeps its id there.
    box.exec("UPDATE inbox SET employee_id = " + std::to_string(other) + " WHERE pop3_uid = 17");
    // After the move, uid 17 is listed under other ahead of 50, with its id unchanged.
    auto theirs = session();
    converse(theirs, {{"USER other", "+OK User other accepted\r\n"},
                      {"PASS pw2", "+OK Mailbox ready\r\n"},
                      {"UIDL", "+OK 2 messages\r\n1 17\r\n2 50\r\n.\r\n"}});
}

// The read marks of a connection are written together, a while after the
// RETRs, at QUIT with the deletions, or when the connection ends.
TEST_F(Pop3SessionTest, ReadMarksAreWrittenTogether) {
    namespace asio = boost::asio;
    // Retrieves as converse does, pulling each RETR's full text, but inside the caller's
    // coroutine, so the checks and sleeps that follow happen while the session is still alive.
    const auto retr_all = [](Pop3Session& s) -> asio::awaitable<void> {
        for (const char* line : {"USER FrontDesk", "PASS Se cret Pw", "RETR 1", "RETR 2", "RETR 1"}) {
            auto got = co_await handle_pop3_command(s, line);
            EXPECT_TRUE(got && got->starts_with("+OK")) << line;
            while (got && s.retrieval) {
                auto more = co_await next_retr_part(s, *got);
                EXPECT_TRUE(more);
                if (!more) break;
            }
        }
    };
    // Waits on the running coroutine's executor, so the session's own work can go on during the
    // sleep.
    const auto sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    };

    // Every mail unread, then one connection that logs in and retrieves
    // messages 1, 2 and 1 again, and then goes on with `rest`.
    using Rest = std::function<asio::awaitable<void>(Pop3Session&)>;
    // Resets every row's flags first, so each case starts from unread, undeleted mail and cannot
    // pass on an earlier case's writes.
    const auto connection = [&](std::chrono::milliseconds interval, Rest rest) {
        box.exec("UPDATE inbox SET is_read = 0, is_deleted = 0");
        run_coro([&]() -> asio::awaitable<void> {
            auto s = session(interval);
            co_await retr_all(s);
            co_await rest(s);
        }());
    };
    const auto long_interval = std::chrono::minutes(10);

    // These SCOPED_TRACEs share the test's scope, so a failure lists this trace and every one
    // before it; the one added last names the failing case.
    SCOPED_TRACE("while the connection runs: once the interval has passed");
    // With a 300 ms interval, nothing is written right after the RETRs, but all of it is written
    // 600 ms later without any further command.
    connection(std::chrono::milliseconds(300), [&](Pop3Session& s) -> asio::awaitable<void> {
        EXPECT_EQ(box.flag(17, "is_read"), 0);  // not one write per RETR
        EXPECT_EQ(box.flag(42, "is_read"), 0);
        co_await sleep(std::chrono::milliseconds(600));
        EXPECT_EQ(box.flag(17, "is_read"), 1);
        EXPECT_EQ(box.flag(42, "is_read"), 1);
        EXPECT_TRUE(co_await end_pop3_session(s));
    });

    SCOPED_TRACE("a connection that ends (closed or dropped) writes them at once");
    // With a ten-minute interval, only the end of the session can write the marks before these
    // checks.
    connection(long_interval, [&](Pop3Session& s) -> asio::awaitable<void> {
        EXPECT_EQ(box.flag(17, "is_read"), 0);
        EXPECT_TRUE(co_await end_pop3_session(s));
        EXPECT_EQ(box.flag(17, "is_read"), 1);
        EXPECT_EQ(box.flag(42, "is_read"), 1);
    });

    SCOPED_TRACE("QUIT writes them with the deletions");
    connection(long_interval, [&](Pop3Session& s) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await handle_pop3_command(s, "DELE 2"));
        // QUIT writes the read marks and the DELE together, before its reply comes back.
        EXPECT_EQ(*co_await handle_pop3_command(s, "QUIT"), "+OK Corvane POP3 signing off\r\n");
        EXPECT_EQ(box.flag(17, "is_read"), 1);
        EXPECT_EQ(box.flag(42, "is_deleted"), 1);
        EXPECT_TRUE(co_await end_pop3_session(s));
    });
    // The test retrieves only as FrontDesk, so other's mail stays unread through every case.
    EXPECT_EQ(box.flag(50, "is_read"), 0);

    SCOPED_TRACE("a mail reassigned meanwhile is not marked read for its new owner");
    connection(long_interval, [&](Pop3Session& s) -> asio::awaitable<void> {
        // The move comes after the RETRs but before the marks are written, and the write then
        // skips 42 while still marking 17.
        box.exec("UPDATE inbox SET employee_id = " + std::to_string(other) + " WHERE pop3_uid = 42");
        EXPECT_TRUE(co_await end_pop3_session(s));
        EXPECT_EQ(box.flag(17, "is_read"), 1);
        EXPECT_EQ(box.flag(42, "is_read"), 0);
    });
}

// A mail bigger than the pieces the text is read in: line ends, full stops
// and CRs on each side of a piece's edge, with and without hiding.
TEST_F(Pop3SessionTest, BigMailsAreServedAsTheyAlwaysWere) {
    // kPiece is the size of the pieces the mail file is read in.
    const std::size_t piece = Pop3MailStream::kPiece;
    std::string body = "\r\nfirst\nsecond\r\n";
    // Appends x's and a CR LF so that body becomes exactly at bytes long; its file offset is then
    // start + at.
    const auto fill_to = [&body](std::size_t at) { body += std::string(at - body.size() - 2, 'x') + "\r\n"; };
    std::string head = "From: Ann <ann@example.com>\r\nReceived: by x (envelope-from <ann@example.com>)\r\n";
    const std::size_t start = head.size();
    // The body now ends at file offset piece - 1, so the CR of the next CR LF is the first piece's
    // last byte and its LF is the second piece's first.
    fill_to(piece - start - 1);  // a CR LF cut by the first edge
    body += "\r\n";
    // The body now ends at file offset 2 * piece, so ".dot" opens the third piece.
    fill_to(2 * piece - start);  // a line with a full stop just after the second edge
    body += ".dot\n..two\n.\r\n";
    // Of the 5000 lines, 715 (i = 0, 7, …, 4998) are lone full stops ending in a bare line feed.
    for (int i = 0; i < 5000; ++i) body += i % 7 == 0 ? ".\n" : "\r\n";
    // No final line end, so one is added before the terminating line.
    body += "no line end at the end";
    const std::string mail = head + body;
    box.add_mail(front_desk, 80, mail);

    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hiding" : "plain");
        const std::string h(HIDDEN_ADDRESS_PLACEHOLDER);
        // With hiding, only the two header addresses change; the body is served as written.
        const std::string shown =
            hide ? "From: Ann <" + h + ">\r\nReceived: by x (envelope-from <" + h + ">)\r\n" + body : mail;
        // The octets: the served text before stuffing, with hiding each bare line feed a CR LF.
        std::size_t octets = shown.size();
        // Plain serving keeps every byte, so octets is the file size. With hiding, each line feed
        // without a CR before it adds one; for example "first\n" counts one extra.
        for (std::size_t pos = 0; hide && pos < shown.size(); ++pos)
            octets += shown[pos] == '\n' && (pos == 0 || shown[pos - 1] != '\r');
        auto s = session();
        s.system.hide_external_addresses = hide;
        // The reference turns bare line feeds into CR LF only when hide is set, matching how
        // octets was counted.
        const std::string expected =
            "+OK " + std::to_string(octets) + " octets\r\n" + testing::reference_retr_text(shown, hide);
        // Uid 80 is message 3, after 17 and 42.
        converse(s, after_login({{"RETR 3", expected}}));
    }
}

// Header blocks larger than the pieces the file is read in and than the
// rewritten text kept in memory: served with hiding as the rewrite of the
// whole block gives them, whatever stands at the pieces' edges.
TEST_F(Pop3SessionTest, BigHeaderBlocksAreHiddenAsTheyStream) {
    const std::size_t piece = Pop3MailStream::kPiece;
    const std::string from = "From: Ann <ann@example.com>\r\n";
    // Fields up to `at`, the last one ending `at` bytes into the file.
    const auto fields_to = [](std::string head, std::size_t at) {
        for (int i = 0; head.size() + 80 < at; ++i)
            head += "Received: from r" + std::to_string(i) + " (envelope-from <ann@example.com>)\n\tby x\r\n";
        return head + "X-Pad: " + std::string(at - head.size() - 9, 'p') + "\r\n";
    };
    // One field line over 300 KiB long, full of address forms, so it spans many pieces.
    const std::string long_line = "X-Trace: " + [] {
        std::string t;
        while (t.size() < 300 * 1024) t += "for <ann@example.com>; joann@example.com \"a b\"@x ";
        return t;
    }() + "\r\n";
    const struct {
        const char* name;
        std::string mail;
    } cases[] = {
        {"the empty line's CR ends a piece", fields_to(from, 3 * piece - 1) + "\r\nbody\n"},
        {"the empty line's LF ends a piece", fields_to(from, 3 * piece - 1) + "\nbody\r\n"},
        {"the empty line starts a piece", fields_to(from, 2 * piece) + "\r\n.body\r\n"},
        {"a CR LF across an edge", fields_to(from, piece + 1) + "\r\nb\r\n"},
        {"a fold at an edge", fields_to(from, piece) + "\tfor <ann@example.com>\r\n\r\nb\r\n"},
        {"a line longer than the field limit", from + long_line + "\r\nbody\r\n"},
        {"no body, no final line end", fields_to(from, 2 * piece + 5) + "To: t@example.com"},
    };
    const std::string h(HIDDEN_ADDRESS_PLACEHOLDER);
    std::int64_t uid = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.add_mail(front_desk, ++uid, c.mail);
        // When find_header_end finds no end, the whole mail counts as the header block, as in the
        // last case.
        const std::size_t end = find_header_end(c.mail).value_or(c.mail.size());
        // The header block is rewritten at once and the rest is left unchanged; the served stream
        // must match this though it rewrites piece by piece.
        const std::string shown = hide_header_addresses(std::string_view(c.mail).substr(0, end)) + c.mail.substr(end);
        // Every header block is longer than kKeptHead, so each case goes past the rewritten text
        // kept in memory.
        ASSERT_GT(end, Pop3MailStream::kKeptHead);
        // Guards against a case where nothing was hidden, which would make the comparison prove
        // nothing.
        ASSERT_NE(shown.find("<" + h + ">"), std::string::npos);
        std::size_t octets = shown.size();
        // Only the body's bare line feeds add an octet, counted from where the body starts in
        // shown. The header block counts as hide_header_addresses returned it.
        for (std::size_t pos = shown.size() - (c.mail.size() - end); pos < shown.size(); ++pos)
            octets += shown[pos] == '\n' && (pos == 0 || shown[pos - 1] != '\r');
        auto s = session();
        s.system.hide_external_addresses = true;
        // uid 91 is message 3, uid 92 is message 4, and so on, because earlier cases' mails stay
        // in the mailbox.
        converse(s, after_login({{"RETR " + std::to_string(uid - 88),  // after 17 and 42
                                  "+OK " + std::to_string(octets) + " octets\r\n" +
                                      testing::reference_retr_text(shown, true)}}));
    }
}

}  // namespace
}  // namespace corvane
