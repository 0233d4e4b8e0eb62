// The service commands (install, uninstall, start, stop, status) and the
// service run, both on the service-control layer of src/platform.
#include "service/service.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_runtime.hpp"
#include "core/app_start.hpp"
#include "core/config.hpp"
#include "platform/service_control.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace asio = boost::asio;
namespace scm = platform;

namespace {

constexpr std::string_view kLogModule = "service";

constexpr std::string_view kServiceName = "Corvane";
constexpr std::string_view kDisplayName = "Corvane Email Forwarding Service";
constexpr std::string_view kDescription = "Enterprise Email Intelligent Forwarding and Distribution System";

// How long `stop` waits for the service process to end. A stopped service
// lets its running deliveries finish and answer (kStopDrainLimit at most),
// then closes its listeners and ends when its running blocking jobs have
// finished: an upstream conversation that stalls ends at its read time-out
// (120 s).
constexpr auto kStopWaitLimit = std::chrono::seconds(180);

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void say_lines(std::initializer_list<std::string_view> lines) {
    for (const auto line : lines) say(line);
    std::fflush(stdout);
}

Result<scm::Service> open_service(scm::ServiceManager& manager, std::uint32_t access) {
    return manager.open_service(kServiceName, access);
}

Result<scm::Service> open_with(std::uint32_t access) {
    auto manager = scm::ServiceManager::open(scm::manager_access::kConnect);
    if (!manager) return std::unexpected(manager.error());
    return open_service(*manager, access);
}

bool service_exists() { return open_with(scm::service_access::kQueryStatus).has_value(); }

// The registered command line: the executable, quoted where it must be, and
// the argument that makes it run as the service.
std::string service_command_line(const std::string& executable) {
    return scm::quote_command_line_argument(executable) + " service";
}

void print_management_commands() {
    say_lines({"Service management commands:", "  Start service: net start Corvane", "  Stop service:  net stop Corvane",
               "  Check status: Corvane.exe status"});
}

void print_installed() {
    say_lines({"Corvane service installed successfully!", ""});
    print_management_commands();
    say_lines({"  Uninstall:    Corvane.exe uninstall"});
}

Status create_the_service(const std::string& executable) {
    auto manager =
        scm::ServiceManager::open(scm::manager_access::kConnect | scm::manager_access::kCreateService);
    if (!manager) return std::unexpected(manager.error());
    scm::ServiceConfig config;
    config.name = std::string(kServiceName);
    config.display_name = std::string(kDisplayName);
    config.service_type = scm::ServiceType::OwnProcess;
    config.start_type = scm::StartType::Automatic;
    config.error_control = scm::ErrorControl::Normal;
    config.command_line = service_command_line(executable);
    auto service = manager->create_service(config, scm::service_access::kChangeConfig);
    if (!service) return std::unexpected(service.error());
    return service->set_description(kDescription);
}

// ---- the service run --------------------------------------------------------

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The control handler's context: the sending end of the stop channel. The
// object itself stays valid for every later call of the handler; releasing
// it drops the sending end (closing the channel), after which the handler
// touches nothing.
class ControlContext {
public:
    void attach(std::shared_ptr<StopChannel> channel) {
        std::lock_guard lock(mutex_);
        sender_ = std::move(channel);
    }
    // Puts one stop message on the channel without waiting; a full or
    // closed channel drops it.
    void send_stop() {
        std::lock_guard lock(mutex_);
        if (sender_) sender_->try_send(boost::system::error_code{});
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (sender_) sender_->close();
        sender_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<StopChannel> sender_;
};

ControlContext g_control_context;

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                                      void* context) {
    auto* ctx = static_cast<ControlContext*>(context);
    switch (control) {
        case scm::service_control::kStop:
            ctx->send_stop();
            ctx->release();
            return 0;
        case scm::service_control::kInterrogate: return 0;
        case scm::service_control::kShutdown:
        case scm::service_control::kPreshutdown:
            ctx->release();
            return scm::scm_error::kCallNotImplemented;
        default: return scm::scm_error::kCallNotImplemented;
    }
}

scm::ServiceStatus status_report(scm::ServiceState state) {
    scm::ServiceStatus s;
    s.service_type = scm::ServiceType::OwnProcess;
    s.current_state = state;
    s.controls_accepted = state == scm::ServiceState::Running ? scm::accept_control::kStop : 0;
    s.win32_exit_code = 0;
    s.service_specific_exit_code = 0;
    s.checkpoint = 0;
    s.wait_hint_ms = 0;
    return s;
}

// The start-up of the console run, with the service's texts, configuration
// variable and log filter; then the wait on the component results.
asio::awaitable<Status> run_service_app() {
    StartOptions options;
    options.log_module = kLogModule;
    options.config_path = service_config_path;
    options.starting_message = "Corvane service starting...";
    options.launched_message = "All services launched in service mode";
    options.log_running_hint = false;
    options.limit_web_sessions = false;
    options.exit_if_logger_taken = true;
    auto app = co_await start_app(options);
    if (!app) co_return fail(app.error());
    Status result = co_await (*app)->wait_for_components();
    app->reset();
    co_return result;
}

asio::awaitable<void> service_app_task() {
    Status result = co_await run_service_app();
    // After a stop the task is being cancelled: it ends without a word.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (!result && cancelled == asio::cancellation_type::none) {
        const std::string line = "Application error: " + result.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

asio::awaitable<Status> run_service() {
    const auto executor = co_await asio::this_coro::executor;
    auto stop_channel = std::make_shared<StopChannel>(executor, 1);

    g_control_context.attach(stop_channel);
    auto handle = scm::register_control_handler(kServiceName, service_control_handler, &g_control_context);
    if (!handle) {
        g_control_context.release();
        co_return fail(handle.error());
    }
    if (auto reported = scm::set_service_status(*handle, status_report(scm::ServiceState::Running)); !reported)
        co_return fail(reported.error());

    // The application task: cancelled on a stop, without waiting for it.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<DoneChannel>(executor, 1);
    asio::co_spawn(executor, service_app_task(),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel, done](std::exception_ptr) {
                       done->try_send(boost::system::error_code{});
                   }));

    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (stop_channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                 done->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
        std::fputs("Service stop signal received\n", stdout);
        std::fflush(stdout);
        // The listeners close at once; deliveries under way finish and
        // answer their clients first, and the intake ends its cycle after the
        // mail whose rows commit, putting back what it fetched ahead.
        request_stop();
        co_await wait_for_stop_holds(kStopDrainLimit);
        cancel->emit(asio::cancellation_type::terminal);
    }
    (void)scm::set_service_status(*handle, status_report(scm::ServiceState::Stopped));
    co_return Status{};
}

