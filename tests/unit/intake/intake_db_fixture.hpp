// A migrated database in a fresh working folder, for the intake's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/database.hpp"

namespace corvane::testing {

class IntakeDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        old_cwd_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "corvane-intake-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The mail store writes below the working folder, as the program does.
        fs::current_path(dir_);
        auto pool = open_database("data/delvora.db");
        ASSERT_TRUE(pool) << pool.error().message();
        pool_ = *pool;
        // Durability is not under test here; this keeps the many small inserts quick.
        exec("PRAGMA synchronous = OFF");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::current_path(old_cwd_, ec);
        pool_ = DbPool();
        std::filesystem::remove_all(dir_, ec);
    }

    template <class... A>
    void exec(std::string_view sql, const A&... args) {
        auto st = pool_.call([&](Db& db) { return db.execute(sql, args...); });
        ASSERT_TRUE(st) << st.error().message() << " in " << sql;
    }
    template <class... A>
    std::optional<std::int64_t> value(std::string_view sql, const A&... args) {
        auto r = pool_.call([&](Db& db) { return db.query_i64(sql, args...); });
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }
    // Adds an employee; returns its id.
    std::int64_t add_employee(const std::string& name, int active = 1, int accepts = 1) {
        exec("INSERT INTO employees (username, password_hash, is_active, accepts_mail_distribution) VALUES (?, 'x', ?, ?)",
             name, active, accepts);
        return *value("SELECT id FROM employees WHERE username = ?", name);
    }

    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
    DbPool pool_;
};

}  // namespace corvane::testing
