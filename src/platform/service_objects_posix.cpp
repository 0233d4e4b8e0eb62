// Service and ServiceManager of the POSIX service-control layer: the
// access checks and each command's steps over the registry, the launcher,
// the control socket and the systemd unit.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/service_posix.hpp"

namespace corvane::platform {

using namespace scm_posix;

// ---- executable path ------------------------------------------------------------

std::string current_executable_path() {
    // readlink writes no terminating nul, so the string is built from the returned length; an
    // error (n < 0) or an empty result gives an empty path.
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// ---- Service ---------------------------------------------------------------------

namespace {
// A second descriptor of an open folder.
Fd duplicate(const Fd& fd) { return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }
}  // namespace

// State of one opened service: `paths` names its files, `access` is the rights mask tested at the
// start of each command, and `root` and `services` are the service's own copies of folders the
// manager has already checked, so every later open is relative to them rather than by path.
struct Service::Impl {
    Paths paths;
    std::uint32_t access = 0;
    Fd root;      // the registry root, checked
    Fd services;  // services/, checked

    // The checked folder `name` of the registry (made with `mode` when `create`).
    [[nodiscard]] Result<std::optional<Fd>> folder(std::string_view name, bool create, mode_t mode) const {
        // A folder that is missing and not made comes back as an empty optional, not as an error;
        // `wait_until_ended` relies on this to treat a missing run folder as never started.
        return open_folder(root.get(), paths.root, name, create, mode, true);
    }
    // The same, made when missing and given `mode` in any case.
    [[nodiscard]] Result<Fd> layer_folder(std::string_view name, mode_t mode) const {
        // A folder that already existed keeps whatever mode it had, so `set_mode` brings it to
        // `mode` on every call, not only when the folder is made.
        auto fd = made_folder(folder(name, true, mode));
        if (!fd) return fd;
        if (auto set = set_mode(*fd, mode); !set) return std::unexpected(set.error());
        return fd;
    }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

Status Service::start() {
    // The steps run in a fixed order: rights, then the record (a missing service fails before
    // anything is touched), then the folders, then the start lock, then the process lock, then a
    // status probe, and only then the launch.
    if (!has_right(impl_->access, service_access::kStart)) return fail_code(scm_error::kAccessDenied);
    const Paths& paths = impl_->paths;
    auto record = load_record(impl_->services.get(), paths);
    if (!record) return std::unexpected(record.error());
    // The manager has checked every folder: only now is anything made or changed.
    if (auto set = set_mode(impl_->root, kPassableDir); !set) return set;
    auto run = impl_->layer_folder(kRunDir, kPassableDir);
    if (!run) return std::unexpected(run.error());
    auto log = impl_->layer_folder(kLogDir, kPrivateDir);
    if (!log) return std::unexpected(log.error());
    auto system = impl_->layer_folder(kSystemDir, kPrivateDir);
    if (!system) return std::unexpected(system.error());

    // The start lock makes concurrent starts wait on one another; it is released when `lock`
    // closes as this method returns. From `lock_within`, EWOULDBLOCK means the wait ran out, so it
    // is reported as a timeout naming the lock file.
    Fd lock = open_private(run->get(), paths.file(".lock"), O_RDWR);
    if (!lock.valid()) return fail_errno(errno);
    if (const int err = lock_within(lock.get(), LOCK_EX, kServiceTimeout)) {
        if (err != EWOULDBLOCK) return fail_errno(err);
        return std::unexpected(scm_failure(
            scm_error::kServiceRequestTimeout,
            fmt::format("Another start of the service has held {} for {} s", paths.lock(), kServiceTimeout.count())));
    }

    // A process of the service that still lives (one that was told to stop
    // and finishes its running work) holds this lock until it has ended.
    Fd process_lock = open_private(run->get(), paths.file(".process"), O_RDWR);
    if (!process_lock.valid()) return fail_errno(errno);
    // With a zero wait the try fails at once while a watcher still holds the lock. On success the
    // lock is handed to the launcher, and the watcher's copies of the descriptor keep the flock
    // after this method closes its own.
    if (const int err = lock_within(process_lock.get(), LOCK_EX, std::chrono::milliseconds(0)))
        return err == EWOULDBLOCK ? fail_code(scm_error::kServiceAlreadyRunning) : fail_errno(err);

    // A reply means a live process answered on the control socket. No reply means nobody is
    // listening, so a socket file left by an earlier run is removed to free the name for the new
    // process.
    auto running = ask(impl_->root.get(), paths, "status");
    if (!running) return std::unexpected(running.error());
    if (*running) return fail_code(scm_error::kServiceAlreadyRunning);
    ::unlinkat(run->get(), paths.file(".sock").c_str(), 0);

    auto args = split_command_line(record->config.command_line);
    // An empty command line leaves nothing to execute and is reported as `kFileNotFound`.
    if (args.empty()) return fail_code(scm_error::kFileNotFound);

    // /dev/null, opened read-only, becomes the service's standard input.
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The standard streams begin empty at each start, so they never grow
    // for ever; the events file keeps one short line per report.
    Fd out = open_private(log->get(), paths.file(".stdout"), O_WRONLY | O_TRUNC | O_APPEND);
    Fd err = open_private(log->get(), paths.file(".stderr"), O_WRONLY | O_TRUNC | O_APPEND);
    Fd events = open_private(log->get(), paths.file(".events"), O_WRONLY | O_APPEND);
    if (!devnull.valid() || !out.valid() || !err.valid() || !events.valid()) return fail_errno(errno);
    // `launch_service` makes its own high copies of these descriptors, so closing them here on
    // return does not affect the children.
    return launch_service(paths, std::move(args), LaunchFiles{devnull, out, err, events, process_lock, *system});
}

Result<ServiceStatus> Service::control(std::uint32_t control) {
    // Each control needs one right. Stop needs `kStop`, pause and continue need `kPauseContinue`,
    // and interrogate needs `kInterrogate`. Any other code is accepted only in 128..255 and needs
    // right 0x0100: 200 needs 0x0100, while 127 or 256 gives `kInvalidServiceControl`.
    std::uint32_t needed = 0;
    switch (control) {
        case service_control::kStop: needed = service_access::kStop; break;
        case service_control::kPause:
        case service_control::kContinue: needed = service_access::kPauseContinue; break;
        case service_control::kInterrogate: needed = service_access::kInterrogate; break;
        default:
            if (control < 128 || control > 255) return fail_code(scm_error::kInvalidServiceControl);
            needed = 0x0100;  // user-defined control
    }
    if (!has_right(impl_->access, needed)) return fail_code(scm_error::kAccessDenied);
    auto reply = ask(impl_->root.get(), impl_->paths, fmt::format("control {}", control));
    if (!reply) return std::unexpected(reply.error());
    // No reply means no process is listening; a reply with a non-zero `error` is returned as that
    // error code.
    if (!*reply) return fail_code(scm_error::kServiceNotActive);
    if ((*reply)->error != 0) return fail_code((*reply)->error);
    return (*reply)->status;
}

Result<std::uint32_t> Service::deliver_control_unchecked(std::uint32_t control) {
    // Needs only the interrogate right, whatever the control, and returns the process's `answer`
    // field instead of a status.
    if (!has_right(impl_->access, service_access::kInterrogate)) return fail_code(scm_error::kAccessDenied);
    auto reply = ask(impl_->root.get(), impl_->paths, fmt::format("deliver {}", control));
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return fail_code(scm_error::kServiceNotActive);
    if ((*reply)->error != 0) return fail_code((*reply)->error);
    return (*reply)->answer;
}

Result<ServiceStatus> Service::query_status() {
    if (!has_right(impl_->access, service_access::kQueryStatus)) return fail_code(scm_error::kAccessDenied);
    auto reply = ask(impl_->root.get(), impl_->paths, "status");
    if (!reply) return std::unexpected(reply.error());
    // A service with no answering process yields a default `ServiceStatus` instead of an error.
    if (!*reply) return ServiceStatus{};
    return (*reply)->status;
}

Status Service::set_description(std::string_view description) {
    if (!has_right(impl_->access, service_access::kChangeConfig)) return fail_code(scm_error::kAccessDenied);
    auto record = load_record(impl_->services.get(), impl_->paths);
    if (!record) return std::unexpected(record.error());
    // The whole record is rewritten through `replace_file` with `kPrivateFile` mode; only the
    // description changes.
    record->description = std::string(description);
    return replace_file(impl_->services.get(), impl_->paths.file(".json"), serialize(*record), kPrivateFile);
}

Result<ServiceConfig> Service::query_config() {
    if (!has_right(impl_->access, service_access::kQueryConfig)) return fail_code(scm_error::kAccessDenied);
    auto record = load_record(impl_->services.get(), impl_->paths);
    if (!record) return std::unexpected(record.error());
    return record->config;
}

Status Service::remove() {
    if (!has_right(impl_->access, service_access::kDelete)) return fail_code(scm_error::kAccessDenied);
    // Opening the record first returns its own error, such as a missing service, before anything
    // is removed. ENOENT from unlinkat then means the record vanished in between, and is reported
    // as does-not-exist.
    if (auto record = open_record(impl_->services.get(), impl_->paths); !record)
        return std::unexpected(record.error());
    if (::unlinkat(impl_->services.get(), impl_->paths.file(".json").c_str(), 0) != 0)
        return errno == ENOENT ? fail_code(scm_error::kServiceDoesNotExist) : fail_errno(errno);
    // The boot unit is removed after the record; a running process is not touched.
    return remove_boot_unit();
}

Status Service::wait_until_ended(std::chrono::seconds limit) {
    // A missing run folder or .process file means the service was never started, and that counts
    // as already ended.
    auto run = impl_->folder(kRunDir, false, kPassableDir);
    if (!run) return std::unexpected(run.error());
    if (!*run) return {};  // never started
    Fd fd(::openat(run->value().get(), impl_->paths.file(".process").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return {};  // never started
        return fail_errno(errno);
    }
    // A shared lock is granted only once no exclusive holder remains, that is, once the watcher
    // has recorded the end and exited. The lock is dropped at once, because it is only a signal.
    // EWOULDBLOCK means `limit` ran out.
    const int err = lock_within(fd.get(), LOCK_SH, limit);
    if (err == EWOULDBLOCK)
        return std::unexpected(scm_failure(
            scm_error::kServiceRequestTimeout,
            fmt::format("The service process has not ended within {} s of the stop request", limit.count())));
    if (err != 0) return fail_errno(err);
    ::flock(fd.get(), LOCK_UN);
    return {};
}

// ---- ServiceManager -----------------------------------------------------------------

struct ServiceManager::Impl {
    Paths paths;  // the root alone
    std::uint32_t access = 0;
    // Both descriptors stay invalid when the registry was not found and `open` was not asked to
    // make it.
    Fd root;      // checked; invalid when the registry does not exist yet
    Fd services;  // likewise
};

namespace {
// The Service of `paths`, on its own copies of the manager's checked folders.
Result<Service> service_on(const ServiceManager::Impl& manager, Paths paths, std::uint32_t access) {
    auto impl = std::make_unique<Service::Impl>();
    impl->paths = std::move(paths);
    impl->access = access;
    // Duplicates let the Service outlive the manager; each object closes only its own copies.
    impl->root = duplicate(manager.root);
    impl->services = duplicate(manager.services);
    if (!impl->root.valid() || !impl->services.valid()) return fail_errno(errno);
    return Service(std::move(impl));
}
}  // namespace

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::~ServiceManager() = default;

Result<ServiceManager> ServiceManager::open(std::uint32_t access) {
    auto impl = std::make_unique<Impl>();
    impl->paths.root = registry_root();
    impl->access = access;
    // Only an install makes the registry; everybody else finds it or not.
    const bool create = has_right(access, manager_access::kCreateService);
    auto root = open_folder_path(impl->paths.root, create, kPassableDir, true);
    if (!root) return std::unexpected(root.error());
    if (*root) {
        impl->root = std::move(**root);
        auto services = open_folder(impl->root.get(), impl->paths.root, kServicesDir, create, kPassableDir, true);
        if (!services) return std::unexpected(services.error());
        if (*services) impl->services = std::move(**services);
        // The other folders are checked now too, so that no command acts on
        // a registry with a folder somebody else could have put there.
        for (const auto dir : {kRunDir, kLogDir, kSystemDir}) {
            // These folders are checked without being made; a missing one is accepted, while one
            // that fails the check aborts the open.
            auto found = open_folder(impl->root.get(), impl->paths.root, dir, false, kPrivateDir, true);
            if (!found) return std::unexpected(found.error());
        }
    }
    if (create) {
        // An installer needs services/ to exist and be writable under the effective ids
        // (AT_EACCESS), so a failing install stops here.
        if (!impl->services.valid()) return fail_code(scm_error::kFileNotFound);
        const std::string services(kServicesDir);
        if (::faccessat(impl->root.get(), services.c_str(), W_OK, AT_EACCESS) != 0) return fail_errno(errno);
    }
    return ServiceManager(std::move(impl));
}

Result<Service> ServiceManager::create_service(const ServiceConfig& config, std::uint32_t access) {
    if (!has_right(impl_->access, manager_access::kCreateService)) return fail_code(scm_error::kAccessDenied);
    if (!valid_service_name(config.name)) return fail_code(scm_error::kInvalidName);
    Paths paths{impl_->paths.root, config.name};
    // A service whose control socket could not be bound is refused now,
    // not at every later start and status.
    if (paths.socket().size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(scm_failure(
            scm_error::kFilenameTooLong,
            fmt::format("The control socket {} would be {} bytes long, more than the {} a local socket allows: "
                        "choose a shorter {}",
                        paths.socket(), paths.socket().size(), sizeof(sockaddr_un{}.sun_path) - 1, kRootVariable)));
    // A record that is there already is checked before anything changes.
    if (auto found = open_record(impl_->services.get(), paths); found)
        return fail_code(scm_error::kServiceExists);
    else if (scm_error_code(found.error()) != scm_error::kServiceDoesNotExist)
        return std::unexpected(found.error());
    // Folder modes change only after every check has passed.
    for (const Fd* folder : {&impl_->root, &impl_->services})
        if (auto set = set_mode(*folder, kPassableDir); !set) return std::unexpected(set.error());
    const std::string record_name = paths.file(".json");
    Record record{config, ""};
    if (auto written = write_record_new(impl_->services.get(), record_name, serialize(record)); !written)
        return std::unexpected(written.error());
    if (config.start_type == StartType::Automatic) {
        // If the boot unit cannot be written, the new record is unlinked, so no automatic service
        // remains without its unit.
        if (auto unit = write_boot_unit(paths, config); !unit) {
            ::unlinkat(impl_->services.get(), record_name.c_str(), 0);
            return std::unexpected(unit.error());
        }
    }
    return service_on(*impl_, std::move(paths), access);
}

Result<Service> ServiceManager::open_service(std::string_view name, std::uint32_t access) {
    if (!has_right(impl_->access, manager_access::kConnect)) return fail_code(scm_error::kAccessDenied);
    if (!valid_service_name(name)) return fail_code(scm_error::kInvalidName);
    if (!impl_->services.valid()) return fail_code(scm_error::kServiceDoesNotExist);
    Paths paths{impl_->paths.root, std::string(name)};
    if (auto record = open_record(impl_->services.get(), paths); !record) return std::unexpected(record.error());
    // Only rights that change the record require write access to its file under the effective ids;
    // other rights only need the record to open.
    const std::uint32_t modifying = service_access::kChangeConfig | service_access::kDelete;
    if ((access & modifying) != 0 &&
        ::faccessat(impl_->services.get(), paths.file(".json").c_str(), W_OK, AT_EACCESS) != 0)
        return fail_code(scm_error::kAccessDenied);
    return service_on(*impl_, std::move(paths), access);
}

}  // namespace corvane::platform

#endif  // _WIN32
