#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/random.hpp"

namespace corvane {
namespace {

std::string parent_of(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

void sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

Status write_flushed(int fd, std::string_view bytes) {
    TRY(write_all(fd, bytes));
    if (::fsync(fd) != 0) return fail(last_os_error());
    return {};
}

// Temporary names carry the writer's pid, so a later writer can tell the
// leftovers of a process that died from the files of one still writing.
constexpr std::string_view kTempMark = ".tmp.";

std::string temp_name(const std::string& path) {
    return fmt::format("{}{}{}.{}", path, kTempMark, ::getpid(), thread_random(0, 999999999));
}

// A file without a name in `dir` (O_TMPFILE): a crash before it is linked
// leaves nothing behind. -1 when this file system cannot make one (the
// caller then writes under a temporary name).
int open_unnamed(const std::string& dir, unsigned mode) {
#ifdef O_TMPFILE
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (!linkable) return -1;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -2;
    return fd;
#else
    (void)dir;
    (void)mode;
    return -1;
#endif
}

// Names the unnamed file `fd` as `path`; never replaces an existing file.
Status link_unnamed(int fd, const std::string& path) {
    std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail(last_os_error());
    return {};
}

// Writes `bytes`, flushed to disk unless `flush` is Later, to a new file
// beside `path` and gives it a fresh temporary name, which it returns.
Result<std::string> write_temp(const std::string& path, std::string_view bytes, unsigned mode,
                               Flush flush = Flush::Now) {
    auto write = [flush](int fd, std::string_view b) {
        return flush == Flush::Now ? write_flushed(fd, b) : write_all(fd, b);
    };
    int unnamed = open_unnamed(parent_of(path), mode);
    if (unnamed == -2) return fail(last_os_error());
    if (unnamed >= 0) {
        Status st = write(unnamed, bytes);
        std::string tmp;
        for (int attempt = 0; st && attempt < 16; ++attempt) {
            tmp = temp_name(path);
            st = link_unnamed(unnamed, tmp);
            if (st || !is_exists_error(st.error())) break;
        }
        bool linked = st.has_value();
        if (::close(unnamed) != 0 && st) st = fail(last_os_error());
        if (!st) {
            if (linked) ::unlink(tmp.c_str());
            return fail(st.error());
        }
        return tmp;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = temp_name(path);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(last_os_error());
        }
        Status st = write(fd, bytes);
        if (::close(fd) != 0 && st) st = fail(last_os_error());
        if (!st) {
            ::unlink(tmp.c_str());
            return fail(st.error());
        }
        return tmp;
    }
    return fail(os_error(EEXIST));
}

// Removes the temporary files of `path` that writers which are no longer
// running left behind (a crash between writing and renaming), so that
// repeated crashes cannot pile them up.
void remove_dead_temps(const std::string& path) {
    std::string dir = parent_of(path);
    std::string prefix = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    prefix += kTempMark;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        long pid = 0;
        for (char c : rest.substr(0, dot)) {
            if (c < '0' || c > '9' || pid > 1'000'000'000) {
                pid = 0;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
        ::unlink(entry.path().c_str());
    }
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode, Flush flush) {
    std::string tmp = TRY(write_temp(path, bytes, mode, flush));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    if (flush == Flush::Later) return {};
    sync_dir(parent_of(path));
    remove_dead_temps(path);
    return {};
}

Status write_file_new(const std::string& path, std::string_view bytes, FolderSync folder) {
    int unnamed = open_unnamed(parent_of(path), 0644);
    if (unnamed == -2) return fail(last_os_error());
    if (unnamed >= 0) {
        // Linked straight to its name: no temporary name ever exists.
        Status st = write_flushed(unnamed, bytes);
        if (st) st = link_unnamed(unnamed, path);
        if (::close(unnamed) != 0 && st) {
            st = fail(last_os_error());
            ::unlink(path.c_str());
        }
        if (!st) return fail(st.error());
        if (folder == FolderSync::Now) sync_dir(parent_of(path));
        return {};
    }
    std::string tmp = TRY(write_temp(path, bytes, 0644));
    // link() fails with EEXIST instead of replacing an existing file.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    ::unlink(tmp.c_str());
    if (folder == FolderSync::Now) sync_dir(parent_of(path));
    return {};
}

Result<NamedFile> write_file_new_named(const std::function<std::string(std::uint64_t)>& make_path,
                                       std::string_view bytes, FolderSync folder) {
    constexpr int kNameAttempts = 32;
    Error last;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::uint64_t number = thread_random(1000, 9998);
        std::string path = make_path(number);
        Status st = write_file_new(path, bytes, folder);
        if (st) return NamedFile{std::move(path), number};
        // Name the file: "No space left on device" alone does not say which disk.
        if (!is_exists_error(st.error())) return failf("cannot write {}: {}", path, st.error());
        last = st.error();
    }
    return fail(std::move(last));
}

void sync_dirs_of(const std::vector<std::string>& paths) {
    std::vector<std::string> done;
    for (const auto& path : paths) {
        std::string dir = parent_of(path);
        if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
        sync_dir(dir);
        done.push_back(std::move(dir));
    }
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void UnclaimedFiles::discard() {
    for (const auto& path : paths_) ::unlink(path.c_str());
    paths_.clear();
}

Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(os_error(EISDIR));
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = last_os_error();
            ::close(fd);
            return fail(std::move(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_file_if_cached(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte more than the size tells that the file ended where fstat said.
        std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            iovec io{bytes.data() + done, bytes.size() - done};
            ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(done), RWF_NOWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == bytes.size() - 1) {
            bytes.resize(done);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

Status create_dirs(const std::string& path) {
    // The folders that are missing, outermost first: each new folder's entry
    // in its parent is flushed, so that a file flushed into a new month's
    // folder cannot lose its folder to a crash while its row survives.
    std::vector<std::string> missing;
    std::error_code ec;
    for (std::string p = path; !p.empty() && p != "." && p != "/"; p = parent_of(p)) {
        if (std::filesystem::exists(p, ec)) break;
        missing.push_back(p);
        if (p.find('/') == std::string::npos) break;
    }
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value()));
    if (!std::filesystem::is_directory(path, ec)) return fail(os_error(EEXIST));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) sync_dir(parent_of(*it));
    return {};
}

bool is_exists_error(const Error& e) { return e.message().find("(os error 17)") != std::string::npos; }

}  // namespace corvane
