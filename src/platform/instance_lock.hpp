// The instance lock: keeps a second Corvane from running in the same
// working directory. The lock file's content is never read or written.
#pragma once

#include "common/error.hpp"

namespace corvane {

inline constexpr const char* kInstanceLockFile = "delvora.lock";
inline constexpr const char* kAlreadyRunningMessage = "Corvane is already running. Only one instance is allowed.";

// The open, locked lock file. Closing it (destruction) releases the lock;
// the file itself stays on disk.
class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens `delvora.lock` in the working directory (created when missing, never
// truncated) and locks the whole file exclusively without waiting. The
// error of opening the file is returned; when the lock cannot be taken, for
// whatever reason, the conflict message goes to standard error and the
// process ends at once with exit code 1.
Result<InstanceLock> acquire_instance_lock();

// The same on any path, without ending the process: `locked` tells whether
// the lock was taken (false while another process holds it).
struct LockAttempt {
    InstanceLock lock;
    bool locked = false;
};
Result<LockAttempt> try_lock_file(const char* path);

}  // namespace corvane
