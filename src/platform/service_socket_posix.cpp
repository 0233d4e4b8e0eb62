// The control socket run/<name>.sock, both ends: `ask`, with which the
// registry's commands reach the service process, and the dispatcher inside
// that process, which serves them (see service_posix.hpp for the protocol).
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/service_posix.hpp"

namespace corvane::platform {

namespace scm_posix {

namespace {

// How long the dispatcher waits for the request line of a connected
// client, and how many it serves at once.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxControlClients = 32;

}  // namespace

// ---- the client side ------------------------------------------------------------

std::string format_reply(const Reply& r) {
    const ServiceStatus& s = r.status;
    return fmt::format("{} {} {} {} {} {} {} {} {}\n", r.error, r.answer,
                       static_cast<std::uint32_t>(s.service_type),
                       static_cast<std::uint32_t>(s.current_state), s.controls_accepted, s.win32_exit_code,
                       s.service_specific_exit_code, s.checkpoint, s.wait_hint_ms);
}

std::optional<Reply> parse_reply(const std::string& line) {
    std::istringstream in(line);
    Reply r;
    std::uint32_t type = 0;
    std::uint32_t state = 0;
    ServiceStatus& s = r.status;
    if (!(in >> r.error >> r.answer >> type >> state >> s.controls_accepted >> s.win32_exit_code >>
          s.service_specific_exit_code >> s.checkpoint >> s.wait_hint_ms))
        return std::nullopt;
    if (state < 1 || state > 7) return std::nullopt;
    s.service_type = static_cast<ServiceType>(type);
    s.current_state = static_cast<ServiceState>(state);
    return r;
}

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail_code(scm_error::kFilenameTooLong);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

void set_timeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (without its line feed); nullopt on EOF before a line feed,
// or on an error (errno then tells which).
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < kMaxLine) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            errno = 0;
            return std::nullopt;
        }
        if (c == '\n') return line;
        line += c;
    }
    errno = EMSGSIZE;
    return std::nullopt;
}

// Sends one request to the process of the service whose registry root is
// open as `root`; nullopt when no process serves the socket (the service is
// stopped).
Result<std::optional<Reply>> ask(int root, const Paths& paths, std::string_view request) {
    // Only a trusted run/ holds the socket of our process.
    auto run = open_folder(root, paths.root, kRunDir, false, kPassableDir, true);
    if (!run) return std::unexpected(run.error());
    if (!*run) return std::optional<Reply>();
    auto addr = socket_address(paths.socket());
    if (!addr) return std::unexpected(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail_errno(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR)
            return std::optional<Reply>();
        return fail_errno(errno);
    }
    set_timeouts(fd.get(), static_cast<int>(kServiceTimeout.count()));
    if (!write_all(fd.get(), fmt::format("{}\n", request))) {
        if (errno == EPIPE || errno == ECONNRESET) return std::optional<Reply>();
        return fail_errno(errno);
    }
    auto line = read_line(fd.get());
    if (!line) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail_code(scm_error::kServiceRequestTimeout);
        // The process ended while answering: it is no longer running.
        return std::optional<Reply>();
    }
    auto reply = parse_reply(*line);
    if (!reply) return fail_code(scm_error::kInternalError);
    return std::optional<Reply>(*reply);
}

}  // namespace scm_posix

using namespace scm_posix;

// ---- inside the service process -------------------------------------------------------

struct ServiceStatusToken {
    std::mutex mutex;
    Paths paths;
    ServiceStatus status{ServiceType::OwnProcess, ServiceState::StartPending, 0, 0, 0, 0, 0};
    ControlHandler handler = nullptr;
    void* context = nullptr;
    Fd events;
};

