// The registry of the POSIX service-control layer: its folders, opened and
// checked one component at a time, and the service records in services/.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/service_posix.hpp"

namespace corvane::platform::scm_posix {

namespace json = boost::json;

// How often a wait on a lock held by another process looks again.
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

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

}  // namespace corvane::platform::scm_posix

#endif  // _WIN32
