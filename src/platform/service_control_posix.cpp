// The service-control layer on a POSIX system, where no service manager
// exists: the registry is a folder of records, `start` launches the registered
// command line as a detached process, and the started process's dispatcher
// serves status queries and controls on a local socket in that folder.
//
// Start, step by step:
//   1. `start` takes run/<name>.lock (waiting 30 s at most), takes
//      run/<name>.process (held while a process of the service lives: the
//      watcher below keeps it), checks that no instance answers on
//      run/<name>.sock, and creates a socket pair for the hand-shake.
//   2. It forks a short-lived intermediate (own session), which forks the
//      watcher and ends; the watcher forks the service process and waits for
//      it, so that the end of the process (exit code or signal) is recorded
//      in log/<name>.events. Between fork and exec only async-signal-safe
//      calls are made: everything is prepared before the first fork.
//   3. The service process (own session, umask 077, working folder system/,
//      standard streams to log/<name>.stdout and .stderr, the hand-shake socket as
//      descriptor 3) runs the registered command line. Its dispatcher binds
//      run/<name>.sock and writes "connected" on descriptor 3.
//   4. `start` returns once "connected" arrived; it fails when the process
//      ended before (1067), could not be executed, or stayed silent for 30 s
//      (1053, the process is then killed).
//
// Protocol on run/<name>.sock: one request line per connection, one reply
// line. The dispatcher serves its clients side by side, and a request line
// that has not arrived within 2 s of the connection is dropped. Requests: "status", "control <code>", "deliver <code>" (no check of
// accepted controls). Reply: "<error> <answer> <type> <state> <accepted>
// <win32 exit> <service exit> <checkpoint> <wait hint>", numbers in decimal;
// error 0 means success.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

#include <boost/json.hpp>

#include "platform/service_control.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

namespace json = boost::json;

constexpr std::string_view kRootVariable = "CORVANE_SCM_ROOT";
constexpr std::string_view kDefaultRoot = "/var/lib/corvane/scm";
constexpr const char* kServiceVariable = "CORVANE_SCM_SERVICE";
constexpr const char* kStartFdVariable = "CORVANE_SCM_START_FD";
constexpr int kStartFd = 3;
// How long `start` waits for the dispatcher and a control for its answer.
constexpr auto kServiceTimeout = std::chrono::seconds(30);
// How long the dispatcher waits for the request line of a connected
// client, and how many it serves at once.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxControlClients = 32;
constexpr std::size_t kMaxLine = 512;
// How often a wait on a lock held by another process looks again.
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

// Folder modes: others may pass through the root, services/ and run/ (to
// query a status) but list or create nothing; log/ and system/ (the
// service's data, mail and logs) are the owner's alone. Missing parents of
// the root are made passable too.
constexpr mode_t kPassableDir = 0711;
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kParentDir = 0755;
constexpr mode_t kPrivateFile = 0600;

constexpr const char* kUnitDirVariable = "CORVANE_SYSTEMD_UNIT_DIR";
constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
constexpr std::string_view kUnitName = "corvane.service";
constexpr std::string_view kUnitWantedBy = "multi-user.target";
// Unit files are read by the tools of every user, like the others there.
constexpr mode_t kUnitFileMode = 0644;

// ---- small POSIX helpers ----------------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::uint32_t code_from_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS: return scm_error::kAccessDenied;
        case ENOENT: return scm_error::kFileNotFound;
        case ENAMETOOLONG: return scm_error::kInvalidName;
        case ENOEXEC: return scm_error::kBadExeFormat;
        default: return scm_error::kInternalError;
    }
}

std::unexpected<Error> fail_code(std::uint32_t code) { return std::unexpected(scm_failure(code)); }
std::unexpected<Error> fail_errno(int err) { return fail_code(code_from_errno(err)); }

