// The configuration record tree and its JSON file (data/setting.json).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace corvane {

struct AppConfig {
    std::string name;
    std::string version;
    bool operator==(const AppConfig&) const = default;
};

struct DatabaseConfig {
    std::string path;
    bool operator==(const DatabaseConfig&) const = default;
};

struct ImapConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    bool use_tls = false;
    std::uint64_t poll_interval = 0;  // seconds
    bool operator==(const ImapConfig&) const = default;
};

struct SmtpConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::string from_address;
    std::string display_name;
    std::uint16_t relay_port = 0;
    bool enable_ssl = false;
    std::uint16_t ssl_port = 0;
    std::string ssl_cert_path;
    std::string ssl_key_path;
    bool operator==(const SmtpConfig&) const = default;
};

struct Pop3Config {
    std::uint16_t port = 0;
    std::uint16_t tls_port = 0;
    std::uint32_t max_connections = 0;
    bool enable_tls = false;
    std::string ssl_cert_path;
    std::string ssl_key_path;
    bool operator==(const Pop3Config&) const = default;
};

struct AdminConfig {
    std::uint16_t port = 0;
    std::string bind_address;
    std::string username;
    std::string password;
    bool operator==(const AdminConfig&) const = default;
};

struct SystemConfig {
    std::int64_t default_employee_id = 0;
    std::string attachment_dir;
    std::string mail_dir;
    std::string log_level;
    bool hide_external_addresses = false;
    bool enable_ssl = false;
    std::string timezone;
    std::string date_format;
    bool operator==(const SystemConfig&) const = default;
};

struct Config {
    AppConfig app;
    DatabaseConfig database;
    ImapConfig imap;
    SmtpConfig smtp;
    Pop3Config pop3;
    AdminConfig admin;
    SystemConfig system;
    bool operator==(const Config&) const = default;
};

// Reads and strictly maps the file; never writes, never falls back to defaults.
Result<Config> load_config(const std::string& path);
// Parses configuration text as load_config does after reading the file.
Result<Config> parse_config(std::string_view text);
// Writes the file pretty-printed (2-space indent, declaration order, no final
// line feed), atomically (temporary file in the same folder, fsync, rename)
// and readable by the owner only. A missing folder is an error.
Status save_config(const std::string& path, const Config& config);
// The exact bytes save_config writes.
std::string config_to_json(const Config& config);
Config default_config();
// Creates ./data with any missing parents.
Status ensure_data_dir();
std::string default_timezone();
std::string default_date_format();

// The configuration path of the console run and Brevin: CORVANE_CONFIG when
// set and valid UTF-8 (also when empty), else "data/setting.json".
std::string console_config_path();
// The configuration path of the service run and the settings page:
// DELVORA_CONFIG when set and valid UTF-8, else "data/setting.json".
std::string service_config_path();

inline constexpr const char* kDefaultConfigPath = "data/setting.json";
// The certificate and private key files of the TLS listeners, as built in;
// the settings page checks these when SSL is switched on.
inline constexpr std::string_view kDefaultCertPath = "data/server.crt";
inline constexpr std::string_view kDefaultKeyPath = "data/server.key";
// The built-in `admin.password`, which Brevin also gives the employee "admin".
inline constexpr std::string_view kDefaultAdminPassword = "tulip";

}  // namespace corvane
