// The settings page: the day-to-day part of the configuration file, the
// machine's addresses as bind-address choices, and the save that writes
// data/setting.json. A save changes the file only; the running components
// keep what they started with.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "common/hidden_address.hpp"
#include "embedded/web_admin_templates_settings_html.hpp"
#include "core/logging.hpp"
#include "platform/net_interfaces.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/render.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLogModule = "web_admin";

// These paths are relative, so they resolve against the process's working directory.
constexpr const char* kSavePath = "data/setting.json";
// A save only checks that the certificate and key files exist, and only when SSL is being enabled.
constexpr const char* kCertFile = "data/server.crt";
constexpr const char* kKeyFile = "data/server.key";

// The refusal of a save that leaves the password field of an account
// empty while it names another server, port or user.
std::string password_needed(std::string_view account) {
    return fmt::format("{} password needed: the saved password is kept only for the saved server, port and user "
                       "name; type the password to save another",
                       account);
}

// value is what the form submits and what the configuration stores, and text is what the page
// shows. Both view string literals, so they never dangle.
struct Choice {
    std::string_view value;
    std::string_view text;
};

struct ChoiceGroup {
    std::string_view label;  // empty: options outside any group
    std::span<const Choice> options;
};

// UTC sits alone in a group with an empty label, so the page renders it outside any named group.
constexpr Choice kUtc[] = {{"UTC", "UTC"}};
constexpr Choice kAmerica[] = {
    {"America/New_York", "America/New_York (EST/EDT, UTC-5/-4)"},
    {"America/Chicago", "America/Chicago (CST/CDT, UTC-6/-5)"},
    {"America/Denver", "America/Denver (MST/MDT, UTC-7/-6)"},
    {"America/Los_Angeles", "America/Los_Angeles (PST/PDT, UTC-8/-7)"},
    {"America/Toronto", "America/Toronto (EST/EDT, UTC-5/-4)"},
    {"America/Vancouver", "America/Vancouver (PST/PDT, UTC-8/-7)"},
    {"America/Mexico_City", "America/Mexico_City (CST/CDT, UTC-6/-5)"},
    {"America/Sao_Paulo", "America/Sao_Paulo (BRT, UTC-3)"},
    {"America/Buenos_Aires", "America/Buenos_Aires (ART, UTC-3)"},
};
constexpr Choice kEurope[] = {
    {"Europe/London", "Europe/London (GMT/BST, UTC+0/+1)"},
    {"Europe/Paris", "Europe/Paris (CET/CEST, UTC+1/+2)"},
    {"Europe/Berlin", "Europe/Berlin (CET/CEST, UTC+1/+2)"},
    {"Europe/Rome", "Europe/Rome (CET/CEST, UTC+1/+2)"},
    {"Europe/Madrid", "Europe/Madrid (CET/CEST, UTC+1/+2)"},
    {"Europe/Amsterdam", "Europe/Amsterdam (CET/CEST, UTC+1/+2)"},
    {"Europe/Moscow", "Europe/Moscow (MSK, UTC+3)"},
    {"Europe/Istanbul", "Europe/Istanbul (TRT, UTC+3)"},
};
constexpr Choice kAsia[] = {
    {"Asia/Shanghai", "Asia/Shanghai (CST, UTC+8)"},
    {"Asia/Tokyo", "Asia/Tokyo (JST, UTC+9)"},
    {"Asia/Hong_Kong", "Asia/Hong_Kong (HKT, UTC+8)"},
    {"Asia/Seoul", "Asia/Seoul (KST, UTC+9)"},
    {"Asia/Singapore", "Asia/Singapore (SGT, UTC+8)"},
    {"Asia/Bangkok", "Asia/Bangkok (ICT, UTC+7)"},
    {"Asia/Dubai", "Asia/Dubai (GST, UTC+4)"},
    {"Asia/Kolkata", "Asia/Kolkata (IST, UTC+5:30)"},
    {"Asia/Karachi", "Asia/Karachi (PKT, UTC+5)"},
    {"Asia/Jakarta", "Asia/Jakarta (WIB, UTC+7)"},
    {"Asia/Manila", "Asia/Manila (PST, UTC+8)"},
};
constexpr Choice kAustralia[] = {
    {"Australia/Sydney", "Australia/Sydney (AEST/AEDT, UTC+10/+11)"},
    {"Australia/Melbourne", "Australia/Melbourne (AEST/AEDT, UTC+10/+11)"},
    {"Australia/Perth", "Australia/Perth (AWST, UTC+8)"},
    {"Australia/Brisbane", "Australia/Brisbane (AEST, UTC+10)"},
    {"Pacific/Auckland", "Pacific/Auckland (NZST/NZDT, UTC+12/+13)"},
};
constexpr Choice kAfrica[] = {
    {"Africa/Cairo", "Africa/Cairo (EET, UTC+2)"},
    {"Africa/Johannesburg", "Africa/Johannesburg (SAST, UTC+2)"},
    {"Africa/Lagos", "Africa/Lagos (WAT, UTC+1)"},
    {"Africa/Nairobi", "Africa/Nairobi (EAT, UTC+3)"},
};
// The order of this array is the order the groups appear on the page.
constexpr ChoiceGroup kTimezones[] = {
    {"", kUtc}, {"America", kAmerica}, {"Europe", kEurope}, {"Asia", kAsia}, {"Australia", kAustralia},
    {"Africa", kAfrica},
};

