// open_database: the file, the pool and the schema, with the one repair of
// a bookkeeping row that names a migration this program does not know.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <variant>

#include "common/files.hpp"
#include "core/database.hpp"
#include "core/database_migrate.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "database";

// The pool never creates the file, so a missing one is created empty here.
Status ensure_file(const std::string& path) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) TRY(create_dirs(p.parent_path().string()));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    ::close(fd);
    return {};
}

// The file the pool opens: a relative path is fixed against the current
// directory now, so a reopened connection finds the same file.
Result<std::string> absolute_path(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(os_error(ec.value()));
    std::string out = cwd.string();
    if (!out.ends_with('/')) out += '/';
    return out + path;
}

Status migrate(const DbPool& pool) {
    return pool.call([](Db& db) { return run_migrations(db, embedded_migrations()); });
}

// The version named by "migration <n> was previously applied but is
// missing ...", or the log line that explains why there is none.
std::variant<std::int64_t, std::string> unknown_version(const std::string& text) {
    auto at = text.find("migration ");
    if (at == std::string::npos) return "Migration error format not recognized: " + text;
    auto begin = at + std::string_view("migration ").size();
    auto end = begin;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == begin) return "Could not extract migration number from error: " + text;
    std::int64_t version = 0;
    auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, version);
    if (ec != std::errc() || ptr != text.data() + end) return "Failed to parse migration number from error: " + text;
    return version;
}

}  // namespace

Result<DbPool> open_database(const std::string& path) {
    TRY(ensure_file(path));
    std::string file = TRY(absolute_path(path));
    DbPool pool = TRY(DbPool::connect(file));

    Status migrated = migrate(pool);
    if (migrated) return pool;
    const Error& failure = migrated.error();
    const std::string& text = failure.message();
    if (text.find("was previously applied but is missing") == std::string::npos) return fail(failure);

    LOG_WARN("Migration mismatch detected, attempting to fix...");
    auto found = unknown_version(text);
    if (auto* why = std::get_if<std::string>(&found)) {
        LOG_ERROR(*why);
        return fail(failure);
    }
    std::int64_t version = std::get<std::int64_t>(found);
    Status removed = pool.call(
        [version](Db& db) { return db.execute("DELETE FROM schema_migrations WHERE version = ?", version); });
    if (!removed) {
        LOG_ERROR("Failed to cleanup migration record: " + removed.error().message());
        return fail(failure);
    }
    LOG_INFO(fmt::format("Removed orphaned migration record: {}", version));
    TRY(migrate(pool));
    return pool;
}

}  // namespace corvane
