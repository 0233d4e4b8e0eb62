// Provisional: defaults and paths; the strict loader and the saver follow.
#include "config.hpp"

#include <cstdlib>

#include "common/files.hpp"

namespace corvane {

// Kept in step with default_config, which fills the system section's timezone from this function
// and its date format from default_date_format.
std::string default_timezone() { return "UTC"; }
std::string default_date_format() { return "YYYY-MM-DD HH:mm:ss"; }

// Each section is filled by position in its aggregate's member order, so each value lands in
// whichever member is declared at that place. Start-up saves this record when no configuration
// file exists.
Config default_config() {
    Config c;
    c.app = {"Corvane", "1.1.0"};
    c.database = {"data/delvora.db"};
    c.imap = {"imap.corvane-mail.example.com", 993, "office@corvane-mail.example.com", "hazelnut", true, 300};
    c.smtp = {"smtp.corvane-mail.example.com",
              587,
              "office@corvane-mail.example.com",
              "hazelnut",
              "no-reply@corvane-mail.example.com",
              "Corvane",
              25,
              false,
              465,
              "data/server.crt",
              "data/server.key"};
    c.pop3 = {110, 995, 100, true, "data/server.crt", "data/server.key"};
    c.admin = {8080, "127.0.0.1", "admin", "tulip"};
    c.system = {1, "data/attachments", "data/mails", "info", false, false, default_timezone(), default_date_format()};
    return c;
}

Result<Config> parse_config(std::string_view) { return fail("configuration loader not built yet"); }

// The whole file is read first. A read failure returns through TRY before any parsing is
// attempted.
Result<Config> load_config(const std::string& path) {
    std::string text = TRY(read_file(path));
    return parse_config(text);
}

std::string config_to_json(const Config&) { return "{}"; }

// The serialised text is handed to write_file_atomic with mode 0600, so only the owner may read
// the stored credentials.
Status save_config(const std::string& path, const Config& config) {
    return write_file_atomic(path, config_to_json(config), 0600);
}

Status ensure_data_dir() { return create_dirs("data"); }

namespace {
// An unset variable gives kDefaultConfigPath. A set one, even an empty one, is taken as it stands.
std::string path_from(const char* variable) {
    const char* v = std::getenv(variable);
    return v ? std::string(v) : std::string(kDefaultConfigPath);
}
}  // namespace

// The console and the service read different variables but fall back to the same default path.
std::string console_config_path() { return path_from("CORVANE_CONFIG"); }
std::string service_config_path() { return path_from("DELVORA_CONFIG"); }

}  // namespace corvane