// A stored date format that is not listed here leaves no option selected, because options matches
// the value exactly.
constexpr Choice kDateFormats[] = {
    {"YYYY-MM-DD HH:mm:ss", "YYYY-MM-DD HH:mm:ss (2024-01-15 14:30:00)"},
    {"MM/DD/YYYY HH:mm:ss", "MM/DD/YYYY HH:mm:ss (01/15/2024 14:30:00)"},
    {"DD/MM/YYYY HH:mm:ss", "DD/MM/YYYY HH:mm:ss (15/01/2024 14:30:00)"},
    {"YYYY-MM-DD HH:mm", "YYYY-MM-DD HH:mm (2024-01-15 14:30)"},
    {"MM/DD/YYYY HH:mm", "MM/DD/YYYY HH:mm (01/15/2024 14:30)"},
    {"DD/MM/YYYY HH:mm", "DD/MM/YYYY HH:mm (15/01/2024 14:30)"},
    {"YYYY-MM-DD", "YYYY-MM-DD (2024-01-15)"},
    {"MM/DD/YYYY", "MM/DD/YYYY (01/15/2024)"},
    {"DD/MM/YYYY", "DD/MM/YYYY (15/01/2024)"},
    {"M/D/YYYY", "M/D/YYYY (1/15/2024) - US"},
    {"MM/DD/YY", "MM/DD/YY (01/15/24) - US"},
    {"MMM DD, YYYY", "MMM DD, YYYY (Jan 15, 2024) - Canada"},
    {"YYYY/MM/DD", "YYYY/MM/DD (2024/01/15) - Canada"},
    {"DD-MM-YYYY", "DD-MM-YYYY (15-01-2024) - Canada"},
};

// The values are the strings that smtp_security_for and imap_security_for return, so a stored
// account selects exactly one option.
constexpr Choice kSmtpSecurity[] = {{"none", "None (Port 25)"}, {"tls", "TLS (Port 587)"}, {"ssl", "SSL (Port 465)"}};
constexpr Choice kImapSecurity[] = {{"none", "None (Port 143)"}, {"tls", "TLS (Port 143)"}, {"ssl", "SSL (Port 993)"}};

// These are minutes, while the configuration keeps poll_interval in seconds.
constexpr std::uint64_t kPollMinutes[] = {1, 2, 3, 5, 10, 15, 30, 60};

