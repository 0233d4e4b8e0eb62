// Shared setup of the fuzz targets: one working folder and one database per
// process, made on the first input, and a way to run one coroutine to its end.
#pragma once

#include <crypt.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/database.hpp"

namespace corvane::fuzz {

// A fresh folder under the temp folder becomes the working folder (the
// mail store and the relay write below it); the database lives in it.
inline DbPool& process_database() {
    static DbPool pool = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::filesystem::current_path(tmpl);
        static std::string folder = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
            std::filesystem::remove_all(folder, ec);
        });
        auto opened = open_database("data/fuzz.db");
        if (!opened) std::abort();
        // Durability is not under test; this keeps the many small writes quick.
        if (!opened->call([](Db& db) { return db.exec_script("PRAGMA synchronous = OFF"); })) std::abort();
        return *opened;
    }();
    return pool;
}

// Runs `sql` on the process database; aborts on failure (the harness is broken).
inline void exec_or_abort(const std::string& sql) {
    if (!process_database().call([&](Db& db) { return db.exec_script(sql); })) std::abort();
}

// A bcrypt hash of the lowest cost, so that each login stays quick.
inline std::string cheap_bcrypt(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting)) std::abort();
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') std::abort();
    return out;
}

template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace corvane::fuzz