namespace {

std::atomic<ServiceStatusToken*> g_dispatcher{nullptr};
std::atomic<bool> g_dispatcher_used{false};

void record_event(ServiceStatusToken& d, const ServiceStatus& s) {
    if (!d.events.valid()) return;
    const std::string line = fmt::format(
        "status pid={} state={} controls_accepted={} win32_exit_code={} service_exit_code={}\n",
        ::getpid(), service_state_name(s.current_state), s.controls_accepted, s.win32_exit_code,
        s.service_specific_exit_code);
    ssize_t ignored = ::write(d.events.get(), line.data(), line.size());
    (void)ignored;
}

// The check a service manager makes before it hands a control to a service.
std::uint32_t control_refusal(const ServiceStatus& s, std::uint32_t control) {
    if (s.current_state == ServiceState::Stopped) return scm_error::kServiceNotActive;
    switch (control) {
        case service_control::kInterrogate: return 0;
        case service_control::kStop:
            if (s.controls_accepted & accept_control::kStop) return 0;
            return s.current_state == ServiceState::StartPending || s.current_state == ServiceState::StopPending
                       ? scm_error::kServiceCannotAcceptCtrl
                       : scm_error::kInvalidServiceControl;
        case service_control::kPause:
        case service_control::kContinue:
            return (s.controls_accepted & accept_control::kPauseContinue) ? 0
                                                                          : scm_error::kInvalidServiceControl;
        default: return control >= 128 && control <= 255 ? 0 : scm_error::kInvalidServiceControl;
    }
}

// Status queries and INTERROGATE come from anybody; every other control
// only from root and from the user the service runs as.
bool may_control(std::optional<uid_t> peer, std::uint32_t control) {
    if (control == service_control::kInterrogate) return true;
    return peer && (*peer == 0 || *peer == ::geteuid());
}

Reply serve_request(ServiceStatusToken& d, const std::string& line, std::optional<uid_t> peer) {
    Reply reply;
    std::istringstream in(line);
    std::string verb;
    std::uint32_t control = 0;
    in >> verb;
    const bool controlling = verb == "control" || verb == "deliver";
    if (controlling && !(in >> control)) verb.clear();
    ControlHandler handler = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(d.mutex);
        reply.status = d.status;
        handler = d.handler;
        context = d.context;
    }
    if (verb == "status") return reply;
    if (!controlling) {
        reply.error = scm_error::kInvalidServiceControl;
        return reply;
    }
    if (!may_control(peer, control)) {
        reply.error = scm_error::kAccessDenied;
        return reply;
    }
    if (verb == "control") reply.error = control_refusal(reply.status, control);
    if (reply.error == 0 && handler == nullptr) reply.error = scm_error::kServiceCannotAcceptCtrl;
    if (reply.error != 0) return reply;
    // Controls run on the dispatcher's thread, as the service expects.
    reply.answer = handler(control, 0, nullptr, context);
    if (verb == "control" && reply.answer != 0) reply.error = reply.answer;
    std::lock_guard lock(d.mutex);
    reply.status = d.status;
    return reply;
}

// One connected client of the control socket: its request arrives within
// its own deadline or the connection is dropped.
struct ControlClient {
    Fd fd;
    std::optional<uid_t> peer;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
};

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred) return cred.uid;
    return std::nullopt;
}

// Reads what has arrived; true when the client is done with (answered,
// gone, or sent more than a request may hold).
bool serve_readable(ServiceStatusToken& d, ControlClient& client) {
    std::array<char, kMaxLine> buf{};
    while (true) {
        const ssize_t n = ::recv(client.fd.get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (n == 0) return true;
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        const auto end = got.find('\n');
        client.line.append(got.substr(0, end));
        if (client.line.size() > kMaxLine) return true;
        if (end == std::string_view::npos) continue;
        // The reply is one short line into an empty socket buffer: it never waits.
        write_all(client.fd.get(), format_reply(serve_request(d, client.line, client.peer)));
        return true;
    }
}

// Serves the control socket on the calling thread until `wake` is readable.
// Clients are served side by side; each has kRequestTimeout for its request
// line, so a slow one never holds another's answer. Beyond kMaxControlClients
// the client closest to its deadline makes room for the new one.
void serve_control_socket(ServiceStatusToken& d, int listener, int wake) {
    std::vector<ControlClient> clients;
    std::vector<pollfd> fds;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(clients, [&](const ControlClient& c) { return c.deadline <= now; });
        fds.assign({pollfd{wake, POLLIN, 0}, pollfd{listener, POLLIN, 0}});
        int timeout_ms = -1;
        for (const auto& c : clients) {
            fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
        }
        const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[0].revents != 0) return;
        // Back to front, so that erasing keeps the earlier indices.
        for (std::size_t i = clients.size(); i-- > 0;)
            if (fds[i + 2].revents != 0 && serve_readable(d, clients[i])) clients.erase(clients.begin() + i);
        if ((fds[1].revents & POLLIN) == 0) continue;
        Fd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted.valid()) continue;
        if (clients.size() >= kMaxControlClients)
            clients.erase(std::ranges::min_element(clients, {}, &ControlClient::deadline));
        const auto peer = peer_uid(accepted.get());
        clients.push_back(ControlClient{std::move(accepted), peer, std::chrono::steady_clock::now() + kRequestTimeout, {}});
    }
}

}  // namespace

