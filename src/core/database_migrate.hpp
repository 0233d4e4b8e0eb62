// The schema migration runner and its bookkeeping table schema_migrations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

class Db;

struct Migration {
    std::int64_t version = 0;
    std::string_view description;
    std::string_view script;  // run as a whole, inside the migration's transaction
    std::string checksum;     // SHA-384 of the script's bytes (48 bytes)
};

// SHA-384 digest of `bytes`, 48 raw bytes.
std::string sha384(std::string_view bytes);

// The program's migrations in version order: version 1 "init", the embedded
// schema script; version 2 keys the console's log-in failures by client
// address as well.
std::span<const Migration> embedded_migrations();

// Brings the database up to `migrations` (sorted by version): creates the
// bookkeeping table when missing, refuses a partially applied, unknown or
// modified migration, and applies each missing one in its own transaction.
// The messages are the ones open_database looks for in its one repair.
Status run_migrations(Db& db, std::span<const Migration> migrations);

}  // namespace corvane