std::string registry_root() {
    const char* value = std::getenv(std::string(kRootVariable).c_str());
    std::string root = value && *value ? value : std::string(kDefaultRoot);
    if (root.front() != '/') {
        // The service process runs in another folder: keep the root absolute.
        std::array<char, 4096> cwd{};
        if (::getcwd(cwd.data(), cwd.size())) root = std::string(cwd.data()) + "/" + root;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

bool valid_service_name(std::string_view name) {
    if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
    return true;
}

// Folder and file names of the registry.
constexpr std::string_view kServicesDir = "services";
constexpr std::string_view kRunDir = "run";
constexpr std::string_view kLogDir = "log";
constexpr std::string_view kSystemDir = "system";

struct Paths {
    std::string root;
    std::string name;
    [[nodiscard]] std::string in(std::string_view dir) const { return fmt::format("{}/{}", root, dir); }
    [[nodiscard]] std::string file(std::string_view suffix) const { return name + std::string(suffix); }
    [[nodiscard]] std::string record() const { return fmt::format("{}/{}", in(kServicesDir), file(".json")); }
    [[nodiscard]] std::string socket() const { return fmt::format("{}/{}", in(kRunDir), file(".sock")); }
    [[nodiscard]] std::string lock() const { return fmt::format("{}/{}", in(kRunDir), file(".lock")); }
};

// ---- the registry's folders, opened one component at a time -------------------
//
// Every folder from the registry root down and every record must belong to
// root (or to the caller, when that is not root) and be writable by nobody
// else, and no component of their paths may be a symbolic link: otherwise
// another local user could plant a record whose command root would run, or
// point a folder elsewhere. Folders are opened with O_NOFOLLOW and checked on
// their descriptors; whatever is made, opened or changed in them goes through
// those descriptors.

std::unexpected<Error> refuse(const std::string& path, std::string_view reason) {
    return std::unexpected(
        scm_failure(scm_error::kAccessDenied, fmt::format("{}{} {}", kUnsafeRegistryText, path, reason)));
}

// Why a folder or record with the status `st` may not be trusted; empty
// when it may.
std::string distrust(const struct stat& st, bool folder) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (folder && !S_ISDIR(st.st_mode)) return "is not a folder";
    if (!folder && !S_ISREG(st.st_mode)) return "is not a regular file";
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self)
        return self == 0 ? fmt::format("is owned by uid {}, not by root", st.st_uid)
                         : fmt::format("is owned by uid {}, neither by root nor by uid {}", st.st_uid, self);
    if ((st.st_mode & S_IWOTH) != 0) return "is writable by other users";
    if ((st.st_mode & S_IWGRP) != 0) return "is writable by its group";
    return {};
}

Status check_trusted(int fd, const std::string& path, bool folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno(errno);
    if (const std::string reason = distrust(st, folder); !reason.empty()) return refuse(path, reason);
    return {};
}

// Gives an open file or folder `mode` unless it has it already.
Status set_mode(const Fd& fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return fail_errno(errno);
    return {};
}

std::string child_path(const std::string& parent, std::string_view name) {
    return parent == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", parent, name);
}

// The reason an open with O_NOFOLLOW of `name` in `dir` failed with `err`,
// when it is a link or of the wrong kind; empty otherwise.
std::string refusal_of_open(int dir, const std::string& name, int err, bool folder) {
    if (err != ELOOP && err != ENOTDIR) return {};
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return distrust(st, folder);
}