// Builds one entry per choice with value, text and selected. At most the one choice equal to
// selected is marked, and none is marked when nothing matches.
List options(std::span<const Choice> choices, std::string_view selected) {
    List out;
    for (const Choice& c : choices) {
        Data d;
        d.set("value", std::string(c.value));
        d.set("text", std::string(c.text));
        d.set("selected", Data(c.value == selected));
        out.push_back(d);
    }
    return out;
}

// grouped is false only for the group with an empty label, which tells the template not to wrap
// its options in a group.
List timezone_groups(std::string_view selected) {
    List out;
    for (const ChoiceGroup& g : kTimezones) {
        Data d;
        d.set("grouped", Data(!g.label.empty()));
        d.set("label", std::string(g.label));
        d.set("options", options(g.options, selected));
        out.push_back(d);
    }
    return out;
}

// The stored seconds arrive divided by 60 with truncation. For example, 900 seconds selects 15, 90
// seconds selects 1 ("1 minute"), and 240 seconds selects nothing, because 4 is not listed.
List poll_options(std::uint64_t selected) {
    List out;
    for (std::uint64_t m : kPollMinutes) {
        Data d;
        d.set("value", std::to_string(m));
        d.set("text", fmt::format("{} minute{}", m, m == 1 ? "" : "s"));
        d.set("selected", Data(m == selected));
        out.push_back(d);
    }
    return out;
}

// Unicode white space (the characters with the White_Space property) at
// the front or back of a UTF-8 text: returns its length in bytes, 0 if none.
std::size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    // Plain space, and the ASCII range from tab through carriage return.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The longer encodings are matched only when enough bytes remain, so a cut-off sequence at the
    // end counts as no space.
    if (s.size() >= 2 && c == 0xC2) {
        auto d = static_cast<unsigned char>(s[1]);
        if (d == 0x85 || d == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
        if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
        if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries tails of 1, 2 and 3 bytes and returns the first one that space_prefix consumes whole. For
// "a\xC2\xA0", the 1-byte tail gives 0 and the 2-byte tail gives 2, so 2 is returned. UTF-8
// continuation bytes are never ASCII, so a 1-byte match cannot split a character.
std::size_t space_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (space_prefix(tail) == n) return n;
    }
    return 0;
}

// Removes runs of mixed space characters from both ends. Text made only of space becomes empty.
std::string_view trim_unicode_space(std::string_view s) {
    while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
    return s;
}

// Whether the file system can tell anything about `path`: a file that
// cannot be examined counts as missing. Its content is not read.
bool file_found(const char* path) {
    // stat also succeeds for a directory, so a directory at the path passes this check.
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// On failure the page still renders, offering only the two loopback addresses.
std::vector<std::string> page_bind_addresses() {
    auto listed = collect_bind_addresses();
    if (listed) return std::move(*listed);
    LOG_WARN(fmt::format("Failed to get network interfaces: {}", listed.error()));
    return {"127.0.0.1", "::1"};
}

}  // namespace

// Reads the configuration file fresh on every call. If the file cannot be loaded, it falls back to
// the configuration the running application holds in memory.
Config load_current_settings(const AppState& state) {
    auto loaded = load_config(service_config_path());
    if (loaded) return std::move(*loaded);
    LOG_ERROR(fmt::format("Failed to load config from file: {}", loaded.error()));
    return state.config;
}

std::vector<std::string> bind_address_list(const std::vector<std::string>& reported) {
    std::vector<std::string> out{"127.0.0.1", "::1"};
    for (const std::string& a : reported)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    // Byte order: digits before ':' before letters, so IPv4 comes first.
    std::stable_sort(out.begin(), out.end());
    return out;
}

Result<std::vector<std::string>> collect_bind_addresses() {
    auto reported = platform::interface_addresses();
    if (!reported) return fail(reported.error());
    return bind_address_list(*reported);
}

