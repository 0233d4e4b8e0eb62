#include "platform/instance_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LockAttempt> try_lock_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    LockAttempt attempt{InstanceLock(fd), false};

    // A lock on the whole file, however long it grows (length 0 = to the
    // end and beyond). Open-file-description locks belong to this open file,
    // not to the process, so no other descriptor of the process can drop them.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
#ifdef F_OFD_SETLK
    int rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    if (rc != 0 && errno == EINVAL) rc = ::fcntl(fd, F_SETLK, &lock);
#else
    int rc = ::fcntl(fd, F_SETLK, &lock);
#endif
    attempt.locked = rc == 0;
    return attempt;
}

Result<InstanceLock> acquire_instance_lock() {
    auto attempt = try_lock_file(kInstanceLockFile);
    if (!attempt) return fail(attempt.error());
    if (!attempt->locked) {
        // Any failure to lock counts as a running instance.
        std::fprintf(stderr, "%s\n", kAlreadyRunningMessage);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return std::move(attempt->lock);
}

}  // namespace corvane