// Opens the folder `name` in `parent` (whose path is `parent_path`) without
// following a link; nullopt when it does not exist. `create` makes a missing
// one with `mode`. `trusted`: it must pass the checks above.
Result<std::optional<Fd>> open_folder(int parent, const std::string& parent_path, std::string_view name,
                                      bool create, mode_t mode, bool trusted) {
    const std::string path = child_path(parent_path, name);
    const std::string entry(name);
    // A folder that others may pass but not read (0711) is opened as a
    // path: enough to look at it and to go on below it.
    auto open_it = [&] {
        Fd fd(::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() && errno == EACCES)
            fd = Fd(::openat(parent, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd;
    };
    Fd fd = open_it();
    bool made = false;
    if (!fd.valid() && errno == ENOENT && create) {
        made = ::mkdirat(parent, entry.c_str(), mode) == 0;
        if (!made && errno != EEXIST) return fail_errno(errno);
        fd = open_it();
    }
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return std::optional<Fd>();
        if (const std::string reason = refusal_of_open(parent, entry, err, true); !reason.empty())
            return refuse(path, reason);
        return fail_errno(err);
    }
    if (trusted)
        if (auto ok = check_trusted(fd.get(), path, true); !ok) return std::unexpected(ok.error());
    // Whatever the umask.
    if (made)
        if (auto set = set_mode(fd, mode); !set) return std::unexpected(set.error());
    return std::optional<Fd>(std::move(fd));
}

// A folder that open_folder was told to make: nullopt only when it was
// removed again at once.
Result<Fd> made_folder(Result<std::optional<Fd>> opened) {
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return fail_code(scm_error::kFileNotFound);
    return std::move(**opened);
}

// Opens the absolute folder `path` one component at a time from "/", as
// open_folder does for its last component; the components above it must
// not be links, and missing ones are made with kParentDir when `create`.
Result<std::optional<Fd>> open_folder_path(const std::string& path, bool create, mode_t mode, bool trusted) {
    Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail_errno(errno);
    std::vector<std::string_view> names;
    for (std::size_t pos = 0; pos < path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos && path.compare(pos, end - pos, ".") != 0)
            names.emplace_back(path.data() + pos, end - pos);
        pos = end + 1;
    }
    if (names.empty()) {
        if (trusted)
            if (auto ok = check_trusted(dir.get(), "/", true); !ok) return std::unexpected(ok.error());
        return std::optional<Fd>(std::move(dir));
    }
    std::string at = "/";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        auto next = open_folder(dir.get(), at, names[i], create, last ? mode : kParentDir, last && trusted);
        if (!next || !*next) return next;
        dir = std::move(**next);
        at = child_path(at, names[i]);
    }
    return std::optional<Fd>(std::move(dir));
}

// Takes an flock on `fd`, trying again until `limit` has passed; 0, or the
// errno (EWOULDBLOCK when it stayed taken).
int lock_within(int fd, int operation, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(kLockPollInterval);
    }
    return 0;
}

