// The start-up shared by the console run and the service run: instance lock,
// logging, configuration, database, the shared handles and the component
// tasks, and the wait on the tasks' results.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/components.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/logging.hpp"
#include "platform/instance_lock.hpp"

namespace corvane {

struct StartOptions {
    // The module the start-up logs under ("" for the target "Corvane"); it
    // must outlive the component tasks (a literal).
    std::string_view log_module;
    // Resolves the configuration path (console_config_path or service_config_path).
    std::string (*config_path)() = console_config_path;
    std::string_view starting_message = "Corvane starting...";
    std::string_view launched_message = "All services launched (skeleton)";
    // Logs "Corvane is running. Press Ctrl+C to exit." after the launch message.
    bool log_running_hint = true;
    // Limits the web session store's own events to errors.
    bool limit_web_sessions = true;
    // When the process-wide logger is taken already: end the process at once
    // instead of returning the error.
    bool exit_if_logger_taken = false;
};

// One started component task; its result arrives once, when the task ends.
class ComponentTask {
public:
    struct State;
    ComponentTask(std::string name, std::shared_ptr<State> state) : name_(std::move(name)), state_(std::move(state)) {}
    const std::string& name() const { return name_; }
    // Waits for the task's result (cancellable).
    boost::asio::awaitable<Status> result() const;

private:
    std::string name_;
    std::shared_ptr<State> state_;
};

// Everything a started run owns. Members are released in the reverse order
// of their declaration: the shared handles and the configuration first, then
// the log writer (which writes out the queued lines), the lock file last.
struct RunningApp {
    InstanceLock lock;
    std::unique_ptr<log::FlushGuard> log_guard;
    std::string config_path;
    Config config;
    DbPool db;
    std::shared_ptr<AssignmentEngine> engine;
    ImapConnectedFlag imap_connected;
    std::vector<ComponentTask> tasks;  // spawn order

    // Awaits the task results one after the other in spawn order: the first
    // error (a cancelled task counts as one) ends the wait with that error;
    // success once every task ended with success.
    boost::asio::awaitable<Status> wait_for_components() const;
};

// Starts `body` as a task on `executor`. When it ends with an error (an
// exception counts as one) the error is logged at once as
// "<name> stopped: <error>" under `log_module`.
ComponentTask spawn_component(const boost::asio::any_io_executor& executor, std::string name,
                              const std::function<boost::asio::awaitable<Status>()>& body,
                              std::string_view log_module);

// Steps 1 to 15 of a run: lock, logging, data folder, configuration, database,
// shared handles, component tasks, the launch log lines. A failing step
// returns its error unchanged; what was created before is released.
boost::asio::awaitable<Result<std::unique_ptr<RunningApp>>> start_app(StartOptions options);

// "<bind address>:<port>", as the launch line writes it.
std::string admin_address_text(const AdminConfig& admin);

}  // namespace corvane
