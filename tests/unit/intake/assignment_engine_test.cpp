/*
 * Checks how AssignmentEngine::assign_employee picks an employee for a mail from its From value,
 * subject and body, using cases that each refill the shared intake database. First, the latest
 * conversation_history entry whose sender equals the From text exactly wins. Next comes the
 * highest-priority active keyword rule whose pattern occurs, lower-cased, in the subject and body
 * joined by one space. Then comes the active employee who takes distributed mail and has the
 * fewest unread, undeleted mails, then the first active employee, and with none, id 1. A failing
 * query ends the call with an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "intake/assignment_engine.hpp"
#include "intake/intake_db_fixture.hpp"

namespace corvane {
namespace {

// The defaults describe an active employee who takes distributed mail and has an empty inbox. Case
// rows such as {1, 1, 5} rely on the member order active, accepts, unread, read, deleted.
struct EmployeeSpec {
    int active = 1;
    int accepts = 1;
    int unread = 0;  // unread, undeleted inbox mails
    int read = 0;    // mails that do not count towards the load
    int deleted = 0;
};
struct RuleSpec {
    std::string type;
    std::optional<std::string> pattern;
    int employee;  // 1-based index into the employees of the case
    int priority;
    int active = 1;
};
struct HistorySpec {
    std::string sender;
    int employee;
    std::string last_contact;
};
struct Case {
    const char* name;
    std::vector<EmployeeSpec> employees;
    std::vector<RuleSpec> rules;
    std::vector<HistorySpec> history;
    std::string from, subject, body;
    // 0 means the literal id 1, not an index into the ids made for the case.
    std::int64_t expected;  // 1-based index of the employee; 0 for the id 1 itself
};

const std::string kFrom = "\"Ann Bell\" <ann@example.com>";

// In the third case neither history row equals kFrom exactly, so least loaded picks employee 1,
// with 0 unread, over employee 2, with 5. In the empty-pattern case the empty keyword at priority
// 2 beats the matching invoice rule at priority 1.
std::vector<Case> cases() {
    return {
        {"history wins over everything", {{}, {}}, {{"keyword", "", 1, 10}}, {{kFrom, 2, "2026-01-01 10:00:00"}},
         kFrom, "invoice", "", 2},
        {"history: the latest contact", {{}, {}, {}},
         {},
         {{kFrom, 1, "2026-01-01 10:00:00"}, {kFrom, 3, "2026-03-01 10:00:00"}, {kFrom, 2, "2026-02-01 10:00:00"}},
         kFrom, "", "", 3},
        {"history: the whole From value, case included", {{}, {1, 1, 5}}, {}, {{"ann@example.com", 1, "2026-01-01"},
         {"\"ann bell\" <ann@example.com>", 1, "2026-01-01"}},
         kFrom, "", "", 1 /* least loaded: employee 2 has 5 unread */},
        {"history of an inactive employee still counts", {{0, 0}, {}}, {}, {{kFrom, 1, "2026-01-01"}}, kFrom, "", "", 1},
        {"keyword: highest priority first", {{}, {}, {}},
         {{"keyword", "invoice", 1, 1}, {"keyword", "invoice", 2, 5}, {"keyword", "invoice", 3, 3}}, {},
         kFrom, "Invoice 42", "", 2},
        {"keyword: case ignored both ways", {{}, {}}, {{"keyword", "InVoIcE", 2, 1}}, {}, kFrom, "YOUR INVOICE", "", 2},
        {"keyword: unicode lower-case mapping", {{}, {}}, {{"keyword", "ÄRGER", 2, 1}}, {}, kFrom, "großer ärger", "", 2},
        {"keyword: found in the body", {{}, {}}, {{"keyword", "refund", 2, 1}}, {}, kFrom, "hello", "please REFUND me",
         2},
        {"keyword: subject and body joined by one space", {{}, {}}, {{"keyword", "end start", 2, 1}}, {}, kFrom,
         "the end", "start here", 2},
        {"keyword: empty pattern takes every mail at its priority", {{}, {}, {}},
         {{"keyword", "invoice", 1, 1}, {"keyword", "", 3, 2}}, {}, kFrom, "invoice", "", 3},
        {"keyword: NULL pattern never matches", {{}, {1, 1, 3}}, {{"keyword", std::nullopt, 2, 9}}, {}, kFrom, "x", "", 1},
        {"keyword: inactive rule skipped", {{}, {1, 1, 3}}, {{"keyword", "x", 2, 1, 0}}, {}, kFrom, "x", "", 1},
        {"keyword: other rule types take no part", {{}, {1, 1, 3}}, {{"sender", "ann", 2, 1}, {"domain", "", 2, 1}}, {},
         kFrom, "ann", "", 1},
        {"keyword: a rule for an inactive employee still assigns", {{}, {0, 0}}, {{"keyword", "x", 2, 1}}, {}, kFrom,
         "x", "", 2},
        {"keyword: no match falls through", {{1, 1, 2}, {}}, {{"keyword", "zebra", 1, 1}}, {}, kFrom, "x", "", 2},
        {"least loaded: fewest unread undeleted", {{1, 1, 3}, {1, 1, 1, 9, 9}, {1, 1, 2}}, {}, {}, kFrom, "", "", 2},
        {"least loaded: inactive and non-distribution left out", {{0, 1, 0}, {1, 0, 0}, {1, 1, 7}}, {}, {}, kFrom, "",
         "", 3},
        {"least loaded: ties go to the row the database returns first", {{1, 1, 0}, {1, 1, 0}}, {}, {}, kFrom, "", "",
         1},
        {"fallback: first active employee", {{0, 1}, {1, 0}, {1, 0}}, {}, {}, kFrom, "", "", 2},
        {"fallback: no active employee gives 1", {{0, 0}, {0, 0}}, {}, {}, kFrom, "", "", 0},
    };
}

