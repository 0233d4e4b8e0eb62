// Writing files so that a crash leaves the old file or the new one, never a
// torn one: write a file without a name (or, where the file system cannot
// make one, under a temporary name) in the same folder, flush it to disk,
// then give it its name. A crash in the middle leaves no half-written file
// under any name that stays; temporary names a crashed writer left beside a
// replaced file are removed by the next replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvane {

// Whether write_file_atomic flushes the new file and its name to disk before
// it returns (Now), or only renames it into place (Later): a crash of the
// process still leaves the old file or the new one, but after a power loss
// before the next flushed write the file may be the old one or, on a file
// system that does not write data before a rename, empty.
enum class Flush { Now, Later };

// Replaces (or creates) `path` atomically with `bytes`. The file is created
// with `mode` (0600 for files holding secrets).
Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0644,
                         Flush flush = Flush::Now);

// Whether write_file_new flushes the folder's entry of the new name itself
// (Now), or leaves that to the caller's sync_dirs_of, which flushes a folder
// that got several new files once (Later).
enum class FolderSync { Now, Later };

// Writes `bytes` to `path`, which must not exist yet; an existing file is
// never replaced (the error then says "File exists"). Atomic like above; the
// file's bytes are on disk when it returns, its name once its folder is
// flushed.
Status write_file_new(const std::string& path, std::string_view bytes, FolderSync folder = FolderSync::Now);

// A file that write_file_new_named made: its path and the random number in
// 1000..9998 that its name was built from.
struct NamedFile {
    std::string path;
    std::uint64_t number = 0;
};

// Writes `bytes` to a new file named by `make_path` from a random number,
// drawing another number while the name is taken (at most 32 times; then the
// last "File exists" error). Any other error names the file.
Result<NamedFile> write_file_new_named(const std::function<std::string(std::uint64_t)>& make_path,
                                       std::string_view bytes, FolderSync folder = FolderSync::Now);

// Flushes to disk the folder entries of the named files: each folder once.
void sync_dirs_of(const std::vector<std::string>& paths);

// Writes all of `bytes` to `fd`, again after an interrupted call.
Status write_all(int fd, std::string_view bytes);

// Files just written that no row names yet: removed again when this ends or
// on discard(), unless kept once their rows are committed. Moving hands
// them over.
class UnclaimedFiles {
public:
    UnclaimedFiles() = default;
    UnclaimedFiles(UnclaimedFiles&& other) noexcept : paths_(std::exchange(other.paths_, {})) {}
    UnclaimedFiles& operator=(UnclaimedFiles&& other) noexcept {
        if (this != &other) {
            discard();
            paths_ = std::exchange(other.paths_, {});
        }
        return *this;
    }
    ~UnclaimedFiles() { discard(); }

    void add(std::string path) { paths_.push_back(std::move(path)); }
    const std::vector<std::string>& paths() const { return paths_; }
    // Their rows are committed: they stay.
    void keep() { paths_.clear(); }
    // Removes them now.
    void discard();

private:
    std::vector<std::string> paths_;
};

// Reads the whole file as bytes.
Result<std::string> read_file(const std::string& path);

// The whole file when every byte of it is in the page cache, so that the read
// cannot wait for the disk; nothing otherwise (not cached, or any error: the
// caller then reads it with read_file, which reports the error).
std::optional<std::string> read_file_if_cached(const std::string& path);

// Creates a folder with its missing parents; the entry of every folder it
// creates is flushed to disk in its parent.
Status create_dirs(const std::string& path);

// True when an error of write_file_new means the name was taken.
bool is_exists_error(const Error& e);

}  // namespace corvane
