/*
 * Tests how a fetched raw mail becomes an inbox row, an .eml file, and attachment rows and files.
 * Each MailStoreTest runs in a fresh folder with a migrated database and one employee, ann. Its
 * store helper parses raw text with parse_mail and hands it to store_mail through an ImapPoller
 * that carries the pool, an AssignmentEngine on that pool and a connection flag. Other tests call
 * the steps directly: prepare_mail writes files ahead of any row, and commit_mail adds the rows in
 * one pool job. The name, Message-ID and body-text helpers are also checked on their own. Rows and
 * files on disk are read back and compared with what each case expects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <tuple>

#include "common/files.hpp"
#include "intake/intake_db_fixture.hpp"
#include "intake/mail_store.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Lists every regular file below root, at any depth. A root that does not exist gives an empty
// list rather than an error, because several tests count files before the emails folder has been
// made.
std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
}

// Puts a CR before each LF, so text written here with plain \n gets the CRLF line ends of mail on
// the wire. A CR already before an LF would be doubled, so inputs use bare \n.
std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The files of `raw` written, waiting for its rows.
PreparedMail prepare(const std::string& raw) {
    auto parsed = parse_mail(raw);
    EXPECT_TRUE(parsed);
    // The third argument is the seen flag, given as false. The returned PreparedMail owns the
    // files it wrote; the later tests show that they are deleted with it unless its rows commit.
    auto mail = prepare_mail(parsed->get(), raw, false);
    EXPECT_TRUE(mail) << mail.error().message();
    return std::move(*mail);
}

class MailStoreTest : public testing::IntakeDbTest {
protected:
    // The poller gets the fixture's pool, an assignment engine on the same pool and a connection
    // flag set to false. Ann is the only employee, so she receives every mail unless a test adds
    // employees or rules.
    void SetUp() override {
        IntakeDbTest::SetUp();
        poller_.db = pool_;
        poller_.engine = std::make_shared<AssignmentEngine>(pool_);
        poller_.imap_connected = std::make_shared<std::atomic<bool>>(false);
        ann_ = add_employee("ann");
    }

    // Parses with the given limits and then stores. A parse failure is recorded as a test failure
    // and also returned, so callers can assert on the Status alone.
    Status store(const std::string& raw, bool seen = false, const MailLimits& limits = {}) {
        auto parsed = parse_mail(raw, limits);
        EXPECT_TRUE(parsed) << parsed.error().message();
        if (!parsed) return fail(parsed.error());
        return store_mail(poller_, parsed->get(), raw, seen);
    }

    struct Row {
        std::string message_id, from, to, subject, file_path, received_at;
        std::int64_t employee_id = 0, is_read = 0, pop3_uid = 0, id = 0;
    };
    // Reads every inbox row in id order, so index 0 is the first mail stored. Columns are read by
    // name, so the helper does not depend on the table's column order.
    std::vector<Row> inbox() {
        auto rows = pool_.call([](Db& db) -> Result<std::vector<Row>> {
            auto st = TRY(db.prepare("SELECT * FROM inbox ORDER BY id"));
            std::vector<Row> out;
            while (TRY(st.step())) {
                Row r;
                r.id = TRY(st.get_i64("id"));
                r.message_id = TRY(st.get_text("message_id"));
                r.from = TRY(st.get_text("from_addr"));
                r.to = TRY(st.get_text("to_addr"));
                r.subject = TRY(st.get_text("subject"));
                r.file_path = TRY(st.get_text("file_path"));
                r.received_at = TRY(st.get_text("received_at"));
                r.employee_id = TRY(st.get_i64("employee_id"));
                r.is_read = TRY(st.get_i64("is_read"));
                r.pop3_uid = TRY(st.get_i64("pop3_uid"));
                out.push_back(r);
            }
            return out;
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<Row>{};
    }

    struct AttachmentRow {
        std::string filename, content_type, file_path;
        std::int64_t mail_id = 0, file_size = 0;
    };
    // Reads attachment rows in id order and checks that each one is tied to an inbox mail through
    // mail_type.
    std::vector<AttachmentRow> attachments() {
        auto rows = pool_.call([](Db& db) -> Result<std::vector<AttachmentRow>> {
            auto st = TRY(db.prepare("SELECT * FROM attachments ORDER BY id"));
            std::vector<AttachmentRow> out;
            while (TRY(st.step())) {
                AttachmentRow r;
                EXPECT_EQ(TRY(st.get_text("mail_type")), "inbox");
                r.mail_id = TRY(st.get_i64("mail_id"));
                r.filename = TRY(st.get_text("filename"));
                r.content_type = TRY(st.get_text("content_type"));
                r.file_path = TRY(st.get_text("file_path"));
                r.file_size = TRY(st.get_i64("file_size"));
                out.push_back(r);
            }
            return out;
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<AttachmentRow>{};
    }

    ImapPoller poller_;
    std::int64_t ann_ = 0;
};

// Two From fields, a folded To and encoded words in From and Subject. The row must keep only the
// first From, decoded; the To unfolded into one line joined by a comma; and the Subject decoded.
const std::string kSimple = crlf(
    "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.de>\n"
    "From: Second <second@example.com>\n"
    "To: office@corvane.test,\n"
    " other@corvane.test\n"
    "Subject: =?iso-8859-1?q?H=E4llo?= world\n"
    "Message-ID: <simple@example.de>\n"
    "\n"
    "Hello.\n");

TEST_F(MailStoreTest, StoresFileAndRow) {
    // An outbox row with pop3_uid 12 and an inbox row with 7 go in first. The stored mail must get
    // 13, one past the largest pop3_uid in either table.
    exec("INSERT INTO outbox (message_id, employee_id, from_addr, to_addr, file_path, sent_at, pop3_uid) "
         "VALUES ('<o>', ?, '', '', '', '', 12)",
         ann_);
    exec("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at, pop3_uid, is_read) "
         "VALUES ('<i>', ?, '', '', '', '', 7, 1)",
         ann_);
    // Stored with seen set to true, which the row must record as is_read 1.
    ASSERT_TRUE(store(kSimple, true));
    auto rows = inbox();
    ASSERT_EQ(rows.size(), 2u);
    const Row& r = rows[1];
    EXPECT_EQ(r.message_id, "<simple@example.de>");
    EXPECT_EQ(r.from, "Jürgen <j@example.de>");  // the first From, decoded
    EXPECT_EQ(r.to, "office@corvane.test, other@corvane.test");
    EXPECT_EQ(r.subject, "Hällo world");
    EXPECT_EQ(r.employee_id, ann_);
    EXPECT_EQ(r.is_read, 1);
    EXPECT_EQ(r.pop3_uid, 13);
    // The file lies in a year-month folder below ./emails/inbox, named with a 13-digit number and
    // a 4-digit number.
    EXPECT_TRUE(std::regex_match(r.file_path, std::regex(R"(\./emails/inbox/\d{4}-\d{2}/\d{13}_\d{4}\.eml)")))
        << r.file_path;
    EXPECT_TRUE(std::regex_match(r.received_at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?)")))
        << r.received_at;
    // The prefix ./emails/inbox/ is 15 characters long, so path characters 15 to 21 are the month
    // folder. They must equal the first seven characters of received_at.
    EXPECT_EQ(r.received_at.substr(0, 7), r.file_path.substr(15, 7));  // same month as the folder
    auto bytes = read_file(r.file_path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, kSimple);  // unchanged
    // Nothing else lies in the folder: the temporary file is gone.
    EXPECT_EQ(files_under("emails").size(), 1u);
}

// Storing the same Message-ID twice succeeds both times, but the second store adds neither a row
// nor a file.
TEST_F(MailStoreTest, DuplicateMessageIdWritesNothing) {
    ASSERT_TRUE(store(kSimple));
    ASSERT_TRUE(store(kSimple));
    EXPECT_EQ(inbox().size(), 1u);
    EXPECT_EQ(files_under("emails").size(), 1u);
}

TEST_F(MailStoreTest, MissingMessageIdIsGeneratedEachTime) {
    // Without a Message-ID each store gets a newly generated one, so two identical mails give two
    // rows instead of one duplicate.
    const std::string raw = crlf("From: a@b\nSubject: none\n\nbody\n");
    // A blank header, or nothing between the angle brackets, is none either.
    const std::string blank[] = {"Message-ID:", "Message-ID: <>", "Message-ID: < >", "Message-ID: <>"};
    ASSERT_TRUE(store(raw));
    ASSERT_TRUE(store(raw));
    for (const std::string& header : blank)
        ASSERT_TRUE(store(crlf("From: a@b\n" + header + "\nSubject: empty\n\nbody\n"))) << header;
    auto rows = inbox();
    ASSERT_EQ(rows.size(), 6u);
    std::set<std::string> ids;
    for (const auto& r : rows) {
        EXPECT_TRUE(std::regex_match(r.message_id, std::regex(R"(<generated-\d{13}-\d{6}@delvora>)"))) << r.message_id;
        ids.insert(r.message_id);
    }
    // All six generated ids differ, so none of the mails was skipped as a duplicate of another.
    EXPECT_EQ(ids.size(), 6u);
    // Stored without the seen flag, the row is unread.
    EXPECT_EQ(rows[0].is_read, 0);
    // With no earlier rows in either table pop3_uid counts from 1, so the third mail has 3.
    EXPECT_EQ(rows[2].pop3_uid, 3);
}

TEST_F(MailStoreTest, MissingHeadersAreEmptyText) {
    // An empty string still parses and stores, and the header columns hold empty text.
    ASSERT_TRUE(store(""));  // an empty message
    auto rows = inbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from, "");
    EXPECT_EQ(rows[0].to, "");
    EXPECT_EQ(rows[0].subject, "");
}

// A store that fails anywhere leaves no row and no file, and the retry after
// the fault stores the mail once, whole.
TEST_F(MailStoreTest, FailedStoreLeavesNothingAndTheRetryStoresOnce) {
    // With a Message-ID a row left behind would make the retry skip the mail,
    // without one it would make the retry store it again.
    const std::string without_id = crlf(
        "From: a@b\nSubject: one\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
        "--B\nContent-Type: text/plain\n\ntext\n"
        "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n\nAAA\n"
        "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=b.bin\n\nBBB\n--B--\n");
    // Each fault has a step that makes the store fail at one stage, a step that undoes it, and
    // text the error message must contain.
    struct Fault {
        const char* name;
        std::function<void()> inject, clear;
        const char* error;  // a part of the store's error
    };
    const Fault faults[] = {
        // No employee 1 and no active one: the fallback id 1 breaks the foreign key.
        {"insert fails", [&] { exec("UPDATE employees SET id = 5, is_active = 0"); },
         [&] { exec("UPDATE employees SET is_active = 1"); }, "FOREIGN KEY"},
        // The inbox row is in, then an attachment row is refused.
        {"attachment row fails",
         [&] {
             // The trigger aborts every attachment insert after the inbox row is already in. The
             // inbox row must therefore roll back along with it.
             exec("CREATE TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'refused'); END");
         },
         [&] { exec("DROP TRIGGER refuse"); }, "refused"},
        // The mail file is written, then the attachment folder cannot be made.
        {"attachment folder blocked",
         [&] {
             fs::create_directories("emails");
             // A plain file named attachments makes creating the attachment folder fail after the
             // mail file has been written. That file is the fault's own and is left out of the
             // leftover check below.
             std::ofstream("emails/attachments") << "in the way";
         },
         [&] { fs::remove("emails/attachments"); }, "Not a directory"},
    };
    // The same mail with and without a Message-ID runs under each fault, six runs in all.
    const std::string with_id = "Message-ID: <retry@x>\r\n" + without_id;
    for (const auto& [fault, with_attachment] :
         {std::pair{&faults[0], with_id}, {&faults[0], without_id}, {&faults[1], with_id}, {&faults[1], without_id},
          {&faults[2], with_id}, {&faults[2], without_id}}) {
        SCOPED_TRACE(fault->name);
        SCOPED_TRACE(with_attachment.substr(0, 12));
        fault->inject();
        // Three attempts under the fault show that repeated failures leave nothing behind, not
        // only the first one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto st = store(with_attachment);
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().message().find(fault->error), std::string::npos) << st.error().message();
        }
        EXPECT_TRUE(inbox().empty());
        EXPECT_TRUE(attachments().empty());
        auto left = files_under("emails");
        std::erase(left, fs::path("emails/attachments"));
        EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
        fault->clear();
        // Once the fault is cleared, the retry must give one inbox row, two attachment rows
        // pointing at it, and three files: the mail and both attachments.
        ASSERT_TRUE(store(with_attachment));
        ASSERT_EQ(inbox().size(), 1u);
        auto rows = attachments();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].mail_id, inbox()[0].id);
        EXPECT_EQ(files_under("emails").size(), 3u);
        exec("DELETE FROM attachments");
        exec("DELETE FROM inbox");
        // The first fault moved ann from id 1 to 5, so this puts her back at 1 before the next
        // run. For the other faults it changes nothing.
        exec("UPDATE employees SET id = 1");
        fs::remove_all("emails");
    }
}

// Mails are prepared (files written) ahead of their rows; each decides in
// the job of its own commit: the duplicate check sees the mail committed just
// before it, the assignment counts it, and a prepared mail whose rows do not
// commit leaves no file.
TEST_F(MailStoreTest, PreparedMailsDecideAtTheirOwnCommit) {
    auto bob = add_employee("bob");
    // Runs commit_mail in one pool job on the shared engine. The refused case shows that when a
    // before hook is given and fails, its error becomes the commit's result and no row is written.
    auto commit = [&](PreparedMail& mail, std::function<Status()> before = {}) {
        return pool_.call([&](Db& conn) { return commit_mail(conn, *poller_.engine, mail, before); });
    };
    {
        PreparedMail first = prepare(crlf("Message-ID: <one@x>\nSubject: first\n\nbody\n"));
        PreparedMail again = prepare(crlf("Message-ID: <one@x>\nSubject: again\n\nbody\n"));
        PreparedMail other = prepare(crlf("Message-ID: <two@x>\nSubject: other\n\nbody\n"));
        PreparedMail refused = prepare(crlf("Message-ID: <three@x>\nSubject: refused\n\nbody\n"));
        EXPECT_EQ(files_under("emails").size(), 4u);  // every file on disk before any row

        auto stored = commit(first);
        ASSERT_TRUE(stored) << stored.error().message();
        // The flag is false when the mail got its own row. The second mail with <one@x> must see
        // the row the first just committed and be reported as a duplicate.
        EXPECT_FALSE(stored->duplicate);
        auto duplicate = commit(again);
        ASSERT_TRUE(duplicate);
        EXPECT_TRUE(duplicate->duplicate);
        // Both employees had no unread mail; the second mail goes to the one without the first.
        auto next = commit(other);
        ASSERT_TRUE(next);
        // The first committed row counts as unread mail for its employee, so the two mails go to
        // different employees, in either order.
        EXPECT_EQ(std::set<std::int64_t>({stored->employee_id, next->employee_id}), std::set<std::int64_t>({ann_, bob}));
        // The hook fails ahead of the rows, so the refused mail gets no row, and its file goes
        // when it leaves the scope below.
        auto failed = commit(refused, [] { return Status(fail("not now")); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "not now");
    }
    // Once the block has ended, only the two committed mails keep rows and files. The duplicate's
    // file and the refused mail's file went with their PreparedMail.
    auto rows = inbox();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].subject, "first");
    EXPECT_EQ(rows[1].subject, "other");
    auto left = files_under("emails");
    ASSERT_EQ(left.size(), 2u);
    // Stored paths begin with ./ while files_under gives them without it, so both sides are
    // compared after lexically_normal.
    EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()),
              std::set<fs::path>({fs::path(rows[0].file_path).lexically_normal(), fs::path(rows[1].file_path).lexically_normal()}));
}

// A prepared mail moved onto another takes over all of it, the note of a
// generated Message-ID too (it decides when the intake saves its progress);
// the files the target held go, the moved ones stay until the end.
TEST_F(MailStoreTest, AMovedPreparedMailKeepsAllOfIt) {
    // With generated true the moved mail is the one without a Message-ID; with false the roles
    // swap, so the flag is checked in both directions.
    for (bool generated : {true, false}) {
        SCOPED_TRACE(generated);
        {
            PreparedMail target = prepare(crlf(generated ? "Message-ID: <own@x>\nSubject: a\n\nbody\n"
                                                         : "Subject: a\n\nbody\n"));
            PreparedMail moved = prepare(crlf(generated ? "Subject: b\n\nbody\n"
                                                        : "Message-ID: <own@x>\nSubject: b\n\nbody\n"));
            ASSERT_EQ(moved.generated_message_id, generated);
            ASSERT_NE(target.generated_message_id, generated);
            const std::string message_id = moved.message_id, file_path = moved.file_path;
            // Move assignment must delete the target's own file at once. The moved mail's fields,
            // its file and its generated_message_id pass to the target.
            target = std::move(moved);
            EXPECT_EQ(target.generated_message_id, generated);
            EXPECT_EQ(target.message_id, message_id);
            EXPECT_EQ(target.subject, "b");
            auto left = files_under("emails");
            // Only one file is left, and it is the moved mail's file.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0], fs::path(file_path).lexically_normal());
        }
        EXPECT_TRUE(files_under("emails").empty());  // never committed: nothing stays
    }
}

// A keyword rule "tax" against mails that hold the word in one place each.
TEST_F(MailStoreTest, KeywordsMatchTextPartsAndPartHeadersNeverEncodedAttachments) {
    auto bob = add_employee("bob", 1, 0);  // gets mail only through the rule
    // A keyword rule for bob. Any case in which the keyword is not found falls back to ann.
    exec("INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority) VALUES ('keyword', 'tax', ?, 1)",
         bob);
    // Builds a multipart/mixed mail whose first part is plain text without the keyword, followed
    // by the given parts and the closing delimiter.
    auto mixed = [](const std::string& parts) {
        return crlf("From: x@y\nSubject: hello\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
                    "--B\nContent-Type: text/plain\n\nSee the attachment.\n" +
                    parts + "--B--\n");
    };
    // Base64 text that holds the keyword only in its encoded form, as a random
    // attachment's encoding does now and then.
    const std::string encoded = "AAAAtaxAAAAA\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n";
    struct Case {
        const char* what;
        std::string raw;
        bool matches;
    };
    // Each case puts the keyword in one place. The matches flag says whether the rule must fire,
    // which shows in the row's employee.
    const Case cases[] = {
        {"attachment only, keyword in its base64", mixed("--B\nContent-Type: application/octet-stream\n"
                                                         "Content-Transfer-Encoding: base64\nContent-Disposition: "
                                                         "attachment; filename=data.bin\n\n" + encoded),
         false},
        {"non-text part without disposition, keyword in its base64",
         mixed("--B\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + encoded), false},
        {"non-text part, keyword in its plain bytes",
         mixed("--B\nContent-Type: application/pdf\n\n%PDF tax return\n"), false},
        {"text part that is an attachment", mixed("--B\nContent-Type: text/plain\nContent-Disposition: attachment; "
                                                  "filename=notes.txt\n\nyour tax return\n"),
         false},
        {"mail that is one PDF", crlf("From: x@y\nSubject: hello\nContent-Type: application/pdf\n\n%PDF tax\n"), false},
        {"plain mail", crlf("From: x@y\nSubject: hello\n\nAbout your TAX return.\n"), true},
        {"text part", mixed("--B\nContent-Type: text/plain; charset=utf-8\n\nThe Tax office wrote.\n"), true},
        {"HTML part below an alternative",
         mixed("--B\nContent-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/plain\n\nhi\n"
               "--A\nContent-Type: text/html\n\n<p>Your <b>tax</b> form</p>\n--A--\n"),
         true},
        {"quoted-printable text part", mixed("--B\nContent-Type: text/plain; charset=iso-8859-1\n"
                                             "Content-Transfer-Encoding: quoted-printable\n\nt=61x f=FCr 2026\n"),
         true},
        {"base64 text part", mixed("--B\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                                   "eW91ciB0YXggcmV0dXJu\n"),
         true},
        {"file name in the part headers", mixed("--B\nContent-Type: application/pdf\nContent-Transfer-Encoding: "
                                                "base64\nContent-Disposition: attachment; filename=\"Tax-2026.pdf\"\n\n"
                                                "JVBERi0xLjQK\n"),
         true},
        {"file name in encoded words", mixed("--B\nContent-Type: application/pdf\nContent-Disposition: attachment; "
                                             "filename=\"=?UTF-8?B?dGF4LnBkZg==?=\"\n\nJVBERi0xLjQK\n"),
         true},
        {"keyword in the subject", crlf("From: x@y\nSubject: Tax\nContent-Type: application/pdf\n\n%PDF\n"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The inbox is emptied before each case, so at(0) is the row of that case's mail.
        exec("DELETE FROM inbox");
        ASSERT_TRUE(store(c.raw));
        EXPECT_EQ(inbox().at(0).employee_id, c.matches ? bob : ann_);
    }
}

TEST_F(MailStoreTest, BodyText) {
    struct Case {
        std::string raw;
        std::string body;
    };
    // Text parts give their decoded text. A binary transfer encoding, an unknown charset or a
    // non-text type gives nothing. In a multipart, non-text parts give only their header lines.
    // For example, base64 decodes to Hello world without a line end, while plain text keeps its
    // CRLF.
    const Case cases[] = {
        {crlf("Subject: x\n\nplain text\n"), "plain text\r\n"},
        {crlf("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nK=E4se\n"),
         "Käse\r\n"},
        {crlf("Content-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQ=\n"), "Hello world"},
        {crlf("Content-Transfer-Encoding: binary\n\nraw bytes\n"), ""},
        {crlf("Content-Type: text/plain; charset=x-no-such-charset\n\nbytes\n"), ""},
        {crlf("Content-Type: application/octet-stream\n\ntax\n"), ""},
        {crlf("Content-Type: multipart/mixed; boundary=Q\n\n--Q\nX-Part: 1\n\nA\n"
              "--Q\nContent-Type: image/gif\nContent-Disposition: inline\n\nGIF89a\n--Q--\n"),
         "X-Part: 1\nA\nContent-Type: image/gif\nContent-Disposition: inline"},
        // A mail forwarded inline: its header and text; one forwarded as an attachment: its part header only.
        {crlf("Content-Type: multipart/mixed; boundary=Q\n\n--Q\nContent-Type: message/rfc822\n\n"
              "Subject: inner\n\nforwarded text\n"
              "--Q\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\nSubject: hidden\n\nhidden\n--Q--\n"),
         "Content-Type: message/rfc822\nSubject: inner\nforwarded text\n"
         "Content-Type: message/rfc822\nContent-Disposition: attachment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto parsed = parse_mail(c.raw);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(mail_body_text(parsed->get()), c.body);
    }
}

// Content-Disposition values and what becomes of them.
TEST_F(MailStoreTest, AttachmentsOfDirectSubparts) {
    struct Part {
        std::string headers;
        std::string body;
        bool stored;
        std::string filename;      // as the row keeps it
        std::string file_name;     // the end of the file's path
        std::string content_type;  // of the row
        std::string content;       // of the file
    };
    // A name of 400 n plus .pdf keeps its full form in the row but is cut on disk to 196 n plus
    // .pdf, 200 bytes in all.
    const std::string long_name(400, 'n');
    // Only direct subparts are stored, and only those with an attachment disposition or an inline
    // one that carries a filename. Other cases: an uppercase FileName gives attachment.bin, the
    // type is lowercased, a missing type becomes text/plain, and a nested multipart is skipped
    // even with attachment.
    const std::vector<Part> parts = {
        {"Content-Type: text/plain\nContent-Disposition: inline; filename=attachment.txt", "one", true,
         "attachment.txt", "attachment.txt", "text/plain", "one"},
        {"Content-Type: Application/PDF\nContent-Disposition: Attachment; FileName=x.pdf", "two", true,
         "attachment.bin", "attachment.bin", "application/pdf", "two"},
        {"Content-Disposition: attachment; filename=\"quoted name.txt\"", "three", true, "quoted name.txt",
         "quoted name.txt", "text/plain", "three"},
        {"Content-Type: text/plain\nContent-Disposition: attachment; filename=../../x.txt", "four", true,
         "../../x.txt", "x.txt", "text/plain", "four"},
        {"Content-Type: text/plain\nContent-Disposition: attachment; filename=C:\\dir\\y:z.txt", "five", true,
         "C:\\dir\\y:z.txt", "y_z.txt", "text/plain", "five"},
        {"Content-Type: image/png\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; "
         "filename=filename=img.png",
         "iVBORw0KGgo=", true, "img.png", "img.png", "image/png", "\x89PNG\r\n\x1a\n"},
        {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\nContent-Disposition: "
         "attachment; filename=qp.txt",
         "caf=C3=A9", true, "qp.txt", "qp.txt", "text/plain", "café"},
        {"Content-Type: text/plain\nContent-Disposition: attachment; filename=..", "six", true, "..",
         "attachment.bin", "text/plain", "six"},
        {"Content-Type: text/plain\nContent-Disposition: attachment; filename=" + long_name + ".pdf", "seven", true,
         long_name + ".pdf", std::string(196, 'n') + ".pdf", "text/plain", "seven"},
        // A forwarded mail is kept byte for byte; a part is saved as sent with
        // only its transfer encoding undone.
        {"Content-Type: message/rfc822\nContent-Disposition: attachment; filename=fwd.eml",
         "From: x@y\nSubject: inner\nMessage-ID: <in@x>\n\nInner body.", true, "fwd.eml", "fwd.eml",
         "message/rfc822", crlf("From: x@y\nSubject: inner\nMessage-ID: <in@x>\n\nInner body.")},
        {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\nContent-Disposition: "
         "attachment; filename=soft.txt",
         "long =\nline=0Abare", true, "soft.txt", "soft.txt", "text/plain", "long line\nbare"},
        {"Content-Type: text/plain\nContent-Disposition: inline", "not stored", false, "", "", "", ""},
        {"Content-Type: text/plain", "no disposition", false, "", "", "", ""},
        {"Content-Type: multipart/alternative; boundary=\"inner\"\nContent-Disposition: attachment; filename=m",
         "--inner\nContent-Type: text/plain\nContent-Disposition: attachment; filename=nested.txt\n\nnested\n"
         "--inner--",
         false, "", "", "", ""},
    };
    // The parts are joined under one boundary in list order, so the i-th attachment row must match
    // the i-th part whose stored flag is true.
    std::string raw = "From: a@b\nMessage-ID: <att@x>\nContent-Type: multipart/mixed; boundary=\"outer\"\n\n";
    for (const auto& p : parts) raw += "--outer\n" + p.headers + "\n\n" + p.body + "\n";
    raw += "--outer--\n";
    raw = crlf(raw);

    ASSERT_TRUE(store(raw));
    auto mail = inbox().at(0);
    auto rows = attachments();
    std::vector<const Part*> expected;
    for (const auto& p : parts)
        if (p.stored) expected.push_back(&p);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Part& p = *expected[i];
        SCOPED_TRACE(p.headers);
        EXPECT_EQ(rows[i].mail_id, mail.id);
        EXPECT_EQ(rows[i].filename, p.filename);
        EXPECT_EQ(rows[i].content_type, p.content_type);
        std::smatch m;
        // The captured group follows the timestamp and counter; it is the name safe_file_name made
        // for the file.
        ASSERT_TRUE(std::regex_match(rows[i].file_path, m,
                                     std::regex(R"(\./emails/attachments/\d{4}-\d{2}/\d{13}_\d{4}_(.*))")))
            << rows[i].file_path;
        EXPECT_EQ(m[1].str(), p.file_name);
        auto content = read_file(rows[i].file_path);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, p.content);
        // file_size is the byte count of the decoded file on disk, not the length of the encoded
        // part in the mail.
        EXPECT_EQ(rows[i].file_size, static_cast<std::int64_t>(content->size()));
    }
}

// A mail past a parse limit is stored whole; what lies past the limit is
// not parsed: no header field begun past the header block's limit, no
// attachment or text of a part past the part limits.
TEST_F(MailStoreTest, ParseLimits) {
    // fields ends with X-Pad and the To field follows it, so a header limit of fields.size() makes
    // To begin exactly at the limit.
    const std::string fields =
        "From: a@b\r\nSubject: limits\r\nContent-Type: multipart/mixed; boundary=B\r\nX-Pad: padding\r\n";
    const std::string last = "To: late@corvane.test\r\n";
    const std::string header = fields + last;
    // Each part is attachment n.txt with body wordn. Every part header has the length of
    // part_header, so three of them fill 3 * part_header.size() bytes.
    auto part = [](char n) {
        return fmt::format("--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename={}.txt\r\n"
                           "\r\nword{}\r\n",
                           n, n);
    };
    const std::string part_header = "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=1.txt\r\n";
    const std::string body = part('1') + part('2') + part('3') + "--B--\r\n";
    struct Case {
        const char* what;
        MailLimits limits;
        const char* to;
        std::vector<std::string> stored;  // attachment names
    };
    // The limits are, in order, the header block's byte limit, the part count and the part
    // headers' byte total. Cutting the header block by one byte leaves To readable but leaves the
    // body unparsed, so no attachment is stored.
    const Case cases[] = {
        {"within every limit", {header.size(), 3, 3 * part_header.size()}, "late@corvane.test", {"1.txt", "2.txt", "3.txt"}},
        {"header block one byte past", {header.size() - 1, 3, 3 * part_header.size()}, "late@corvane.test", {}},
        {"last field begins at the limit", {fields.size(), 3, 3 * part_header.size()}, "", {}},
        {"one part past the count", {header.size(), 2, 3 * part_header.size()}, "late@corvane.test", {"1.txt", "2.txt"}},
        {"part headers one byte past", {header.size(), 3, 3 * part_header.size() - 1}, "late@corvane.test",
         {"1.txt", "2.txt"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = "Message-ID: <limits" + std::to_string(++n) + "@x>\r\n" + header + "\r\n" + body;
        MailLimits limits = c.limits;
        // The Message-ID line comes before From, so its length is added to each header limit. The
        // cases can then be stated in terms of the header that follows it.
        limits.max_header_block += raw.find("From:");  // the Message-ID line
        ASSERT_TRUE(store(raw, false, limits));
        auto row = inbox().back();
        EXPECT_EQ(row.message_id, "<limits" + std::to_string(n) + "@x>");
        EXPECT_EQ(row.from, "a@b");
        EXPECT_EQ(row.subject, "limits");
        EXPECT_EQ(row.to, c.to);
        auto file = read_file(row.file_path);
        ASSERT_TRUE(file);
        EXPECT_EQ(*file, raw) << "the mail file is always whole";
        std::vector<std::string> names;
        for (const auto& a : attachments())
            if (a.mail_id == row.id) names.push_back(a.filename);
        EXPECT_EQ(names, c.stored);

        // Parsing again with the same limits shows which part headers reached body_text: a part's
        // filename appears there exactly when its attachment was stored.
        auto parsed = parse_mail(raw, limits);
        ASSERT_TRUE(parsed);
        auto prepared = prepare_mail(parsed->get(), raw, false);
        ASSERT_TRUE(prepared);
        for (char w : {'1', '2', '3'}) {
            bool read = std::find(c.stored.begin(), c.stored.end(), std::string(1, w) + ".txt") != c.stored.end();
            EXPECT_EQ(prepared->body_text.find(std::string("filename=") + w) != std::string::npos, read) << w;
        }
    }
}

// Only a boundary declared in a header above a line makes it a delimiter:
// text of a part that names one is no part of its own, and a mail within
// the limits keeps its attachments however its text reads.
TEST_F(MailStoreTest, ParseLimitsCountOnlyDeclaredDelimiters) {
    // The text part names boundary q and holds four --q lines. No header declares q, so these are
    // plain text, not delimiters, and they do not count toward the limit of two parts.
    std::string text = "boundary=q\r\n";
    for (int i = 0; i < 4; ++i) text += "--q\r\n";
    const std::string raw =
        "From: a@b\r\nMessage-ID: <declared@x>\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\n" + text +
        "--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=kept.txt\r\n\r\nkept\r\n"
        "--B--\r\n";
    MailLimits limits;
    // Two is exactly the text part plus the attachment, so counting any undeclared delimiter as a
    // part would push kept.txt past the limit.
    limits.max_parts = 2;
    ASSERT_TRUE(store(raw, false, limits));
    auto rows = attachments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filename, "kept.txt");
}

// A field name may be followed by white space before its colon (the
// obsolete syntax of RFC 5322): its value is the row's, and a mail fetched
// again is found by its Message-ID.
TEST_F(MailStoreTest, FieldNamesWithSpaceBeforeTheColon) {
    // Spaces and a tab come before the colons. Storing twice checks that the Message-ID is read,
    // so the second store is skipped as a duplicate.
    const std::string raw = crlf("From : a@b\nSubject\t: spaced\nMessage-ID : <spaced@x>\n\nbody\n");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store(raw));
    ASSERT_EQ(inbox().size(), 1u);
    const Row row = inbox().at(0);
    EXPECT_EQ(std::tie(row.from, row.subject, row.message_id),
              std::make_tuple(std::string("a@b"), std::string("spaced"), std::string("<spaced@x>")));
}

// A field that begins within the header block's limit is read up to the
// limit, however long its line: the block is past the limit.
TEST(MailStoreParse, AFieldIsReadUpToTheHeaderLimit) {
    const std::string start = "From: a@b\r\nSubject: ";
    MailLimits limits;
    // The limit falls 10 bytes into the Subject value, so Subject keeps ten s and the Message-ID
    // field after it is dropped.
    limits.max_header_block = start.size() + 10;
    // CRLF and bare LF line ends must be cut in the same way.
    for (const std::string& end : {std::string("\r\n"), std::string("\n")}) {
        const std::string raw = start + std::string(1000, 's') + end + "Message-ID: <late@x>" + end + end + "body";
        auto parsed = parse_mail(raw, limits);
        ASSERT_TRUE(parsed);
        auto* top = GMIME_OBJECT(parsed->get());
        EXPECT_EQ(header_value(top, "From"), "a@b");
        EXPECT_EQ(header_value(top, "Subject"), std::string(10, 's'));
        EXPECT_EQ(header_value(top, "Message-ID"), "");
        // Because the header block runs past the limit, the body is left unparsed.
        EXPECT_TRUE(mail_body_unread(parsed->get()));
    }
    // Cut just before its line break.
    limits.max_header_block = start.size() + 4 + 1;
    auto parsed = parse_mail(start + "ssss\r\n\r\nbody", limits);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(header_value(GMIME_OBJECT(parsed->get()), "Subject"), "ssss");
}

// Of the top-level header only the readers' fields are kept, the first of
// each name: many fields of other names, Content- ones too, add nothing.
TEST(MailStoreParse, OnlyTheReadersFieldsAreKept) {
    std::string raw = "From: a@b\r\nContent-Type: text/plain\r\n";
    // Fifty rounds of unknown Content- and X- fields and further Subject fields. Only the first
    // Subject is kept, and unknown names are dropped.
    for (int i = 0; i < 50; ++i) raw += fmt::format("Content-X{}: v\r\nX-Other{}: v\r\nSubject: late{}\r\n", i, i, i);
    raw += "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n";
    auto parsed = parse_mail(raw);
    ASSERT_TRUE(parsed);
    auto* top = GMIME_OBJECT(parsed->get());
    EXPECT_EQ(header_value(top, "From"), "a@b");
    EXPECT_EQ(header_value(top, "Subject"), "late0");
    EXPECT_EQ(header_value(top, "Content-X1"), "");
    EXPECT_EQ(header_value(top, "X-Other1"), "");
    GMimeObject* body = g_mime_message_get_mime_part(parsed->get());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(header_value(body, "Content-X1"), "");
    // Only Content-Type and Content-Transfer-Encoding reach the body part, so it has two headers
    // and decodes as base64 to hi.
    EXPECT_EQ(g_mime_header_list_get_count(g_mime_object_get_header_list(body)), 2);
    EXPECT_EQ(mail_body_text(parsed->get()), "hi");
}

// Lines before the first header are passed over as the upstream envelope
// does; bytes without any header are a body.
TEST(MailStoreParse, LinesBeforeTheHeader) {
    struct Case {
        std::string raw;
        const char *from, *to, *subject, *message_id;
    };
    // Leading lines that are not valid fields, including one with a space in its name and an mbox
    // From line, are skipped up to the first real field. Text without a field before its blank
    // line parses as a body with empty headers.
    const Case cases[] = {
        {crlf("garbage first line\nFrom: a@b\nTo: c@d\nSubject: hi\nMessage-ID: <x@y>\n\nbody\n"), "a@b", "c@d", "hi",
         "<x@y>"},
        {crlf("line one\nline two\nSubject: s\nMessage-ID: <two@y>\n\nb\n"), "", "", "s", "<two@y>"},
        {crlf("bad header line: with a colon\nFrom: q@r\n\nb\n"), "q@r", "", "", ""},
        {crlf("From sender@x Mon Jan  1 00:00:00 2024\nFrom: f@g\nSubject: mbox\n\nb\n"), "f@g", "", "mbox", ""},
        {crlf("just text\nmore text\n"), "", "", "", ""},
        {crlf("text\n\nFrom: not@header\n"), "", "", "", ""},
        // A header the parser refuses (its lines end in two CRs): the bytes
        // are a body below an empty header, not a mail left unstored.
        {"From: a@b\r\r\nSubject: s\r\r\n\r\r\nb", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto parsed = parse_mail(c.raw);
        ASSERT_TRUE(parsed);
        auto* top = GMIME_OBJECT(parsed->get());
        EXPECT_EQ(header_value(top, "From"), c.from);
        EXPECT_EQ(header_value(top, "To"), c.to);
        EXPECT_EQ(header_value(top, "Subject"), c.subject);
        EXPECT_EQ(header_value(top, "Message-ID"), c.message_id);
    }
}

TEST(MailStoreNames, AttachmentName) {
    // The value after a lowercase filename= parameter is taken, with quotes, repeated filename=
    // prefixes and surrounding parameters stripped. An uppercase name or the filename* form gives
    // attachment.bin, while an empty value stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"attachment; filename=a.txt", "a.txt"},
        {"attachment;filename=\"a b.txt\"", "a b.txt"},
        {"attachment; size=3; filename=\"\"\"a.txt\"\"\" ; x=y", "a.txt"},
        {"attachment; FILENAME=a.txt", "attachment.bin"},
        {"attachment; filename*=UTF-8''a.txt", "attachment.bin"},
        {"attachment", "attachment.bin"},
        {"attachment; filename=", ""},
        {"attachment; filename=filename=filename=x", "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(attachment_name(in), out) << in;
}

TEST(MailStoreNames, SafeFileName) {
    // Keeps only the last component after / or backslash and turns colons and NUL into _. Empty, .
    // and .. become attachment.bin. Names are cut to 200 bytes while keeping the last extension:
    // 300 x plus .tar.gz gives 197 x plus .gz. A cut never splits a UTF-8 character, so 199 x plus
    // é keeps only the x.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x.txt", "x.txt"},
        {"C:\\dir\\x.txt", "x.txt"},
        {"a:b:c", "a_b_c"},
        {"dir/", "attachment.bin"},
        {"", "attachment.bin"},
        {".", "attachment.bin"},
        {"..", "attachment.bin"},
        {"...", "..."},
        {std::string("a\0b", 3), "a_b"},
        {std::string(300, 'x'), std::string(200, 'x')},
        {std::string(300, 'x') + ".tar.gz", std::string(197, 'x') + ".gz"},
        {std::string(199, 'x') + "é", std::string(199, 'x')},  // not cut inside a character
    };
    for (const auto& [in, out] : cases) {
        std::string got = safe_file_name(in);
        EXPECT_EQ(got, out) << in;
        // Every result stays within 200 bytes.
        EXPECT_LE(got.size(), 200u);
    }
}

TEST(MailStoreNames, GeneratedMessageId) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = generated_message_id();
        ASSERT_TRUE(std::regex_match(id, std::regex(R"(<generated-\d{13}-(\d{6})@delvora>)"))) << id;
        // The six digits after the last dash must lie in 100000..999998. Across 50 calls at least
        // two ids must differ.
        int n = std::stoi(id.substr(id.rfind('-') + 1, 6));
        EXPECT_GE(n, 100000);
        EXPECT_LE(n, 999998);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(MailStoreNames, MessageIdMissing) {
    // Blank text, empty brackets or brackets around only white space count as missing. Anything
    // else, even a lone bracket, counts as present.
    for (const char* id : {"", " ", "<>", "< >", "  <\t>  ", "<  >"}) EXPECT_TRUE(message_id_missing(id)) << id;
    for (const char* id : {"<a@b>", "a@b", "< a >", "<", ">", "<<>>"}) EXPECT_FALSE(message_id_missing(id)) << id;
}

}  // namespace
}  // namespace corvane