// Opens (creating) the file `name` of the folder `dir` for the owner alone,
// also when an older one was made with a wider mode; never through a link.
Fd open_private(int dir, const std::string& name, int flags) {
    Fd fd(::openat(dir, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
    if (fd.valid() && ::fchmod(fd.get(), kPrivateFile) != 0) return Fd();
    return fd;
}

// Writes a temporary file with `mode` next to `name` in `dir` and flushes
// it; returns its name.
Result<std::string> write_temporary(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    std::string tmp = fmt::format("{}.tmp-{}", name, ::getpid());
    Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    auto failed = [&](int err) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail_errno(err);
    };
    if (!fd.valid()) return fail_errno(errno);
    if (::fchmod(fd.get(), mode) != 0) return failed(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed(errno);
    return tmp;
}

// Creates `name` in `dir` with `bytes`; fails with 1073 when it exists.
Status write_record_new(int dir, const std::string& name, std::string_view bytes) {
    auto tmp = write_temporary(dir, name, bytes, kPrivateFile);
    if (!tmp) return std::unexpected(tmp.error());
    const int rc = ::linkat(dir, tmp->c_str(), dir, name.c_str(), 0);
    const int err = errno;
    ::unlinkat(dir, tmp->c_str(), 0);
    if (rc != 0) return err == EEXIST ? fail_code(scm_error::kServiceExists) : fail_errno(err);
    return {};
}

Status replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    auto tmp = write_temporary(dir, name, bytes, mode);
    if (!tmp) return std::unexpected(tmp.error());
    if (::renameat(dir, tmp->c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, tmp->c_str(), 0);
        return fail_errno(err);
    }
    return {};
}

// ---- the service record -------------------------------------------------------

struct Record {
    ServiceConfig config;
    std::string description;
};

std::string serialize(const Record& r) {
    json::object o;
    o["name"] = r.config.name;
    o["display_name"] = r.config.display_name;
    o["description"] = r.description;
    o["service_type"] = static_cast<std::uint32_t>(r.config.service_type);
    o["start_type"] = static_cast<std::uint32_t>(r.config.start_type);
    o["error_control"] = static_cast<std::uint32_t>(r.config.error_control);
    o["command_line"] = r.config.command_line;
    o["account"] = r.config.account.empty() ? "LocalSystem" : r.config.account;
    return json::serialize(o) + "\n";
}

// Opens the record of the service in `services` and checks it; 1060 when
// there is none.
Result<Fd> open_record(int services, const Paths& paths) {
    const std::string name = paths.file(".json");
    // Non-blocking: a planted FIFO must not hold the open. Somebody who may
    // not read the record still learns that it is there and may be trusted.
    Fd fd(::openat(services, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == EACCES) fd = Fd(::openat(services, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return fail_code(scm_error::kServiceDoesNotExist);
        if (const std::string reason = refusal_of_open(services, name, err, false); !reason.empty())
            return refuse(paths.record(), reason);
        return fail_errno(err);
    }
    if (auto ok = check_trusted(fd.get(), paths.record(), false); !ok) return std::unexpected(ok.error());
    return fd;
}

Result<Record> load_record(int services, const Paths& paths) {
    auto opened = open_record(services, paths);
    if (!opened) return std::unexpected(opened.error());
    const Fd fd = std::move(*opened);
    std::string text;
    std::array<char, 4096> buf{};
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno == EBADF ? EACCES : errno);  // opened as a path only
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) return fail_code(scm_error::kInternalError);
    }
    try {
        const json::object o = json::parse(text).as_object();
        Record r;
        r.config.name = json::value_to<std::string>(o.at("name"));
        r.config.display_name = json::value_to<std::string>(o.at("display_name"));
        r.description = json::value_to<std::string>(o.at("description"));
        r.config.service_type = static_cast<ServiceType>(json::value_to<std::uint32_t>(o.at("service_type")));
        r.config.start_type = static_cast<StartType>(json::value_to<std::uint32_t>(o.at("start_type")));
        r.config.error_control =
            static_cast<ErrorControl>(json::value_to<std::uint32_t>(o.at("error_control")));
        r.config.command_line = json::value_to<std::string>(o.at("command_line"));
        const auto account = json::value_to<std::string>(o.at("account"));
        r.config.account = account == "LocalSystem" ? "" : account;
        return r;
    } catch (const std::exception&) {
        return fail_code(scm_error::kInternalError);
    }
}

// ---- the control socket, client side ------------------------------------------

struct Reply {
    std::uint32_t error = 0;
    std::uint32_t answer = 0;
    ServiceStatus status;
};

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

// ---- launching the service process --------------------------------------------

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

bool has_right(std::uint32_t held, std::uint32_t needed) { return (held & needed) == needed; }

// ---- the systemd unit ---------------------------------------------------------

// The folder of the boot unit: the set variable, else systemd's folder
// where systemd manages the host; nothing otherwise.
std::optional<std::string> boot_unit_dir() {
    if (const char* dir = std::getenv(kUnitDirVariable); dir && *dir) return std::string(dir);
    struct stat st {};
    if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return std::string(kDefaultUnitDir);
    return std::nullopt;
}

std::string unit_path(const std::string& dir) { return fmt::format("{}/{}", dir, kUnitName); }
std::string unit_wants_dir() { return fmt::format("{}.wants", kUnitWantedBy); }
std::string unit_link_path(const std::string& dir) { return fmt::format("{}/{}/{}", dir, unit_wants_dir(), kUnitName); }

// One quoted word of a unit line, specifiers (%) doubled. (Neither the
// executable nor an Environment= value is subject to $ expansion.)
std::string unit_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '%') out += "%%";
        else if (c == '\\' || c == '"') (out += '\\') += c;
        else out += c;
    }
    return out + '"';
}

