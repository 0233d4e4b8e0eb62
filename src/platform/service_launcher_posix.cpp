// Launching the service process: an intermediate in its own session forks
// the watcher, which starts the service process, records its end in
// log/<name>.events and holds run/<name>.process while it lives. Between
// fork and exec only async-signal-safe calls are made.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/service_posix.hpp"

extern char** environ;

namespace corvane::platform::scm_posix {

namespace {

// Formats a non-negative number into `out` without allocating (the watcher
// runs between fork and exec); returns the length.
std::size_t format_number(long value, char* out) {
    char digits[24];
    std::size_t n = 0;
    bool negative = value < 0;
    unsigned long v = negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::size_t len = 0;
    if (negative) out[len++] = '-';
    while (n > 0) out[len++] = digits[--n];
    return len;
}

// write(2) of "<prefix><number><suffix>" for the forked children.
void write_tagged(int fd, const char* prefix, long value, const char* suffix) {
    char buf[128];
    std::size_t len = 0;
    for (const char* p = prefix; *p && len < 64; ++p) buf[len++] = *p;
    len += format_number(value, buf + len);
    for (const char* p = suffix; *p && len < sizeof buf - 1; ++p) buf[len++] = *p;
    ssize_t ignored = ::write(fd, buf, len);
    (void)ignored;
}

// Descriptors handed to the children, moved above those the children use so
// that the dup2 calls cannot overwrite one another.
int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

struct Launch {
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Descriptors of the forked children (set up by the intermediate).
constexpr int kChildNull = 4;
constexpr int kChildOut = 5;
constexpr int kChildErr = 6;
constexpr int kChildHandshake = 7;
constexpr int kChildEvents = 8;
// run/<name>.process, locked: the watcher holds it until the service
// process has ended and its end is recorded.
constexpr int kChildProcessLock = 9;
// system/, the service process's working folder (checked by `start`).
constexpr int kChildSystem = 10;

[[noreturn]] void run_service_process(const Launch& launch) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // Whatever the caller's umask: the service's files are its own.
    ::umask(077);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::fchdir(kChildSystem) != 0) {
        write_tagged(kChildHandshake, "exec ", errno, "\n");
        ::_exit(127);
    }
    if (::dup2(kChildNull, 0) < 0 || ::dup2(kChildOut, 1) < 0 || ::dup2(kChildErr, 2) < 0 ||
        ::dup2(kChildHandshake, kStartFd) < 0) {
        write_tagged(kChildHandshake, "exec ", errno, "\n");
        ::_exit(127);
    }
    ::close_range(kStartFd + 1, ~0U, 0);
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    write_tagged(kStartFd, "exec ", errno, "\n");
    ::_exit(127);
}

// The watcher: starts the service process, tells `start` its pid, waits for
// its end and records it.
[[noreturn]] void run_watcher(const Launch& launch) {
    const pid_t pid = ::fork();
    if (pid == 0) run_service_process(launch);
    if (pid < 0) {
        write_tagged(kChildHandshake, "exec ", errno, "\n");
        ::_exit(1);
    }
    write_tagged(kChildHandshake, "spawned ", pid, "\n");
    ::close_range(kChildNull, kChildHandshake, 0);
    ::close(kChildSystem);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(1);
    }
    if (WIFEXITED(status))
        write_tagged(kChildEvents, "process_exit code=", WEXITSTATUS(status), "\n");
    else if (WIFSIGNALED(status))
        write_tagged(kChildEvents, "process_exit signal=", WTERMSIG(status), "\n");
    ::_exit(0);
}

