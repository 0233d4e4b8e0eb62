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
//
// What the files of this layer share; private to src/platform/:
//   service_registry_posix.cpp  the registry's folders and the service records
//   service_socket_posix.cpp    the control socket, both ends (`ask`, the dispatcher)
//   service_launcher_posix.cpp  launching the service process
//   service_unit_posix.cpp      the systemd unit of an automatic service
//   service_objects_posix.cpp   Service and ServiceManager
#pragma once
#ifndef _WIN32

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/service_control.hpp"

namespace corvane::platform::scm_posix {

inline constexpr std::string_view kRootVariable = "CORVANE_SCM_ROOT";
inline constexpr std::string_view kDefaultRoot = "/var/lib/corvane/scm";
inline constexpr const char* kServiceVariable = "CORVANE_SCM_SERVICE";
inline constexpr const char* kStartFdVariable = "CORVANE_SCM_START_FD";
inline constexpr int kStartFd = 3;
// How long `start` waits for the dispatcher and a control for its answer.
inline constexpr auto kServiceTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxLine = 512;

// Folder modes: others may pass through the root, services/ and run/ (to
// query a status) but list or create nothing; log/ and system/ (the
// service's data, mail and logs) are the owner's alone. Missing parents of
// the root are made passable too.
inline constexpr mode_t kPassableDir = 0711;
inline constexpr mode_t kPrivateDir = 0700;
inline constexpr mode_t kParentDir = 0755;
inline constexpr mode_t kPrivateFile = 0600;

// Folder and file names of the registry.
inline constexpr std::string_view kServicesDir = "services";
inline constexpr std::string_view kRunDir = "run";
inline constexpr std::string_view kLogDir = "log";
inline constexpr std::string_view kSystemDir = "system";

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

std::uint32_t code_from_errno(int err);
inline std::unexpected<Error> fail_code(std::uint32_t code) { return std::unexpected(scm_failure(code)); }
inline std::unexpected<Error> fail_errno(int err) { return fail_code(code_from_errno(err)); }

inline bool has_right(std::uint32_t held, std::uint32_t needed) { return (held & needed) == needed; }

// ---- the registry -------------------------------------------------------------

// CORVANE_SCM_ROOT (made absolute), else the default root.
std::string registry_root();
bool valid_service_name(std::string_view name);

// The paths of one service in the registry at `root`.

struct Paths {
    std::string root;
    std::string name;
    [[nodiscard]] std::string in(std::string_view dir) const { return fmt::format("{}/{}", root, dir); }
    [[nodiscard]] std::string file(std::string_view suffix) const { return name + std::string(suffix); }
    [[nodiscard]] std::string record() const { return fmt::format("{}/{}", in(kServicesDir), file(".json")); }
    [[nodiscard]] std::string socket() const { return fmt::format("{}/{}", in(kRunDir), file(".sock")); }
    [[nodiscard]] std::string lock() const { return fmt::format("{}/{}", in(kRunDir), file(".lock")); }
};

// Opens the folder `name` in `parent` (whose path is `parent_path`) without
// following a link; nullopt when it does not exist. `create` makes a missing
// one with `mode`. `trusted`: it must pass the registry's ownership checks.
Result<std::optional<Fd>> open_folder(int parent, const std::string& parent_path, std::string_view name,
                                      bool create, mode_t mode, bool trusted);
// A folder that open_folder was told to make: nullopt only when it was
// removed again at once.
Result<Fd> made_folder(Result<std::optional<Fd>> opened);
// Opens the absolute folder `path` one component at a time from "/", as
// open_folder does for its last component; the components above it must
// not be links, and missing ones are made with kParentDir when `create`.
Result<std::optional<Fd>> open_folder_path(const std::string& path, bool create, mode_t mode, bool trusted);
// Gives an open file or folder `mode` unless it has it already.
Status set_mode(const Fd& fd, mode_t mode);
// Takes an flock on `fd`, trying again until `limit` has passed; 0, or the
// errno (EWOULDBLOCK when it stayed taken).
int lock_within(int fd, int operation, std::chrono::milliseconds limit);
// Opens (creating) the file `name` of the folder `dir` for the owner alone,
// also when an older one was made with a wider mode; never through a link.
Fd open_private(int dir, const std::string& name, int flags);
// Creates `name` in `dir` with `bytes`; fails with 1073 when it exists.
Status write_record_new(int dir, const std::string& name, std::string_view bytes);
// Replaces `name` in `dir` by a flushed file with `bytes` and `mode`.
Status replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode);

// ---- the service record -------------------------------------------------------

struct Record {
    ServiceConfig config;
    std::string description;
};

std::string serialize(const Record& r);
// Opens the record of the service in `services` and checks it; 1060 when
// there is none.
Result<Fd> open_record(int services, const Paths& paths);
Result<Record> load_record(int services, const Paths& paths);

// ---- the control socket -------------------------------------------------------

struct Reply {
    std::uint32_t error = 0;
    std::uint32_t answer = 0;
    ServiceStatus status;
};

// Sends one request to the process of the service whose registry root is
// open as `root`; nullopt when no process serves the socket (the service is
// stopped).
Result<std::optional<Reply>> ask(int root, const Paths& paths, std::string_view request);
// Writes all of `bytes` to the socket `fd`; false on an error (errno tells).
bool write_all(int fd, std::string_view bytes);

// ---- launching the service process --------------------------------------------

// What the service process is given: its standard streams, its events
// file, run/<name>.process (locked) and system/, its working folder.
struct LaunchFiles {
    const Fd& null;
    const Fd& out;
    const Fd& err;
    const Fd& events;
    const Fd& process_lock;
    const Fd& system;
};

// Starts the command line `args` as the detached service process (through
// an intermediate and the watcher) and waits for its hand-shake: success
// once it reported "connected".
Status launch_service(const Paths& paths, std::vector<std::string> args, const LaunchFiles& files);

// ---- the systemd unit ---------------------------------------------------------

// Writes the boot unit and enables it, as `systemctl enable` would; nothing
// where systemd does not manage the host.
Status write_boot_unit(const Paths& paths, const ServiceConfig& config);
Status remove_boot_unit();

}  // namespace corvane::platform::scm_posix

#endif  // _WIN32
