/*
 * Brings the database up to the given list of migrations. It creates the bookkeeping table, then
 * stops if a row is marked unfinished, if an applied version is missing from the list, or if an
 * applied script's SHA-384 checksum has changed. Otherwise it applies each missing migration in
 * list order. Each script and its bookkeeping row commit in one transaction, and the run time is
 * written afterwards by a statement of its own.
 */
#include "core/database_migrate.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <openssl/evp.h>

#include "core/database.hpp"
#include "embedded/core_login_attempts_by_address_sql.hpp"
#include "embedded/core_schema_sql.hpp"

namespace corvane {
namespace {

// apply always writes success as TRUE, so a FALSE row can only come from elsewhere, and it blocks
// every later run until it is removed by hand.
constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

Error execution_error(const Error& e) { return Error("while executing migrations: " + e.message()); }

struct Applied {
    std::int64_t version = 0;
    std::string checksum;
};

Result<std::vector<Applied>> applied_migrations(Db& db) {
    auto st = TRY(db.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version"));
    std::vector<Applied> rows;
    while (TRY(st.step())) {
        Applied row;
        row.version = TRY(st.get_i64("version"));
        // Read as a blob, so the raw digest bytes compare unchanged with Migration::checksum.
        row.checksum = TRY(st.get_blob("checksum"));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs the script and records the migration in one transaction, then
// stores how long that took.
Status apply(Db& db, const Migration& m) {
    auto started = std::chrono::steady_clock::now();
    auto transaction = TRY(Transaction::begin(db));
    TRY(db.exec_script(m.script));
    auto insert = TRY(db.prepare(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, TRUE, ?, -1)"));
    insert.bind(1, m.version).bind(2, m.description).bind_blob(3, m.checksum);
    TRY(insert.run());
    TRY(transaction.commit());
    // Timed after the commit, so the time includes it; if the following update fails, the
    // migration stays committed with execution_time -1 and the call still reports failure.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    return db.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                      static_cast<std::int64_t>(elapsed.count()), m.version);
}

}  // namespace

// Returns the 48 raw digest bytes, not hex text; a digest that cannot be computed ends the process
// instead of returning an error.
std::string sha384(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr) != 1)
        fatal("SHA-384 is not available");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::span<const Migration> embedded_migrations() {
    // A function-local static, so the scripts are hashed once, on first use; the versions ascend,
    // and run_migrations applies them in this order.
    static const Migration list[] = {
        Migration{1, "init", embedded::core_schema_sql, sha384(embedded::core_schema_sql)},
        Migration{2, "login attempts by address", embedded::core_login_attempts_by_address_sql,
                  sha384(embedded::core_login_attempts_by_address_sql)},
    };
    return list;
}

Status run_migrations(Db& db, std::span<const Migration> migrations) {
    if (auto st = db.exec_script(kCreateBookkeeping); !st) return fail(execution_error(st.error()));

    // query_i64 yields an empty optional when no row matches, so **partial below is the lowest
    // unfinished version.
    auto partial = db.query_i64("SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
    if (!partial) return fail(execution_error(partial.error()));
    if (*partial)
        return failf("migration {} is partially applied; fix and remove row from `schema_migrations` table",
                     **partial);

    auto applied = applied_migrations(db);
    if (!applied) return fail(execution_error(applied.error()));
    auto known = [&](std::int64_t version) {
        return std::any_of(migrations.begin(), migrations.end(),
                           [&](const Migration& m) { return m.version == version; });
    };
    // The rows come in version order, so the first unknown one is the lowest.
    for (const auto& row : *applied)
        if (!known(row.version))
            return failf("migration {} was previously applied but is missing in the resolved migrations",
                         row.version);

    // A checksum mismatch stops the loop, but missing migrations that come earlier in the list
    // have already been committed.
    for (const auto& m : migrations) {
        auto row = std::find_if(applied->begin(), applied->end(),
                                [&](const Applied& a) { return a.version == m.version; });
        if (row != applied->end()) {
            if (row->checksum != m.checksum)
                return failf("migration {} was previously applied but has been modified", m.version);
            continue;
        }
        if (auto st = apply(db, m); !st) return fail(execution_error(st.error()));
    }
    return {};
}

}  // namespace corvane