Status run_service_dispatcher(std::string_view name, ServiceMain entry) {
    const char* service = std::getenv(kServiceVariable);
    const char* start_fd = std::getenv(kStartFdVariable);
    if (!service || !start_fd || name != service || std::string_view(start_fd) != "3")
        return fail_code(scm_error::kFailedServiceControllerConnect);
    struct stat st {};
    if (::fstat(kStartFd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return fail_code(scm_error::kFailedServiceControllerConnect);
    if (g_dispatcher_used.exchange(true)) return fail_code(scm_error::kServiceAlreadyRunning);
    Fd handshake(kStartFd);
    ::fcntl(kStartFd, F_SETFD, FD_CLOEXEC);

    ServiceStatusToken state;
    state.paths = Paths{registry_root(), std::string(name)};
    // The folders `start` made and checked, checked again.
    auto root = made_folder(open_folder_path(state.paths.root, false, kPassableDir, true));
    if (!root) return std::unexpected(root.error());
    auto run = made_folder(open_folder(root->get(), state.paths.root, kRunDir, false, kPassableDir, true));
    if (!run) return std::unexpected(run.error());
    auto log = made_folder(open_folder(root->get(), state.paths.root, kLogDir, false, kPrivateDir, true));
    if (!log) return std::unexpected(log.error());
    state.events = open_private(log->get(), state.paths.file(".events"), O_WRONLY | O_APPEND);

    const std::string socket_name = state.paths.file(".sock");
    auto addr = socket_address(state.paths.socket());
    if (!addr) return std::unexpected(addr.error());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return fail_errno(errno);
    ::unlinkat(run->get(), socket_name.c_str(), 0);
    // Bound under the umask (owner only), then opened to every local user
    // for status queries: the requests check who asks.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::fchmodat(run->get(), socket_name.c_str(), 0666, 0) != 0 ||
        ::listen(listener.get(), static_cast<int>(kMaxControlClients)) != 0)
        return fail_errno(errno);
    struct stat bound {};
    ::fstatat(run->get(), socket_name.c_str(), &bound, AT_SYMLINK_NOFOLLOW);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno(errno);
    Fd wake_read(wake[0]);
    Fd wake_write(wake[1]);

    g_dispatcher.store(&state);
    if (!write_all(handshake.get(), "connected\n")) {
        g_dispatcher.store(nullptr);
        return fail_code(scm_error::kFailedServiceControllerConnect);
    }
    handshake.reset();

    std::thread service_thread([&] {
        entry({std::string(name)});
        const char one = 1;
        ssize_t ignored = ::write(wake_write.get(), &one, 1);
        (void)ignored;
    });
    serve_control_socket(state, listener.get(), wake_read.get());
    service_thread.join();
    g_dispatcher.store(nullptr);

    // Leave the socket name to a newer instance that may have taken it.
    struct stat now {};
    if (::fstatat(run->get(), socket_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == bound.st_ino &&
        now.st_dev == bound.st_dev)
        ::unlinkat(run->get(), socket_name.c_str(), 0);
    return {};
}

Result<ServiceStatusHandle> register_control_handler(std::string_view name, ControlHandler handler,
                                                     void* context) {
    ServiceStatusToken* d = g_dispatcher.load();
    if (d == nullptr) return fail_code(scm_error::kFailedServiceControllerConnect);
    if (name != d->paths.name || handler == nullptr) return fail_code(scm_error::kServiceDoesNotExist);
    std::lock_guard lock(d->mutex);
    d->handler = handler;
    d->context = context;
    return d;
}

Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    if (handle == nullptr || handle != g_dispatcher.load()) return fail_code(scm_error::kInternalError);
    if (static_cast<std::uint32_t>(status.current_state) < 1 || static_cast<std::uint32_t>(status.current_state) > 7)
        return fail_code(scm_error::kInternalError);
    std::lock_guard lock(handle->mutex);
    handle->status = status;
    record_event(*handle, status);
    return {};
}

}  // namespace corvane::platform

#endif  // _WIN32
