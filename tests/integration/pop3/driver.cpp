// Runs the POP3 server alone, the way the console run starts it: the
// configuration at data/setting.json, the database it names, the server task
// on a multi-thread runtime. It stands in for `corvane run` in the POP3 tests.
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "components.hpp"
#include "config.hpp"
#include "database.hpp"
#include "logging.hpp"

namespace {
constexpr std::string_view kLogModule = "";
}

int main() {
    using namespace corvane;
    auto cfg = load_config(kDefaultConfigPath);
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().report().c_str());
        return 1;
    }
    auto db = open_database(cfg->database.path);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().report().c_str());
        return 1;
    }
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    int code = 0;
    boost::asio::co_spawn(io, run_pop3_server(cfg->pop3, cfg->system, *db), [&](std::exception_ptr, Status st) {
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().report().c_str());
            code = 1;
        }
        io.stop();
    });
    LOG_INFO("Corvane is running. Press Ctrl+C to exit.");
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    return code;
}
