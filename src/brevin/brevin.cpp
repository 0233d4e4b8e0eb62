// Brevin prepares a Corvane installation in the working directory: the data
// folder, a default configuration when there is none, the database with its
// schema, and the "admin" employee. It also lists employees and rules.
//
//     brevin                      initialise (then waits for Enter)
//     brevin --check-employees    list employees
//     brevin --check-rules        list assignment rules
//     brevin --help | -h          usage
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_runtime.hpp"
#include "common/password.hpp"
#include "core/config.hpp"
#include "core/default_password.hpp"
#include "core/database.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "core/rule_list.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// Brevin's own events go to the root target "brevin".
constexpr std::string_view kLogModule = "";

// The employee lookup in create_admin_account spells 'admin' inside its SQL text, so this constant
// and that literal must change together or the existence check would miss the row this one
// inserts.
constexpr std::string_view kAdminUsername = "admin";

// Printed on standard output for "--help" or "-h" only; the program then exits 0 without touching
// the database.
constexpr std::string_view kUsage =
    "Corvane Database Initialization Tool\n"
    "\n"
    "USAGE:\n"
    "    brevin.exe                    Initialize database\n"
    "    brevin.exe --check-employees  Check employee data\n"
    "    brevin.exe --check-rules      Check assignment rules\n"
    "    brevin.exe --help             Show this help message\n"
    "\n"
    "If you encounter 'unable to open database file' error:\n"
    "1. Try running as administrator\n"
    "2. Check if antivirus software is blocking SQLite\n"
    "3. Ensure the directory has write permissions\n"
    "4. Try running from a different directory\n";

// Written to standard error after open_database fails, followed by exit_pause and end_process(1).
constexpr std::string_view kDatabaseFailureHelp =
    "\n"
    "This error typically occurs due to:\n"
    "1. Insufficient permissions to create files\n"
    "2. Antivirus software blocking SQLite operations\n"
    "3. Directory path issues\n"
    "\n"
    "Solutions:\n"
    "1. Run this program as administrator\n"
    "2. Temporarily disable antivirus software\n"
    "3. Check directory permissions\n"
    "4. Try running from a different directory\n"
    "\n"
    "For more help, run: brevin.exe --help\n"
    "\n"
    "Press any key to exit...\n";

// Written to standard error when create_admin_account returns an error, before the pause and exit
// code 1.
constexpr std::string_view kAdminFailureHelp =
    "\n"
    "Troubleshooting tips:\n"
    "1. Try running as administrator\n"
    "2. Check if antivirus software is blocking the process\n"
    "3. Ensure write permissions to the database directory\n"
    "\n"
    "Press any key to exit...\n";

