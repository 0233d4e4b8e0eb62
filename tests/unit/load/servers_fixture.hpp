// The three public servers (POP3, SMTP relay, web console) on one runtime
// of two threads, sharing one database, with limits a test chooses: used by
// the slow-client and the log-in burst tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/components.hpp"
#include "core/runtime.hpp"
#include "load/load_client.hpp"
#include "net/login_penalty.hpp"
#include "pop3/pop3_fixture.hpp"
#include "pop3/pop3_server.hpp"
#include "relay/smtp_relay.hpp"
#include "web_admin/server.hpp"

namespace corvane::testing {

enum class Port { Pop3, Smtp, Web };

struct Limits {
    std::chrono::milliseconds idle = std::chrono::milliseconds(300);
    std::size_t smtp_connections = kSmtpMaxConnections;
    std::chrono::milliseconds login = std::chrono::minutes(3);
    std::chrono::milliseconds penalty = std::chrono::seconds(1);  // after the first failed log-in
    std::chrono::milliseconds max_penalty = std::chrono::seconds(15);
    std::uint32_t pop3_connections = 100;
    unsigned check_threads = 0;  // password checks at once (0: one per processor)
    // POP3 and the relay share one penalty table, as a run does; otherwise each has its own.
    bool one_penalty_table = false;
};

class Servers {
public:
    Servers(const Mailbox& box, Limits limits) : box_(box) {
        Pop3Config pop3;
        pop3.port = ports_[0] = free_port();
        SmtpConfig smtp;
        smtp.relay_port = ports_[1] = free_port();
        smtp.host = "127.0.0.1";
        smtp.port = 1;
        AppState state;
        state.config.admin.bind_address = "127.0.0.1";
        state.config.admin.port = ports_[2] = free_port();
        state.db = box.pool();
        state.imap_connected = std::make_shared<std::atomic<bool>>(false);

        const net::LoginPenaltySettings penalty{
            .base_delay = limits.penalty, .max_delay = limits.max_penalty, .check_threads = limits.check_threads};
        if (limits.one_penalty_table) penalty_ = std::make_shared<net::LoginPenalty>(penalty);
        Pop3Limits pop3_limits;
        pop3_limits.max_connections = limits.pop3_connections;
        pop3_limits.idle_timeout = limits.idle;
        pop3_limits.login_timeout = limits.login;
        pop3_limits.penalty = penalty;
        SmtpLimits smtp_limits{limits.smtp_connections, limits.idle};
        smtp_limits.login_timeout = limits.login;
        smtp_limits.penalty = penalty;
        web::ServerLimits web_limits{limits.idle};
        namespace asio = boost::asio;
        asio::co_spawn(io_, run_pop3_server_with(pop3, SystemConfig{}, box.pool(), pop3_limits, penalty_),
                       asio::detached);
        asio::co_spawn(io_,
                       run_smtp_relay_with(create_smtp_relay(smtp, box.pool(), SystemConfig{}, penalty_), smtp_limits),
                       asio::detached);
        asio::co_spawn(io_, web::run_admin_server_with(state, web_limits), asio::detached);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
        wait_for_listeners(ports_);
    }
    ~Servers() {
        // A job may still hold a copy of one of our executors.
        wait_for_blocking_jobs(std::chrono::seconds(30));
        io_.stop();
        for (auto& t : threads_) t.join();
        box_.wait_for_jobs();
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    std::uint16_t port(Port p) const { return ports_[static_cast<int>(p)]; }
    // The shared table (one_penalty_table only).
    net::LoginPenalty& penalty() { return *penalty_; }

private:
    const Mailbox& box_;
    std::shared_ptr<net::LoginPenalty> penalty_;
    boost::asio::io_context io_;
    std::uint16_t ports_[3] = {};
    std::thread threads_[2];
};

}  // namespace corvane::testing
