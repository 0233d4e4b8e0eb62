// The service-control layer: what Corvane needs from an operating system's
// service manager to install, start, stop, query and remove itself as a
// service, and to run as one.
//
// The shape follows the Windows Service Control Manager (handles with access
// rights, the seven service states, control codes, status records with exit
// codes, a dispatcher that owns the main thread and calls a control handler
// there), so a Windows implementation is a thin mapping onto its calls. The
// interface holds no POSIX type.
//
// Every failure is an Error with the message "IO error in winapi call" and
// one cause: the layer's error text and its Windows error number, for example
// "The specified service does not exist as an installed service. (os error 1060)".
//
// The POSIX implementation (service_control_posix.cpp) keeps its registry in a
// folder: `CORVANE_SCM_ROOT`, by default /var/lib/corvane/scm.
//     services/<name>.json   one record per installed service
//     system/                the working folder of every started service
//     run/<name>.sock        control socket of the running service process
//     run/<name>.lock        serialises starts of one service
//     run/<name>.process     locked for as long as a process of the service lives
//     log/<name>.stdout      standard output of the service process (emptied at each start)
//     log/<name>.stderr      standard error of the service process (emptied at each start)
//     log/<name>.events      one line per status report and per process end
// Every folder from the root down and every record must belong to root (or
// to the caller) and be writable by nobody else, and no component of their
// paths may be a symbolic link; otherwise every operation is refused with
// error 5 naming the path and the reason.
// The root and services/ and run/ are 0711 (every local user may query a
// status; nobody else may list or create anything), log/ and system/ 0700,
// every file 0600 except the socket, which everybody may connect to: the
// service process accepts controls other than INTERROGATE only from root
// and from its own user.
//
// Where systemd manages the host (or the unit folder is set), installing a
// service that starts automatically also writes a unit that runs
// `<exe> start` at boot and `<exe> stop` at shutdown, enabled by its link in
// multi-user.target.wants: `CORVANE_SYSTEMD_UNIT_DIR`, by default
// /etc/systemd/system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane::platform {

// ---- Error numbers (the Windows values) -----------------------------------

namespace scm_error {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kFilenameTooLong = 206;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kInternalError = 1359;
}  // namespace scm_error

// The text the layer gives for an error number ("Access is denied." ...).
std::string scm_error_text(std::uint32_t code);

// Error("IO error in winapi call", {"<text> (os error <code>)"}).
Error scm_failure(std::uint32_t code);
// The same with a text of the layer's own in place of the standard one.
Error scm_failure(std::uint32_t code, std::string_view text);

// The error number carried by an error of this layer, 0 for any other error.
std::uint32_t scm_error_code(const Error& error);

// The beginning of the text of a refused registry: a folder or record that
// another user could have changed ("Unsafe service registry: <path> is a
// symbolic link (os error 5)").
inline constexpr std::string_view kUnsafeRegistryText = "Unsafe service registry: ";
bool is_registry_refusal(const Error& error);

// ---- Access rights ----------------------------------------------------------

namespace manager_access {
inline constexpr std::uint32_t kConnect = 0x0001;
inline constexpr std::uint32_t kCreateService = 0x0002;
}  // namespace manager_access

namespace service_access {
inline constexpr std::uint32_t kQueryConfig = 0x0001;
inline constexpr std::uint32_t kChangeConfig = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kStop = 0x0020;
inline constexpr std::uint32_t kPauseContinue = 0x0040;
inline constexpr std::uint32_t kInterrogate = 0x0080;
inline constexpr std::uint32_t kDelete = 0x00010000;
}  // namespace service_access

// ---- Service properties and status -----------------------------------------

enum class ServiceType : std::uint32_t { OwnProcess = 0x10 };
enum class StartType : std::uint32_t { Automatic = 2, OnDemand = 3, Disabled = 4 };
enum class ErrorControl : std::uint32_t { Ignore = 0, Normal = 1, Severe = 2, Critical = 3 };

enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
// "PausePending", "Paused".
std::string_view service_state_name(ServiceState state);

// Control codes a service may receive.
namespace service_control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
inline constexpr std::uint32_t kPreshutdown = 15;
}  // namespace service_control

