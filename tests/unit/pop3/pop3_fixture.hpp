// A mailbox for the POP3 tests: a database in a temporary folder with
// employees, inbox rows and their mail files.
#pragma once

#include <crypt.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/random.hpp"
#include "core/database.hpp"

namespace corvane::testing {

// A bcrypt hash of the given cost (4: about a millisecond, 12: what stored
// hashes cost).
inline std::string bcrypt_of_cost(const std::string& password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) std::abort();
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') std::abort();
    return out;
}

// A bcrypt hash of low cost, so that tests stay quick.
inline std::string cheap_bcrypt(const std::string& password) { return bcrypt_of_cost(password, 4); }

class Mailbox {
public:
    Mailbox() {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane-pop3-" + std::to_string(::getpid()) + "-" + std::to_string(thread_random(0, 1u << 30)));
        std::filesystem::create_directories(dir_);
        db_path_ = (dir_ / "data" / "test.db").string();
        auto pool = open_database(db_path_);
        if (!pool) {
            ADD_FAILURE() << pool.error().message();
            std::abort();
        }
        pool_ = *pool;
    }
    ~Mailbox() {
        pool_ = DbPool();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    const DbPool& pool() const { return pool_; }

    // Returns once every database job queued before it has run and let go of
    // what it held. Call it after a server's threads are joined and before
    // its io_context goes: a job's completion holds one of its executors.
    void wait_for_jobs() const { (void)pool_.call([](Db&) -> Result<int> { return 0; }); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void exec(const std::string& sql) {
        auto r = pool_.call([&](Db& db) { return db.exec_script(sql); });
        ASSERT_TRUE(r) << r.error().message();
    }

    std::int64_t add_employee(const std::string& name, const std::string& password, bool active = true) {
        return add_employee_with_hash(name, cheap_bcrypt(password), active);
    }

    std::int64_t add_employee_with_hash(const std::string& name, const std::string& hash, bool active = true) {
        auto r = pool_.call([&](Db& db) -> Result<std::int64_t> {
            auto st = db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, ?)", name,
                                 hash, active ? 1 : 0);
            if (!st) return fail(st.error());
            return db.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }

    // An inbox row with its mail file (`bytes` written as they are).
    std::int64_t add_mail(std::int64_t employee, std::int64_t uid, const std::string& bytes) {
        std::string file = path("mail-" + std::to_string(uid) + ".eml");
        std::ofstream(file, std::ios::binary) << bytes;
        return add_row(employee, uid, file);
    }

    std::int64_t add_row(std::int64_t employee, std::int64_t uid, const std::string& file) {
        auto r = pool_.call([&](Db& db) -> Result<std::int64_t> {
            auto st = db.execute(
                "INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at, pop3_uid)"
                " VALUES (?, ?, 'a@example.com', 'b@example.com', 's', ?, '2026-01-01 00:00:00', ?)",
                "<m" + std::to_string(uid) + "@example.com>", employee, file, uid);
            if (!st) return fail(st.error());
            return db.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }

    std::int64_t flag(std::int64_t uid, const char* column) {
        auto r = pool_.call([&](Db& db) {
            return db.query_i64(std::string("SELECT ") + column + " FROM inbox WHERE pop3_uid = ?", uid);
        });
        if (!r || !*r) std::abort();
        return **r;
    }

private:
    std::filesystem::path dir_;
    std::string db_path_;
    DbPool pool_;
};

// RETR's text for a mail text as the server has always served it, written
// the plain way: with `crlf_line_ends` every line feed (and one CR before
// it) becomes CR LF; every line that starts with a full stop gets one more;
// a text not ending in CR LF gets one; then the terminating line.
inline std::string reference_retr_text(std::string_view text, bool crlf_line_ends) {
    std::string served;
    if (crlf_line_ends) {
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t lf = text.find('\n', pos);
            if (lf == std::string_view::npos) {
                served.append(text.substr(pos));
                break;
            }
            std::string_view line = text.substr(pos, lf - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            served.append(line).append("\r\n");
            pos = lf + 1;
        }
    } else {
        served = text;
    }
    std::string out;
    for (std::size_t pos = 0; pos < served.size();) {
        if (served[pos] == '.') out += '.';
        std::size_t lf = served.find('\n', pos);
        std::size_t end = lf == std::string::npos ? served.size() : lf + 1;
        out.append(served, pos, end - pos);
        pos = end;
    }
    if (!served.empty() && !served.ends_with("\r\n")) out += "\r\n";
    return out + ".\r\n";
}

// Runs one coroutine to its end on a private runtime.
template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace corvane::testing