bool has_control_character(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string unit_text(const ServiceConfig& config, const std::string& executable, const std::string& root) {
    const std::string exe = unit_quoted(executable);
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "RemainAfterExit=yes\n"
        "Environment={}\n"
        "ExecStart={} start\n"
        "ExecStop={} stop\n"
        "\n"
        "[Install]\n"
        "WantedBy={}\n",
        config.display_name, unit_quoted(fmt::format("{}={}", kRootVariable, root)), exe, exe,
        kUnitWantedBy);
}

// Writes the unit and enables it, as `systemctl enable` would.
Status write_boot_unit(const Paths& paths, const ServiceConfig& config) {
    const auto dir = boot_unit_dir();
    if (!dir) return {};
    const auto args = split_command_line(config.command_line);
    if (args.empty() || has_control_character(args.front()) || has_control_character(paths.root) ||
        has_control_character(config.display_name))
        return fail_code(scm_error::kInvalidName);
    auto unit_dir = made_folder(open_folder_path(*dir, true, kParentDir, false));
    if (!unit_dir) return std::unexpected(unit_dir.error());
    auto wants = made_folder(open_folder(unit_dir->get(), *dir, unit_wants_dir(), true, kParentDir, false));
    if (!wants) return std::unexpected(wants.error());
    const std::string name(kUnitName);
    if (auto written = replace_file(unit_dir->get(), name, unit_text(config, args.front(), paths.root), kUnitFileMode);
        !written)
        return written;
    const int links = wants->get();
    if ((::unlinkat(links, name.c_str(), 0) != 0 && errno != ENOENT) ||
        ::symlinkat(unit_path(*dir).c_str(), links, name.c_str()) != 0)
        return fail_errno(errno);
    return {};
}

Status remove_boot_unit() {
    const auto dir = boot_unit_dir();
    if (!dir) return {};
    for (const auto& path : {unit_link_path(*dir), unit_path(*dir)})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
}

}  // namespace

// ---- executable path ------------------------------------------------------------

std::string current_executable_path() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// ---- Service ---------------------------------------------------------------------

// A second descriptor of an open folder.
Fd duplicate(const Fd& fd) { return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }

struct Service::Impl {
    Paths paths;
    std::uint32_t access = 0;
    Fd root;      // the registry root, checked
    Fd services;  // services/, checked