// Log lines share standard output with these texts, so each is flushed at once.
void print_out(std::string_view text) {
    // The text is written as raw bytes, so it need not be NUL-terminated and may hold '{' or '%'
    // without being formatted again.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view text) {
    // Standard output goes first, so anything printed earlier appears before the error text when
    // both streams share a terminal.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Waits for one line on standard input; the end of the input ends it too.
void exit_pause() {
    // Both streams are flushed so the "Press any key" prompt is visible before the read blocks.
    std::fflush(stdout);
    std::fflush(stderr);
    // Characters are read and dropped up to the first newline; end of input also ends the loop, so
    // a closed or redirected stdin never hangs.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

// A failure screen ends the process itself, with the pool still open.
[[noreturn]] void end_process(int code) {
    // std::_Exit runs no atexit handlers or static destructors and does not flush stdio buffers,
    // hence the explicit flushes just before it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// An absent value prints as "None"; a present but empty string prints as nothing.
std::string or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

// Used only when no configuration file exists: default_config with the admin port set to 1819 and
// placeholder IMAP and SMTP accounts.
Config initializer_default_config() {
    Config c = default_config();
    c.admin.port = 1819;
    c.imap.host = "imap.example.org";
    c.imap.username = "mailbox@example.org";
    c.smtp.host = "smtp.example.org";
    c.smtp.username = "mailbox@example.org";
    c.smtp.from_address = "noreply@example.org";
    return c;
}

// The lambda captures `path` by reference; that is sound because the parameter lives in the
// coroutine frame, which outlives the awaited call.
asio::awaitable<Result<DbPool>> open_database_async(std::string path) {
    co_return co_await run_blocking([&] { return open_database(path); });
}

// Makes sure the employee "admin" exists; an existing row is left as it is.
// The password goes into the hash only: it is never logged or printed.
asio::awaitable<Status> create_admin_account(DbPool pool, std::string password) {
    // step() yields true when the query returned a row, so `found` holds whether an "admin"
    // employee exists.
    auto found = co_await db_call(pool, [](Db& db) -> Result<bool> {
        auto st = TRY(db.prepare("SELECT id FROM employees WHERE username = 'admin'"));
        return st.step();
    });
    // A query failure is returned unchanged and not logged here.
    if (!found) co_return std::unexpected(found.error());
    // An existing admin keeps its hash, so a changed admin.password in the configuration is not
    // applied by rerunning.
    if (*found) {
        LOG_INFO("Admin account already exists");
        co_return Status{};
    }

    // Hashing runs through run_blocking; `password` is captured by reference and stays valid in
    // this frame across the await.
    auto hash = co_await run_blocking([&] { return hash_password(password); });
    if (!hash) {
        std::string message = "Failed to hash admin password: " + hash.error().message();
        LOG_ERROR(message);
        co_return fail(message);
    }

    // Bound in order to username, password_hash and display_name; is_active is fixed at 1 in the
    // SQL.
    auto inserted = co_await db_call(pool, [&hash](Db& db) {
        return db.execute("INSERT INTO employees (username, password_hash, display_name, is_active) VALUES (?, ?, ?, 1)",
                          kAdminUsername, *hash, "Administrator");
    });
    if (!inserted) {
        std::string message = "Failed to create admin account: " + inserted.error().message();
        LOG_ERROR(message);
        co_return fail(message);
    }
    LOG_INFO(fmt::format("Admin account created successfully (username: {})", kAdminUsername));
    co_return Status{};
}

// Order matters: the data folder first, then the configuration, created if missing, then loaded,
// then the database and the admin row, then the warnings and the pause.
asio::awaitable<Status> initialize() {
    LOG_INFO("Initializing Corvane database...");
    if (auto made = ensure_data_dir(); !made) co_return made;

    const std::string config_path = console_config_path();
    struct stat meta {};
    // Any stat failure, not just a missing file, leads to writing a default configuration at this
    // path.
    if (::stat(config_path.c_str(), &meta) != 0) {
        LOG_INFO("Configuration file not found, creating default configuration...");
        if (auto saved = save_config(config_path, initializer_default_config()); !saved) co_return saved;
        LOG_INFO("Default configuration created at: " + config_path);
    }

    // The file is loaded even when it was just written, so later steps use what is on disk.
    auto config = load_config(config_path);
    if (!config) co_return std::unexpected(config.error());
    print_out(fmt::format("Database path: {}\n", config->database.path));

    // Both failure branches below end the process directly, so main's error report does not run
    // for them.
    auto pool = co_await open_database_async(config->database.path);
    if (!pool) {
        print_err(fmt::format("Error: Failed to initialize database: {}\n", pool.error().message()));
        print_err(kDatabaseFailureHelp);
        exit_pause();
        end_process(1);
    }

    auto admin = co_await create_admin_account(*pool, config->admin.password);
    if (!admin) {
        print_err(fmt::format("Failed to create admin account: {}\n", admin.error().message()));
        print_err(kAdminFailureHelp);
        exit_pause();
        end_process(1);
    }

    LOG_INFO("Database initialized successfully with new schema");
    // Checked after the admin row is ensured, so the warning also appears for an admin that
    // already existed.
    const bool default_password = co_await admin_has_default_password(*pool);
    print_out(fmt::format("Database initialized successfully!\n"
                          "Admin account created: username='{}'\n"
                          "\n"
                          "Press any key to exit...\n",
                          kAdminUsername));
    // The warnings come after the "Press any key" text but before the single pause.
    if (default_password) print_out(fmt::format("Warning: {}\n", kDefaultPasswordAdvice));
    if (console_has_default_password(config->admin))
        print_out(fmt::format("Warning: {}\n", kDefaultConsolePasswordAdvice));
    exit_pause();
    co_return Status{};
}

// The listings load the configuration but never write one.
asio::awaitable<Result<DbPool>> open_configured_database() {
    // Unlike initialize, nothing is created: without a configuration file this fails and the error
    // goes back to main.
    auto config = load_config(console_config_path());
    if (!config) co_return std::unexpected(config.error());
    co_return co_await open_database_async(config->database.path);
}

asio::awaitable<Status> check_employees() {
    auto pool = co_await open_configured_database();
    if (!pool) co_return std::unexpected(pool.error());
    // Rows come back in id order; TRY ends the lambda with the first step or decode error,
    // dropping rows already read.
    auto rows = co_await db_call(*pool, [](Db& db) -> Result<std::vector<Employee>> {
        auto st = TRY(db.prepare("SELECT id, username, password_hash, display_name, is_active, "
                                 "accepts_mail_distribution, created_at FROM employees ORDER BY id"));
        std::vector<Employee> out;
        while (TRY(st.step())) out.push_back(TRY(decode_employee_row(st)));
        return out;
    });
    if (!rows) co_return std::unexpected(rows.error());
    std::string text = fmt::format("Found {} employees:\n", rows->size());
    // password_hash is selected for decode_employee_row but never printed.
    for (const auto& e : *rows)
        text += fmt::format("  ID: {}, Username: {}, Display Name: {}, Active: {}, Created: {}\n", e.id, e.username,
                            or_none(e.display_name), e.is_active, or_none(e.created_at));
    print_out(text);
    co_return Status{};
}

asio::awaitable<Status> check_rules() {
    auto pool = co_await open_configured_database();
    if (!pool) co_return std::unexpected(pool.error());
    auto rows = co_await db_call(*pool, [](Db& db) { return list_rules(db); });
    if (!rows) co_return std::unexpected(rows.error());
    std::string text = fmt::format("Found {} rules:\n", rows->size());
    for (const auto& r : *rows)
        text += fmt::format("  ID: {}, Type: {}, Pattern: {}, Employee: {}, Priority: {}, Active: {}\n", r.id,
                            r.rule_type, or_none(r.pattern), rule_employee_label(r), r.priority, r.is_active);
    print_out(text);
    co_return Status{};
}

// Logging is set up before dispatch; if that fails, no action runs and the error goes back to
// main.
asio::awaitable<Status> run_initializer(std::optional<std::string> first_argument) {
    log::set_program("brevin");
    if (auto logging = log::init_console_logging(); !logging) co_return logging;

    // Only the first argument counts, compared exactly.
    if (first_argument == "--check-employees") co_return co_await check_employees();
    if (first_argument == "--check-rules") co_return co_await check_rules();
    // Any other argument, or none, falls through to initialize; unknown flags do not print the
    // usage.
    if (first_argument == "--help" || first_argument == "-h") {
        print_out(kUsage);
        co_return Status{};
    }
    co_return co_await initialize();
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    // The data folder, the configuration (with its passwords) and the
    // database are the owner's alone, whatever umask the caller had.
    ::umask(077);
    std::optional<std::string> first_argument;
    if (argc > 1) first_argument = argv[1];

    std::optional<AppRuntime> runtime;
    try {
        // With no argument the runtime starts one worker per processor; any exception from the
        // constructor is caught.
        runtime.emplace();
    } catch (...) {
        fatal("Failed building the Runtime");
    }

    // use_future hands back the coroutine's Status, or its exception, through a future; get()
    // blocks the main thread until then and rethrows such an exception.
    auto done = boost::asio::co_spawn(runtime->context(), run_initializer(std::move(first_argument)),
                                      boost::asio::use_future);
    Status result = done.get();
    // The runtime is stopped and its workers joined before the result is reported.
    runtime.reset();
    if (!result) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return 1;
    }
    return 0;
}
