#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes a fresh temporary file beside `path`; returns its name.
Result<std::string> write_temp(const std::string& path, std::string_view bytes, unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = fmt::format("{}.tmp{}", path, thread_random(0, 999999999));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(last_os_error());
        }
        Status st = write_all(fd, bytes);
        if (st && ::fsync(fd) != 0) st = fail(last_os_error());
        if (::close(fd) != 0 && st) st = fail(last_os_error());
        if (!st) {
            ::unlink(tmp.c_str());
            return fail(st.error());
        }
        return tmp;
    }
    return fail(os_error(EEXIST));
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
    std::string tmp = TRY(write_temp(path, bytes, mode));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    sync_dir(parent_of(path));
    return {};
}

Status write_file_new(const std::string& path, std::string_view bytes) {
    std::string tmp = TRY(write_temp(path, bytes, 0644));
    // link() fails with EEXIST instead of replacing an existing file.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    ::unlink(tmp.c_str());
    sync_dir(parent_of(path));
    return {};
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

Status create_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value()));
    if (!std::filesystem::is_directory(path, ec)) return fail(os_error(EEXIST));
    return {};
}

bool is_exists_error(const Error& e) { return e.message().find("(os error 17)") != std::string::npos; }

}  // namespace corvane