    // The checked folder `name` of the registry (made with `mode` when `create`).
    [[nodiscard]] Result<std::optional<Fd>> folder(std::string_view name, bool create, mode_t mode) const {
        return open_folder(root.get(), paths.root, name, create, mode, true);
    }
    // The same, made when missing and given `mode` in any case.
    [[nodiscard]] Result<Fd> layer_folder(std::string_view name, mode_t mode) const {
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
    if (const int err = lock_within(process_lock.get(), LOCK_EX, std::chrono::milliseconds(0)))
        return err == EWOULDBLOCK ? fail_code(scm_error::kServiceAlreadyRunning) : fail_errno(err);

    auto running = ask(impl_->root.get(), paths, "status");
    if (!running) return std::unexpected(running.error());
    if (*running) return fail_code(scm_error::kServiceAlreadyRunning);
    ::unlinkat(run->get(), paths.file(".sock").c_str(), 0);

    auto args = split_command_line(record->config.command_line);
    if (args.empty()) return fail_code(scm_error::kFileNotFound);
    const Launch launch = prepare_launch(paths, std::move(args));

    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The standard streams begin empty at each start, so they never grow
    // for ever; the events file keeps one short line per report.
    Fd out = open_private(log->get(), paths.file(".stdout"), O_WRONLY | O_TRUNC | O_APPEND);
    Fd err = open_private(log->get(), paths.file(".stderr"), O_WRONLY | O_TRUNC | O_APPEND);
    Fd events = open_private(log->get(), paths.file(".events"), O_WRONLY | O_APPEND);
    if (!devnull.valid() || !out.valid() || !err.valid() || !events.valid()) return fail_errno(errno);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno(errno);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    Fd c_null(high_copy(devnull.get()));
    Fd c_out(high_copy(out.get()));
    Fd c_err(high_copy(err.get()));
    Fd c_events(high_copy(events.get()));
    Fd c_theirs(high_copy(theirs.get()));
    Fd c_process(high_copy(process_lock.get()));
    Fd c_system(high_copy(system->get()));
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

Result<ServiceStatus> Service::control(std::uint32_t control) {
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
    if (!*reply) return fail_code(scm_error::kServiceNotActive);
    if ((*reply)->error != 0) return fail_code((*reply)->error);
    return (*reply)->status;
}

Result<std::uint32_t> Service::deliver_control_unchecked(std::uint32_t control) {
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
    if (!*reply) return ServiceStatus{};
    return (*reply)->status;
}

Status Service::set_description(std::string_view description) {
    if (!has_right(impl_->access, service_access::kChangeConfig)) return fail_code(scm_error::kAccessDenied);
    auto record = load_record(impl_->services.get(), impl_->paths);
    if (!record) return std::unexpected(record.error());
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
    if (auto record = open_record(impl_->services.get(), impl_->paths); !record)
        return std::unexpected(record.error());
    if (::unlinkat(impl_->services.get(), impl_->paths.file(".json").c_str(), 0) != 0)
        return errno == ENOENT ? fail_code(scm_error::kServiceDoesNotExist) : fail_errno(errno);
    return remove_boot_unit();
}

Status Service::wait_until_ended(std::chrono::seconds limit) {
    auto run = impl_->folder(kRunDir, false, kPassableDir);
    if (!run) return std::unexpected(run.error());
    if (!*run) return {};  // never started
    Fd fd(::openat(run->value().get(), impl_->paths.file(".process").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return {};  // never started
        return fail_errno(errno);
    }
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
    Fd root;      // checked; invalid when the registry does not exist yet
    Fd services;  // likewise
};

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
            auto found = open_folder(impl->root.get(), impl->paths.root, dir, false, kPrivateDir, true);
            if (!found) return std::unexpected(found.error());
        }
    }
    if (create) {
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
    for (const Fd* folder : {&impl_->root, &impl_->services})
        if (auto set = set_mode(*folder, kPassableDir); !set) return std::unexpected(set.error());
    const std::string record_name = paths.file(".json");
    Record record{config, ""};
    if (auto written = write_record_new(impl_->services.get(), record_name, serialize(record)); !written)
        return std::unexpected(written.error());
    if (config.start_type == StartType::Automatic) {
        if (auto unit = write_boot_unit(paths, config); !unit) {
            ::unlinkat(impl_->services.get(), record_name.c_str(), 0);
            return std::unexpected(unit.error());
        }
    }
    auto impl = std::make_unique<Service::Impl>();
    impl->paths = std::move(paths);
    impl->access = access;
    impl->root = duplicate(impl_->root);
    impl->services = duplicate(impl_->services);
    if (!impl->root.valid() || !impl->services.valid()) return fail_errno(errno);
    return Service(std::move(impl));
}

Result<Service> ServiceManager::open_service(std::string_view name, std::uint32_t access) {
    if (!has_right(impl_->access, manager_access::kConnect)) return fail_code(scm_error::kAccessDenied);
    if (!valid_service_name(name)) return fail_code(scm_error::kInvalidName);
    if (!impl_->services.valid()) return fail_code(scm_error::kServiceDoesNotExist);
    Paths paths{impl_->paths.root, std::string(name)};
    if (auto record = open_record(impl_->services.get(), paths); !record) return std::unexpected(record.error());
    const std::uint32_t modifying = service_access::kChangeConfig | service_access::kDelete;
    if ((access & modifying) != 0 &&
        ::faccessat(impl_->services.get(), paths.file(".json").c_str(), W_OK, AT_EACCESS) != 0)
        return fail_code(scm_error::kAccessDenied);
    auto impl = std::make_unique<Service::Impl>();
    impl->paths = std::move(paths);
    impl->access = access;
    impl->root = duplicate(impl_->root);
    impl->services = duplicate(impl_->services);
    if (!impl->root.valid() || !impl->services.valid()) return fail_errno(errno);
    return Service(std::move(impl));
}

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