void service_main(std::vector<std::string> arguments) {
    const std::vector<std::string> args = std::move(arguments);  // not used
    std::optional<AppRuntime> runtime;
    try {
        runtime.emplace();
    } catch (...) {
        return;
    }
    auto finished = asio::co_spawn(runtime->context(), run_service(), asio::use_future);
    try {
        (void)finished.get();
    } catch (...) {
    }
    // Dropping the runtime ends every task still on it: the listeners and
    // connections close first, then the upstream sends and blocking jobs
    // that run now finish (a stalled upstream conversation until its
    // time-out), and only then does the runtime go; the application's state
    // is released with the tasks, which writes out the queued log lines and
    // closes the lock file.
    runtime->abandon_tasks();
    upstream_send_pool().join();
    blocking_pool().join();
    runtime.reset();
}

}  // namespace

// ---- the commands ---------------------------------------------------------------

Status install_service() {
    say_lines({"Installing Corvane service...", "Note: Administrator privileges are required to install Windows services.",
               ""});
    const std::string executable = scm::current_executable_path();
    if (executable.empty()) fatal("Failed to determine the path of the running executable");

    if (service_exists()) {
        say_lines({"Service 'Corvane' already exists.", "", "To reinstall the service:",
                   "1. First uninstall the existing service:", "   Corvane.exe uninstall", "2. Then reinstall:",
                   "   Corvane.exe install", ""});
        print_management_commands();
        return {};
    }

    // A failure after the entry was created (the description) still leaves an
    // installed service: what counts is whether it exists afterwards.
    auto created = create_the_service(executable);
    if (created || service_exists()) {
        print_installed();
        return {};
    }
    say_lines({"Service installation failed.", "", "Manual installation:", "1. Open Command Prompt as administrator"});
    say(fmt::format("2. Run: sc create Corvane binPath= \"{} service\" start= auto", executable));
    say(fmt::format("3. Run: sc description Corvane \"{}\"", kDescription));
    say_lines({"", "Troubleshooting:", "- Ensure you are running as administrator",
               "- Check if security software is blocking the operation", "- Verify the executable path is correct"});
    // A registry that cannot hold the control socket, or that another user
    // could have changed, is named with what to change.
    std::vector<std::string> causes{"Installation failed"};
    if (const Error& why = created.error();
        !why.causes().empty() && (scm::scm_error_code(why) == scm::scm_error::kFilenameTooLong ||
                                  scm::is_registry_refusal(why)))
        causes.push_back(why.causes().front());
    return fail(Error("IO error in winapi call", std::move(causes)));
}

Status uninstall_service() {
    auto service = open_with(scm::service_access::kDelete | scm::service_access::kStop);
    if (!service) return std::unexpected(service.error());
    // A service that is not running is fine; the entry goes once it stopped.
    (void)service->control(scm::service_control::kStop);
    if (auto removed = service->remove(); !removed) return removed;
    say_lines({"Corvane service uninstalled successfully!"});
    return {};
}

Status start_service() {
    auto service = open_with(scm::service_access::kStart);
    if (!service) return std::unexpected(service.error());
    if (auto started = service->start(); !started) return started;
    say_lines({"Corvane service started successfully!"});
    return {};
}

Status stop_service() {
    auto service = open_with(scm::service_access::kStop);
    if (!service) return std::unexpected(service.error());
    if (auto stopped = service->control(scm::service_control::kStop); !stopped)
        return std::unexpected(stopped.error());
    // Stopped means ended: until then the process may hold its ports, and
    // a new start would be refused.
    if (auto ended = service->wait_until_ended(kStopWaitLimit); !ended) return ended;
    say_lines({"Corvane service stopped successfully!"});
    return {};
}

Status show_service_status() {
    auto status = [&]() -> Result<scm::ServiceStatus> {
        auto service = open_with(scm::service_access::kQueryStatus);
        if (!service) return std::unexpected(service.error());
        return service->query_status();
    }();
    if (status) {
        say_lines({fmt::format("Service status: {}", scm::service_state_name(status->current_state))});
    } else {
        // A refused registry is named with the reason, or nobody could tell
        // why the status is missing.
        const Error& error = status.error();
        std::string line = "Failed to get service status: " + error.message() + "\n";
        if (scm::is_registry_refusal(error)) line += fmt::format("\nCaused by:\n    {}\n", error.causes().front());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return {};
}

Status run_service_dispatcher() { return scm::run_service_dispatcher(kServiceName, service_main); }

}  // namespace corvane