// The intermediate: own session, only the descriptors the children need
// (nothing of the caller's: no lock, no pipe of its standard streams), then
// leave, so that the watcher is adopted by init and nobody has to reap it.
[[noreturn]] void run_intermediate(const Launch& launch, int null, int out, int err, int handshake, int events,
                                   int process_lock, int system) {
    ::setsid();
    if (::dup2(null, kChildNull) < 0 || ::dup2(out, kChildOut) < 0 || ::dup2(err, kChildErr) < 0 ||
        ::dup2(handshake, kChildHandshake) < 0 || ::dup2(events, kChildEvents) < 0 ||
        ::dup2(process_lock, kChildProcessLock) < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(null, 2) < 0 || ::dup2(system, kChildSystem) < 0)  // last: its copy may sit on 10
        ::_exit(1);
    ::close(kStartFd);
    ::close_range(kChildSystem + 1, ~0U, 0);
    const pid_t watcher = ::fork();
    if (watcher == 0) run_watcher(launch);
    if (watcher < 0) write_tagged(kChildHandshake, "exec ", errno, "\n");
    ::_exit(0);
}

Launch prepare_launch(const Paths& paths, std::vector<std::string> args) {
    Launch l;
    l.argv_storage = std::move(args);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with(std::string(kRootVariable) + "=") ||
            entry.starts_with(std::string(kServiceVariable) + "=") ||
            entry.starts_with(std::string(kStartFdVariable) + "="))
            continue;
        l.env_storage.emplace_back(entry);
    }
    l.env_storage.push_back(fmt::format("{}={}", kRootVariable, paths.root));
    l.env_storage.push_back(fmt::format("{}={}", kServiceVariable, paths.name));
    l.env_storage.push_back(fmt::format("{}={}", kStartFdVariable, kStartFd));
    for (auto& a : l.argv_storage) l.argv.push_back(a.data());
    l.argv.push_back(nullptr);
    for (auto& e : l.env_storage) l.envp.push_back(e.data());
    l.envp.push_back(nullptr);
    return l;
}

// Waits for the hand-shake of the started process.
Status await_connection(int fd, std::optional<pid_t>& pid) {
    const auto deadline = std::chrono::steady_clock::now() + kServiceTimeout;
    std::string pending;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail_code(scm_error::kServiceRequestTimeout);
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return fail_errno(errno);
        if (rc == 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail_code(scm_error::kProcessAborted);
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl = 0;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "connected") return {};
            if (line.starts_with("spawned ")) {
                pid = static_cast<pid_t>(std::atol(line.c_str() + 8));
            } else if (line.starts_with("exec ")) {
                return fail_errno(std::atoi(line.c_str() + 5));
            }
        }
        if (pending.size() > kMaxLine) return fail_code(scm_error::kInternalError);
    }
}

}  // namespace

Status launch_service(const Paths& paths, std::vector<std::string> args, const LaunchFiles& files) {
    const Launch launch = prepare_launch(paths, std::move(args));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno(errno);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    Fd c_null(high_copy(files.null.get()));
    Fd c_out(high_copy(files.out.get()));
    Fd c_err(high_copy(files.err.get()));
    Fd c_events(high_copy(files.events.get()));
    Fd c_theirs(high_copy(theirs.get()));
    Fd c_process(high_copy(files.process_lock.get()));
    Fd c_system(high_copy(files.system.get()));
    if (!c_null.valid() || !c_out.valid() || !c_err.valid() || !c_events.valid() || !c_theirs.valid() ||
        !c_process.valid() || !c_system.valid())
        return fail_errno(errno);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) return fail_errno(errno);
    if (intermediate == 0)
        run_intermediate(launch, c_null.get(), c_out.get(), c_err.get(), c_theirs.get(), c_events.get(),
                         c_process.get(), c_system.get());
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    theirs.reset();
    c_theirs.reset();

    std::optional<pid_t> pid;
    auto connected = await_connection(ours.get(), pid);
    if (!connected && scm_error_code(connected.error()) == scm_error::kServiceRequestTimeout && pid)
        ::kill(*pid, SIGKILL);
    return connected;
}

}  // namespace corvane::platform::scm_posix

#endif  // _WIN32