// Bits of ServiceStatus::controls_accepted.
namespace accept_control {
inline constexpr std::uint32_t kStop = 0x1;
inline constexpr std::uint32_t kPauseContinue = 0x2;
inline constexpr std::uint32_t kShutdown = 0x4;
inline constexpr std::uint32_t kPreshutdown = 0x100;
}  // namespace accept_control

struct ServiceStatus {
    ServiceType service_type = ServiceType::OwnProcess;
    ServiceState current_state = ServiceState::Stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;
    bool operator==(const ServiceStatus&) const = default;
};

// What is registered for a new service. An empty account means LocalSystem.
struct ServiceConfig {
    std::string name;
    std::string display_name;
    ServiceType service_type = ServiceType::OwnProcess;
    StartType start_type = StartType::OnDemand;
    ErrorControl error_control = ErrorControl::Normal;
    // The complete command line: the quoted executable path and its arguments
    // (see quote_command_line_argument).
    std::string command_line;
    std::string account;
};

// One argument in the form a Windows command line needs: unchanged unless it
// is empty or contains a space, tab, line feed, vertical tab or double quote;
// then enclosed in double quotes, with backslashes doubled where they precede
// a quote and each quote escaped with a backslash.
std::string quote_command_line_argument(std::string_view argument);

// The inverse: splits a command line into its arguments by the same rules.
std::vector<std::string> split_command_line(std::string_view command_line);

// The full path of the running executable; empty when it cannot be read.
std::string current_executable_path();

// ---- Managing services ------------------------------------------------------

// An open service. Closing (destroying) the handle releases it.
class Service {
public:
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    Service(Service&&) noexcept;
    Service& operator=(Service&&) noexcept;
    ~Service();

    // Starts the service process (without start arguments) and returns once
    // its dispatcher has connected, not waiting for the running state.
    Status start();

    // Sends a control (the manager checks that the service accepts it) and
    // returns the status afterwards. A handler that answers with an error
    // number fails the call with that number.
    Result<ServiceStatus> control(std::uint32_t control);

    Result<ServiceStatus> query_status();

    Status set_description(std::string_view description);

    // The registered properties (query-config access).
    Result<ServiceConfig> query_config();

    // Removes the service's entry. A running service runs on until it stops.
    Status remove();

    // Waits until no process of the service lives any more (after a stop
    // control: the process ends once its running work has finished). Fails
    // with 1053 when one still lives after `limit`.
    Status wait_until_ended(std::chrono::seconds limit);

    // Diagnostics: hands a control to the service's handler without the check
    // of accepted controls and returns the handler's answer (needs
    // interrogate access).
    Result<std::uint32_t> deliver_control_unchecked(std::uint32_t control);

private:
    std::unique_ptr<Impl> impl_;
};

// An open connection to the service manager.
class ServiceManager {
public:
    struct Impl;
    static Result<ServiceManager> open(std::uint32_t access);

    explicit ServiceManager(std::unique_ptr<Impl> impl);
    ServiceManager(ServiceManager&&) noexcept;
    ServiceManager& operator=(ServiceManager&&) noexcept;
    ~ServiceManager();

    // Requires create-service access; fails with 1073 when the name is taken.
    Result<Service> create_service(const ServiceConfig& config, std::uint32_t access);
    Result<Service> open_service(std::string_view name, std::uint32_t access);

private:
    std::unique_ptr<Impl> impl_;
};

// ---- Inside the service process ---------------------------------------------

// The entry of a service, called on a thread of its own with the start
// arguments (the service name first).
using ServiceMain = void (*)(std::vector<std::string> arguments);

// The control handler, called on the dispatcher's (main) thread once per
// control; returns 0 or an error number such as 120.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                         void* event_data, void* context);

// Opaque handle through which a service reports its status.
struct ServiceStatusToken;
using ServiceStatusHandle = ServiceStatusToken*;

// Connects the calling thread to the service manager as the process of the
// service `name`, runs `entry` on a new thread and delivers controls on the
// calling thread until the entry has returned. Fails with 1063 when the
// process was not started by the service manager.
Status run_service_dispatcher(std::string_view name, ServiceMain entry);

// Registers the handler of the running service `name` with its context
// (called from the service entry).
Result<ServiceStatusHandle> register_control_handler(std::string_view name, ControlHandler handler,
                                                     void* context);

Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace corvane::platform