class AssignmentEngineTest : public testing::IntakeDbTest {};

TEST_F(AssignmentEngineTest, Cases) {
    // Each case starts from empty tables, and employees is cleared last since the other three
    // tables refer to it.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // One database for all cases (migrating a fresh one per case is slow).
        for (const char* table : {"inbox", "assignment_rules", "conversation_history", "employees"})
            exec(std::string("DELETE FROM ") + table);
        std::vector<std::int64_t> ids;
        int mail = 0;
        for (std::size_t i = 0; i < c.employees.size(); ++i) {
            const auto& e = c.employees[i];
            ids.push_back(add_employee("e" + std::to_string(i + 1), e.active, e.accepts));
            // The counter mail runs across all employees of a case, so every message id and
            // pop3_uid is distinct.
            auto add_mail = [&](int is_read, int is_deleted) {
                ++mail;
                exec("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at, "
                     "is_read, is_deleted, pop3_uid) VALUES (?, ?, '', '', '', '', '', ?, ?, ?)",
                     "<m" + std::to_string(mail) + ">", ids.back(), is_read, is_deleted, mail);
            };
            for (int n = 0; n < e.unread; ++n) add_mail(0, 0);
            for (int n = 0; n < e.read; ++n) add_mail(1, 0);
            for (int n = 0; n < e.deleted; ++n) add_mail(0, 1);
        }
        for (const auto& r : c.rules)
            exec("INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority, is_active) VALUES (?, ?, ?, ?, ?)",
                 r.type, r.pattern, ids[r.employee - 1], r.priority, r.active);
        for (const auto& h : c.history)
            exec("INSERT INTO conversation_history (sender_addr, employee_id, last_contact) VALUES (?, ?, ?)", h.sender,
                 ids[h.employee - 1], h.last_contact);

        AssignmentEngine engine(pool_);
        auto got = engine.assign_employee(c.from, c.subject, c.body);
        ASSERT_TRUE(got) << got.error().message();
        std::int64_t expected = c.expected == 0 ? 1 : ids[c.expected - 1];
        EXPECT_EQ(*got, expected);
    }
}

TEST_F(AssignmentEngineTest, QueryErrorEndsTheAssignment) {
    // Dropping conversation_history makes the history lookup fail. The call must return that
    // error, naming the table, instead of falling through to the later steps.
    exec("DROP TABLE conversation_history");
    AssignmentEngine engine(pool_);
    auto got = engine.assign_employee(kFrom, "", "");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("conversation_history"), std::string::npos) << got.error().message();
}

// The mapping is Unicode-aware, and a capital sigma at the end of a word becomes the final form. A
// byte that is not valid UTF-8 is replaced by U+FFFD while the rest is still lower-cased.
TEST(UnicodeLower, MapsAndRepairs) {
    EXPECT_EQ(unicode_lower("ÄÖÜ ABC"), "äöü abc");
    EXPECT_EQ(unicode_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma
    EXPECT_EQ(unicode_lower("a\xff" "B"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace corvane
