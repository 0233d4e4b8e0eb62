/*
 * Checks list_rules, which reads every assignment rule together with its employee's names, against
 * a database made per test in a fresh mkdtemp directory. Rows come back by priority from high to
 * low, then by id from low to high. A value of the wrong type fails the whole call, with the
 * column named in the error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/database.hpp"
#include "core/rule_list.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class RuleListTest : public ::testing::Test {
protected:
    // open_database prepares the schema in the file first; Db::open then gives the handle the
    // tests use for their own statements.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvane-rules-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / "r.db").string();
        ASSERT_TRUE(open_database(file_));
        auto db = Db::open(file_);
        ASSERT_TRUE(db);
        db_ = std::move(*db);
        // Rules of a removed employee exist only with the foreign key off.
        ASSERT_TRUE(db_->exec_script("PRAGMA foreign_keys = OFF;"));
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::string file_;
    std::unique_ptr<Db> db_;
};

// rule_employee_label gives the display name when it is not NULL, even an empty one; it gives the
// username when it is NULL, and Unknown when no employee row exists. Rules 2 and 3 share priority
// 3, so id decides between them. A NULL is_active reads as 0.
TEST_F(RuleListTest, ListsByPriorityThenIdWithTheEmployeeLabel) {
    ASSERT_TRUE(db_->exec_script(
        "INSERT INTO employees (id, username, password_hash, display_name) VALUES "
        "(1, 'ann', 'h', 'Ann A'), (2, 'bob', 'h', NULL), (3, 'cy', 'h', '');"
        "INSERT INTO assignment_rules (id, rule_type, pattern, employee_id, priority, is_active) VALUES "
        "(1, 'keyword', 'invoice', 1, 1, 1),"
        "(2, 'sender', NULL, 2, 3, 1),"
        "(3, 'keyword', 'refund', 9, 3, 0),"
        "(4, 'keyword', 'x', 3, 5, NULL);"));
    auto rows = list_rules(*db_);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 4u);
    struct Want {
        std::int64_t id;
        std::optional<std::string> pattern;
        std::string label;
        std::int64_t is_active;
    };
    const Want want[] = {
        {4, "x", "", 0}, {2, std::nullopt, "bob", 1}, {3, "refund", "Unknown", 0}, {1, "invoice", "Ann A", 1}};
    for (std::size_t i = 0; i < rows->size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = (*rows)[i];
        EXPECT_EQ(r.id, want[i].id);
        EXPECT_EQ(r.pattern, want[i].pattern);
        EXPECT_EQ(rule_employee_label(r), want[i].label);
        EXPECT_EQ(r.is_active, want[i].is_active);
    }
    // With no employee row for id 9, both name columns come back empty.
    EXPECT_EQ((*rows)[2], (RuleListRow{3, "keyword", "refund", 9, std::nullopt, std::nullopt, 3, 0}));
}

TEST_F(RuleListTest, ValueOfAnotherTypeIsADecodingErrorNamingTheColumn) {
    ASSERT_TRUE(db_->exec_script(
        "INSERT INTO employees (id, username, password_hash) VALUES (1, 'ann', 'h');"
        "INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority) VALUES ('keyword', 'a', 1, 'high');"));
    auto rows = list_rules(*db_);
    ASSERT_FALSE(rows);
    // The text 'high' stored in priority cannot be read as an integer.
    EXPECT_NE(rows.error().message().find("\"priority\""), std::string::npos) << rows.error().message();
}

}  // namespace
}  // namespace corvane
