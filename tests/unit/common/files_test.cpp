/*
 * Tests the file helpers in a fresh directory made per test with mkdtemp and removed afterwards.
 * The cases cover exclusive creation that never replaces a file, deferred folder syncing followed
 * by one sync_dirs_of, reads served only from the page cache, atomic replacement with a given
 * mode, and clearing of leftover temporary files. names() lists the directory so that each test
 * can prove that no temporary file stays behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "common/files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // literal.
        char pattern[] = "/tmp/corvane-files-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    void touch(const std::string& name, const std::string& text = "torn") const {
        std::ofstream(path(name)) << text;
    }

    // The pid of a process that has ended and been reaped.
    static pid_t dead_pid() {
        // The child exits at once and waitpid reaps it, so the returned pid names no running
        // process, unless the system has reused it.
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    fs::path dir_;
};

TEST_F(FilesTest, NewFileIsWrittenWholeAndNeverReplaced) {
    ASSERT_TRUE(write_file_new(path("a.eml"), "first"));
    auto again = write_file_new(path("a.eml"), "second");
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_exists_error(again.error())) << again.error().message();
    EXPECT_EQ(*read_file(path("a.eml")), "first");
    EXPECT_EQ(names(), std::set<std::string>{"a.eml"});  // no temporary file stays

    ASSERT_TRUE(write_file_new(path("empty.eml"), ""));
    EXPECT_EQ(*read_file(path("empty.eml")), "");
}

TEST_F(FilesTest, NewFilesWithTheirFolderFlushedOnceAreReadBackFromTheCache) {
    const std::vector<std::string> files = {path("1.eml"), path("2.eml"), path("empty.eml")};
    const std::vector<std::string> texts = {"first", std::string(200'000, 'x'), ""};
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(write_file_new(files[i], texts[i], FolderSync::Later));
    sync_dirs_of(files);
    EXPECT_EQ(names(), (std::set<std::string>{"1.eml", "2.eml", "empty.eml"}));
    // Just written, so in the page cache: read whole without waiting for the disk.
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file_if_cached(files[i]), texts[i]) << files[i];
    // Anything else is left to read_file, which tells what went wrong.
    EXPECT_EQ(read_file_if_cached(path("missing.eml")), std::nullopt);
    // A directory is not a file with cached contents, so it gets nullopt like a missing path.
    EXPECT_EQ(read_file_if_cached(dir_.string()), std::nullopt);
}

TEST_F(FilesTest, WritesIntoAMissingFolderFailAndCreateNothing) {
    auto missing = path("no/such/x");
    EXPECT_FALSE(write_file_new(missing, "x"));
    EXPECT_FALSE(write_file_atomic(missing, "x"));
    EXPECT_TRUE(names().empty());
}

TEST_F(FilesTest, AtomicWriteReplacesWithTheGivenMode) {
    for (Flush flush : {Flush::Now, Flush::Later}) {
        SCOPED_TRACE(flush == Flush::Now ? "flushed" : "renamed only");
        ASSERT_TRUE(write_file_atomic(path("setting.json"), "old", 0644, flush));
        ASSERT_TRUE(write_file_atomic(path("setting.json"), "new", 0600, flush));
        EXPECT_EQ(*read_file(path("setting.json")), "new");
        struct stat st {};
        ASSERT_EQ(::stat(path("setting.json").c_str(), &st), 0);
        // The mode is 0600 less the umask; the lambda reads the umask by setting it and then
        // restoring it, since umask can only be read that way.
        EXPECT_EQ(st.st_mode & 0777, 0600u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
        EXPECT_EQ(names(), std::set<std::string>{"setting.json"});
    }
}

TEST_F(FilesTest, AtomicWriteClearsTemporaryFilesOfDeadWritersOnly) {
    std::string dead = fmt::format("setting.json.tmp.{}.77", dead_pid());
    std::string alive = fmt::format("setting.json.tmp.{}.78", ::getppid());
    std::set<std::string> kept = {
        alive,
        "setting.json.tmp.x.1",             // not a pid
        "setting.json.tmp.123",             // no random part
        fmt::format("other.json.tmp.{}.5", dead_pid()),  // another file's
    };
    touch(dead);
    for (const auto& name : kept) touch(name);
    // Only the file of the dead writer for this same target may go; every name in kept must
    // survive the write.
    ASSERT_TRUE(write_file_atomic(path("setting.json"), "{}"));
    kept.insert("setting.json");
    EXPECT_EQ(names(), kept);
}

}  // namespace
}  // namespace corvane
