#include "core/app_start.hpp"

#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "intake/assignment_engine.hpp"
#include "core/default_password.hpp"
#include "core/runtime.hpp"
#include "net/login_penalty.hpp"
#include "platform/memory_return.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {
namespace asio = boost::asio;

namespace {

// Logs under the module the caller chose (the console run and the service
// run log the same steps under different targets).
void log_at(log::Level level, std::string_view module, int line, std::string_view message,
            std::initializer_list<log::Field> fields = {}) {
    if (log::enabled(level, module)) log::emit(level, module, line, message, fields);
}

bool path_metadata_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A component: its name (as its failure line names it) and the body that a
// task runs. Bodies own copies of what they were given.
struct Component {
    std::string_view name;
    std::function<asio::awaitable<Status>()> body;
};

Error task_exception_error(std::string_view name, std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return Error(fmt::format("{} task was cancelled", name));
        return Error(fmt::format("{} task failed: {}", name, e.what()));
    } catch (const std::exception& e) {
        return Error(fmt::format("{} task failed: {}", name, e.what()));
    } catch (...) {
        return Error(fmt::format("{} task failed", name));
    }
}

asio::awaitable<void> warn_of_default_password(DbPool db, std::string_view module) {
    const bool is_default = co_await admin_has_default_password(std::move(db));
    if (is_default) log_at(log::Level::Warn, module, __LINE__, kDefaultPasswordAdvice);
    co_return;
}

}  // namespace

struct ComponentTask::State {
    explicit State(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Status)> channel;
};

asio::awaitable<Status> ComponentTask::result() const {
    auto [ec, status] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fmt::format("{} task was cancelled", name_));
    co_return std::move(status);
}

asio::awaitable<Status> RunningApp::wait_for_components() const {
    for (const auto& task : tasks) {
        Status result = co_await task.result();
        if (!result) co_return result;
    }
    co_return Status{};
}

ComponentTask spawn_component(const asio::any_io_executor& executor, std::string name,
                              const std::function<asio::awaitable<Status>()>& body, std::string_view log_module) {
    auto state = std::make_shared<ComponentTask::State>(executor);
    // A failure is logged the moment the task ends, although its result may
    // wait behind an earlier task's in the wait on the results.
    asio::co_spawn(executor, body(), [state, name, log_module](std::exception_ptr ep, Status result) {
        if (ep) result = std::unexpected(task_exception_error(name, ep));
        if (!result) log_at(log::Level::Error, log_module, __LINE__, fmt::format("{} stopped: {}", name, result.error()));
        state->channel.try_send(boost::system::error_code{}, std::move(result));
    });
    return ComponentTask(std::move(name), std::move(state));
}

std::string admin_address_text(const AdminConfig& admin) {
    return fmt::format("{}:{}", admin.bind_address, admin.port);
}

asio::awaitable<Result<std::unique_ptr<RunningApp>>> start_app(StartOptions options) {
    const std::string_view module = options.log_module;
    auto app = std::make_unique<RunningApp>();

    // Every folder and file the run creates (lock, logs, data, mail) is the
    // owner's alone, whatever umask the caller had.
    ::umask(077);

    // 1. Instance lock (a conflict ends the process inside).
    auto lock = acquire_instance_lock();
    if (!lock) co_return fail(lock.error());
    app->lock = std::move(*lock);

    // The reactor's records for the servers' crowd of sockets, made before
    // any connection (only a run that serves needs them).
    auto& context = static_cast<asio::io_context&>(
        asio::query(co_await asio::this_coro::executor, asio::execution::context));
    platform::reserve_socket_states(context, platform::kReservedSocketStates);

    // 2, 3. Log folder, file and the process-wide logger.
    auto guard = log::init_logging(log::LoggingOptions{.limit_web_sessions = options.limit_web_sessions});
    if (!guard) {
        if (options.exit_if_logger_taken && guard.error().message() == log::kLoggerInstalledMessage)
            fatal(guard.error().message());
        co_return fail(guard.error());
    }
    app->log_guard = std::move(*guard);

    // 4.
    log_at(log::Level::Info, module, __LINE__, options.starting_message);

    // 5. The data folder, whatever the configuration path is.
    if (auto made = ensure_data_dir(); !made) co_return fail(made.error());

    // 6, 7. The configuration path; a default file only where nothing exists.
    app->config_path = options.config_path();
    if (!path_metadata_readable(app->config_path)) {
        log_at(log::Level::Info, module, __LINE__, "Configuration file not found, creating default configuration...");
        if (auto saved = save_config(app->config_path, default_config()); !saved) co_return fail(saved.error());
        log_at(log::Level::Info, module, __LINE__, fmt::format("Default configuration created at: {}", app->config_path));
    }

    // 8. A file that exists but does not fit is never replaced.
    auto config = load_config(app->config_path);
    if (!config) co_return fail(config.error());
    app->config = std::move(*config);
    if (console_has_default_password(app->config.admin))
        log_at(log::Level::Warn, module, __LINE__, kDefaultConsolePasswordAdvice);

    // 9.
    // (A named job: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.)
    const std::string db_path = app->config.database.path;
    auto open_job = [&db_path] { return open_database(db_path); };
    auto db = co_await run_blocking(open_job);
    if (!db) co_return fail(db.error());

    // 10. Shared handles.
    app->db = std::move(*db);
    app->engine = std::make_shared<AssignmentEngine>(app->db);
    app->imap_connected = std::make_shared<std::atomic<bool>>(false);

    // The warning about the default password of "admin": a task of its
    // own, so the hash check (on the blocking pool) never delays the start.
    asio::co_spawn(co_await asio::this_coro::executor, warn_of_default_password(app->db, module), asio::detached);

    // 11, 12. What each component receives: copies taken now, so no
    // component sees a later change of the file.
    const Config& cfg = app->config;
    const ImapPoller poller{cfg.imap, cfg.system, app->db, app->engine, app->imap_connected};

    // One table of failed log-ins for POP3 and the relay: a guess costs the
    // same on either port.
    const auto penalty = std::make_shared<net::LoginPenalty>();

    // The components in spawn order, one line each. The relay is built here,
    // before any task starts.
    const std::vector<Component> components = {
        {"IMAP poller", [poller] { return run_imap_poller(poller); }},
        {"POP3 server", [pop3 = cfg.pop3, system = cfg.system, db = app->db, penalty] { return run_pop3_server(pop3, system, db, penalty); }},
        {"SMTP relay", [relay = create_smtp_relay(cfg.smtp, app->db, cfg.system, penalty)] { return run_smtp_relay(relay); }},
        {"Admin web server", [state = AppState{cfg, app->db, app->engine, app->imap_connected}] { return run_admin_server(state); }},
    };

    // 13. Start the tasks.
    const auto executor = co_await asio::this_coro::executor;
    for (const auto& component : components)
        app->tasks.push_back(spawn_component(executor, std::string(component.name), component.body, module));

    // 14, 15.
    log_at(log::Level::Info, module, __LINE__, options.launched_message,
           {log::display("admin_addr", admin_address_text(cfg.admin)), log::field("pop3_port", cfg.pop3.port),
            log::field("smtp_port", cfg.smtp.relay_port)});
    if (options.log_running_hint) log_at(log::Level::Info, module, __LINE__, "Corvane is running. Press Ctrl+C to exit.");

    co_return app;
}

}  // namespace corvane