bool parse_form_flag(const std::optional<std::string>& value) {
    // An unchecked checkbox sends no field, so an absent value means false.
    if (!value) return false;
    std::string v(trim_unicode_space(*value));
    // Only ASCII letters are lowercased. For example, " On" and "TRUE" give true, while "off", "0"
    // and empty give false.
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string smtp_security_for(const SmtpConfig& smtp) {
    // The choice is derived from the port alone, so any port other than 587 or 465 shows "none".
    if (smtp.port == 587) return "tls";
    if (smtp.port == 465) return "ssl";
    return "none";
}

std::string imap_security_for(const ImapConfig& imap) {
    // Port 993 shows "ssl" whatever use_tls holds. Any other port shows "tls" or "none" from
    // use_tls.
    if (imap.port == 993) return "ssl";
    return imap.use_tls ? "tls" : "none";
}

std::expected<Config, std::string> settings_from_form(const SettingsForm& f, const Config& current) {
    // The poller cannot run with no interval, nor with one that its
    // seconds counter cannot hold.
    if (f.imap_poll_interval == 0) return std::unexpected(std::string("Poll interval must be at least 1 minute"));
    // Capping the value at max/60 keeps the multiplication by 60 below from wrapping.
    if (f.imap_poll_interval > std::numeric_limits<std::uint64_t>::max() / 60)
        return std::unexpected(fmt::format("Poll interval of {} minutes is too large", f.imap_poll_interval));

    // An empty password field keeps the stored password, for the stored
    // account only: a save that names another server, port or user with
    // the field left empty would otherwise hand the secret to that server
    // at the next connection (or test).
    if (f.smtp_password.empty() && !is_stored_account(f.smtp_host, f.smtp_port, f.smtp_username, current.smtp))
        return std::unexpected(password_needed("SMTP"));
    if (f.imap_password.empty() && !is_stored_account(f.imap_host, f.imap_port, f.imap_username, current.imap))
        return std::unexpected(password_needed("IMAP"));

    // Keys the form does not carry stay as the file holds them.
    Config c = current;
    c.app.name = f.app_name;
    c.system.hide_external_addresses = parse_form_flag(f.hide_external_addresses);
    c.system.enable_ssl = parse_form_flag(f.enable_ssl);
    // A missing field falls back to UTC, and a missing date format to the first format in
    // kDateFormats.
    c.system.timezone = f.timezone.value_or("UTC");
    c.system.date_format = f.date_format.value_or("YYYY-MM-DD HH:mm:ss");
    // The bind address is stored as typed, without checking it against the listed addresses.
    c.admin.bind_address = f.admin_bind_address;
    c.admin.port = f.admin_port;
    c.smtp.host = f.smtp_host;
    c.smtp.port = f.smtp_port;
    c.smtp.username = f.smtp_username;
    if (!f.smtp_password.empty()) c.smtp.password = f.smtp_password;
    c.smtp.from_address = f.smtp_from_address;
    c.smtp.display_name = f.smtp_display_name;
    c.imap.host = f.imap_host;
    c.imap.port = f.imap_port;
    c.imap.username = f.imap_username;
    if (!f.imap_password.empty()) c.imap.password = f.imap_password;
    // Both "ssl" and "tls" set use_tls, so the page tells them apart only by port. For example,
    // "ssl" saved with port 143 shows as "tls" next time. No SMTP security field is stored.
    c.imap.use_tls = f.imap_security == "ssl" || f.imap_security == "tls";
    // For example, 15 minutes becomes 900 seconds.
    c.imap.poll_interval = f.imap_poll_interval * 60;
    return c;
}

// The page shows the file's current content, not what the running components started with.
Reply show_settings(Request& req) {
    const Config cfg = load_current_settings(req.app());
    std::vector<std::string> addresses = page_bind_addresses();
    // A stored address the machine does not list (0.0.0.0, or one it no
    // longer has) is offered too, so the page selects it and a save keeps it.
    if (std::find(addresses.begin(), addresses.end(), cfg.admin.bind_address) == addresses.end())
        addresses.push_back(cfg.admin.bind_address);

    Data data;
    data.set("app_name", cfg.app.name);
    List bind;
    for (const std::string& a : addresses) bind.push_back(Data("address", a));
    data.set("bind_addresses", bind);
    data.set("admin_bind_address", cfg.admin.bind_address);
    data.set("admin_port", num(cfg.admin.port));
    data.set("hide_external_addresses", Data(cfg.system.hide_external_addresses));
    data.set("hidden_placeholder", std::string(HIDDEN_ADDRESS_PLACEHOLDER));
    data.set("enable_ssl", Data(cfg.system.enable_ssl));
    data.set("timezone_groups", timezone_groups(cfg.system.timezone));
    data.set("date_formats", options(kDateFormats, cfg.system.date_format));

    std::string smtp_security = smtp_security_for(cfg.smtp);
    data.set("smtp_host", cfg.smtp.host);
    data.set("smtp_port", num(cfg.smtp.port));
    data.set("smtp_username", cfg.smtp.username);
    data.set("smtp_from_address", cfg.smtp.from_address);
    data.set("smtp_display_name", cfg.smtp.display_name);
    data.set("smtp_security", options(kSmtpSecurity, smtp_security));
    // The hint follows the port-derived security: "ssl" gives 465, "none" gives 25, and "tls"
    // gives 587.
    data.set("smtp_port_hint", std::string(smtp_security == "ssl"    ? "Default port: 465"
                                           : smtp_security == "none" ? "Default port: 25"
                                                                     : "Default port: 587"));

    std::string imap_security = imap_security_for(cfg.imap);
    data.set("imap_host", cfg.imap.host);
    data.set("imap_port", num(cfg.imap.port));
    data.set("imap_username", cfg.imap.username);
    data.set("imap_security", options(kImapSecurity, imap_security));
    data.set("imap_port_hint", std::string(imap_security == "ssl" ? "Default port: 993" : "Default port: 143"));
    data.set("poll_options", poll_options(cfg.imap.poll_interval / 60));
    // The password inputs are always empty: stored passwords stay here.

    co_return render_page(req.app(),
                          {.title = "Corvane Settings",
                           .version = cfg.app.version,
                           .timezone = cfg.system.timezone,
                           .date_format = cfg.system.date_format},
                          embedded::web_admin_templates_settings_html, data);
}

// The steps run in this order: the SSL file checks, then building the configuration from the form
// and the loaded file, then the write. Any failure answers with text and writes nothing, and
// success redirects to the page, which reloads the file.
Reply save_settings(Request& req, Form<SettingsForm> form) {
    const SettingsForm& f = *form;
    if (parse_form_flag(f.enable_ssl)) {
        // The certificate is checked before the key, and only the first missing file is reported.
        for (auto [path, what] : {std::pair{kCertFile, "certificate"}, std::pair{kKeyFile, "private key"}}) {
            if (file_found(path)) continue;
            std::string message = fmt::format("SSL is enabled but {} file '{}' not found", what, path);
            LOG_ERROR(message);
            co_return text(400, std::move(message));
        }
    }

    // One load serves the stored passwords and every key the form lacks.
    auto built = settings_from_form(f, load_current_settings(req.app()));
    // The 400 answer carries the message from settings_from_form, such as the poll-interval or
    // password refusal.
    if (!built) co_return text(400, std::move(built.error()));

    if (Status saved = save_config(kSavePath, *built); !saved) {
        std::string message = fmt::format("Failed to save settings to file: {}", saved.error());
        LOG_ERROR(message);
        co_return text(500, std::move(message));
    }
    // Redirecting to the GET page means a reload there does not send the form again.
    co_return redirect("/settings");
}

Reply list_local_addresses(Request&) {
    auto listed = collect_bind_addresses();
    if (!listed) {
        LOG_ERROR(fmt::format("Failed to get network interfaces: {}", listed.error()));
        co_return empty(500);
    }
    // The answer is a JSON array of address strings. Unlike the page, a failure here gives an
    // empty 500 answer instead of the loopback fallback.
    co_return json(boost::json::serialize(boost::json::value_from(*listed)));
}

}  // namespace corvane::web
