// The configuration file: the record tree's defaults, the field table that
// maps each record onto its JSON object (read through core/json_reader),
// the pretty-printing writer, load, save and the paths.
#include "core/config.hpp"

#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <span>
#include <type_traits>

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/json_reader.hpp"

namespace corvane {

// Shared with system_absent, so a file that omits the optional timezone or date_format keys loads
// with the same values that a freshly written default file holds.
std::string default_timezone() { return "UTC"; }
std::string default_date_format() { return "YYYY-MM-DD HH:mm:ss"; }

// The designated initialisers name every member. Start-up writes this record when no configuration
// file exists. The SMTP and POP3 sections point at the same certificate and key paths.
Config default_config() {
    return Config{
        .app = {.name = "Corvane", .version = "1.1.0"},
        .database = {.path = "data/delvora.db"},
        .imap = {.host = "imap.corvane-mail.example.com",
                 .port = 993,
                 .username = "office@corvane-mail.example.com",
                 .password = "hazelnut",
                 .use_tls = true,
                 .poll_interval = 300},
        .smtp = {.host = "smtp.corvane-mail.example.com",
                 .port = 587,
                 .username = "office@corvane-mail.example.com",
                 .password = "hazelnut",
                 .from_address = "no-reply@corvane-mail.example.com",
                 .display_name = "Corvane",
                 .relay_port = 25,
                 .enable_ssl = false,
                 .ssl_port = 465,
                 .ssl_cert_path = std::string(kDefaultCertPath),
                 .ssl_key_path = std::string(kDefaultKeyPath)},
        .pop3 = {.port = 110,
                 .tls_port = 995,
                 .max_connections = 100,
                 .enable_tls = true,
                 .ssl_cert_path = std::string(kDefaultCertPath),
                 .ssl_key_path = std::string(kDefaultKeyPath)},
        .admin = {.port = 8080,
                  .bind_address = "127.0.0.1",
                  .username = "admin",
                  .password = std::string(kDefaultAdminPassword)},
        .system = {.default_employee_id = 1,
                   .attachment_dir = "data/attachments",
                   .mail_dir = "data/mails",
                   .log_level = "info",
                   .hide_external_addresses = false,
                   .enable_ssl = false,
                   .timezone = default_timezone(),
                   .date_format = default_date_format()},
    };
}

namespace {

using namespace json_reader;

// ---------------------------------------------------------------------------
// Mapping values onto the records

bool read_value(Reader& r, std::string& out) {
    // Only strings are accepted. The opening quote is consumed here and r.string reads the rest
    // into the cleared output. An end of input reports kEofValue at the next position.
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c != '"') return r.invalid_type("a string");
    r.take();
    out.clear();
    return r.string(&out);
}

// Only the first letter is inspected here, and ident must then match the remaining letters. Any
// other first character is a type error naming a boolean.
bool read_value(Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c == 't' || c == 'f') {
        r.take();
        if (!r.ident(c == 't' ? "rue" : "alse")) return false;
        out = c == 't';
        return true;
    }
    return r.invalid_type("a boolean");
}

// The type name used in error messages. Any integer type other than the three unsigned widths is
// reported as i64.
template <class T>
constexpr std::string_view kIntegerName = std::is_same_v<T, std::uint16_t>   ? "u16"
                                          : std::is_same_v<T, std::uint32_t> ? "u32"
                                          : std::is_same_v<T, std::uint64_t> ? "u64"
                                                                             : "i64";

template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
bool read_value(Reader& r, T& out) {
    // A field of any other integral type, such as int, stops compilation instead of being reported
    // under the wrong name i64.
    static_assert(kIntegerName<T> != "i64" || std::is_same_v<T, std::int64_t>);
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    // A value that opens with neither '-' nor a digit is a type error, raised before any number is
    // read.
    if (c != '-' && !is_digit(c)) return r.invalid_type(kIntegerName<T>);
    Number n;
    if (!r.number(n)) return false;
    using Limits = std::numeric_limits<T>;
    bool in_range = false;
    // A number the reader classed as Float is rejected as a wrong type. Unsigned values are
    // checked against the maximum and signed ones against the minimum. For example, 70000 into a
    // u16 fails as above 65535, and -1 into a u16 fails because its minimum is 0. On failure, out
    // is left untouched.
    switch (n.kind) {
        case Number::Float:
            return r.fail_here(fmt::format("invalid type: {}, expected {}", number_for_message(n), kIntegerName<T>));
        case Number::Unsigned:
            in_range = n.u <= static_cast<std::uint64_t>(Limits::max());
            if (in_range) out = static_cast<T>(n.u);
            break;
        case Number::Signed:
            in_range = n.i >= static_cast<std::int64_t>(Limits::min());
            if (in_range) out = static_cast<T>(n.i);
            break;
    }
    if (!in_range)
        return r.fail_here(fmt::format("invalid value: {}, expected {}", number_for_message(n), kIntegerName<T>));
    return true;
}

void write_value(std::string& out, std::string_view text);
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void write_value(std::string& out, T v) {
    out += fmt::format("{}", v);
}

// Describes one key of a record: its JSON name, whether the object form must contain it, and the
// functions that read it into the record and write it from the record.
template <class R>
struct FieldSpec {
    std::string_view name;
    bool required;
    bool (*read)(Reader&, R&);
    void (*write)(std::string&, const R&, int indent);
};

template <class R>
struct RecordSpec {
    std::string_view name;
    std::span<const FieldSpec<R>> fields;
    // The record with the values that keys absent from the file take.
    R (*absent)();
};

// Declared ahead because read_value for records and read_record call each other when a section
// nests another record.
template <class R>
bool read_record(Reader& r, const RecordSpec<R>& spec, R& out);
template <class R>
void write_record(std::string& out, const RecordSpec<R>& spec, const R& record, int indent);

// There is one spec per record type. This overload set lets the Record concept and the record
// overloads of read_value and write_value find a record's table from its type alone.
const RecordSpec<AppConfig>& spec_of(const AppConfig&);
const RecordSpec<DatabaseConfig>& spec_of(const DatabaseConfig&);
const RecordSpec<ImapConfig>& spec_of(const ImapConfig&);
const RecordSpec<SmtpConfig>& spec_of(const SmtpConfig&);
const RecordSpec<Pop3Config>& spec_of(const Pop3Config&);
const RecordSpec<AdminConfig>& spec_of(const AdminConfig&);
const RecordSpec<SystemConfig>& spec_of(const SystemConfig&);
const RecordSpec<Config>& spec_of(const Config&);

template <class R>
concept Record = requires(const R& record) { spec_of(record); };

template <Record R>
bool read_value(Reader& r, R& out) {
    return read_record(r, spec_of(out), out);
}
template <Record R>
void write_value(std::string& out, const R& record, int indent) {
    write_record(out, spec_of(record), record, indent);
}

// Records take an indent for their nested lines, while strings, booleans and integers are written
// inline. The two-argument overload is therefore chosen whenever no three-argument one exists for
// the value's type.
template <class V>
void write_any(std::string& out, const V& v, int indent) {
    if constexpr (requires { write_value(out, v, indent); }) {
        write_value(out, v, indent);
    } else {
        write_value(out, v);
    }
}

// The member pointer is a template argument. Each key therefore gets its own captureless lambdas,
// which convert to the plain function pointers FieldSpec holds and keep the tables constexpr.
template <auto Member, class R>
constexpr FieldSpec<R> key(std::string_view name, bool required = true) {
    return {name, required, [](Reader& r, R& rec) { return read_value(r, rec.*Member); },
            [](std::string& out, const R& rec, int indent) { write_any(out, rec.*Member, indent); }};
}

// Members in declaration order: the order of the file and of missing-key reports.
constexpr FieldSpec<AppConfig> kAppFields[] = {
    key<&AppConfig::name, AppConfig>("name"),
    key<&AppConfig::version, AppConfig>("version"),
};
constexpr FieldSpec<DatabaseConfig> kDatabaseFields[] = {
    key<&DatabaseConfig::path, DatabaseConfig>("path"),
};
constexpr FieldSpec<ImapConfig> kImapFields[] = {
    key<&ImapConfig::host, ImapConfig>("host"),
    key<&ImapConfig::port, ImapConfig>("port"),
    key<&ImapConfig::username, ImapConfig>("username"),
    key<&ImapConfig::password, ImapConfig>("password"),
    key<&ImapConfig::use_tls, ImapConfig>("use_tls"),
    key<&ImapConfig::poll_interval, ImapConfig>("poll_interval"),
};
// Keys built with false may be absent from an object and may be left off the end of an array. Such
// keys keep the values of the freshly reset record.
constexpr FieldSpec<SmtpConfig> kSmtpFields[] = {
    key<&SmtpConfig::host, SmtpConfig>("host"),
    key<&SmtpConfig::port, SmtpConfig>("port"),
    key<&SmtpConfig::username, SmtpConfig>("username"),
    key<&SmtpConfig::password, SmtpConfig>("password"),
    key<&SmtpConfig::from_address, SmtpConfig>("from_address"),
    key<&SmtpConfig::display_name, SmtpConfig>("display_name"),
    key<&SmtpConfig::relay_port, SmtpConfig>("relay_port"),
    key<&SmtpConfig::enable_ssl, SmtpConfig>("enable_ssl", false),
    key<&SmtpConfig::ssl_port, SmtpConfig>("ssl_port", false),
    key<&SmtpConfig::ssl_cert_path, SmtpConfig>("ssl_cert_path", false),
    key<&SmtpConfig::ssl_key_path, SmtpConfig>("ssl_key_path", false),
};
constexpr FieldSpec<Pop3Config> kPop3Fields[] = {
    key<&Pop3Config::port, Pop3Config>("port"),
    key<&Pop3Config::tls_port, Pop3Config>("tls_port"),
    key<&Pop3Config::max_connections, Pop3Config>("max_connections"),
    key<&Pop3Config::enable_tls, Pop3Config>("enable_tls"),
    key<&Pop3Config::ssl_cert_path, Pop3Config>("ssl_cert_path", false),
    key<&Pop3Config::ssl_key_path, Pop3Config>("ssl_key_path", false),
};
constexpr FieldSpec<AdminConfig> kAdminFields[] = {
    key<&AdminConfig::port, AdminConfig>("port"),
    key<&AdminConfig::bind_address, AdminConfig>("bind_address"),
    key<&AdminConfig::username, AdminConfig>("username"),
    key<&AdminConfig::password, AdminConfig>("password"),
};
constexpr FieldSpec<SystemConfig> kSystemFields[] = {
    key<&SystemConfig::default_employee_id, SystemConfig>("default_employee_id"),
    key<&SystemConfig::attachment_dir, SystemConfig>("attachment_dir"),
    key<&SystemConfig::mail_dir, SystemConfig>("mail_dir"),
    key<&SystemConfig::log_level, SystemConfig>("log_level"),
    key<&SystemConfig::hide_external_addresses, SystemConfig>("hide_external_addresses", false),
    key<&SystemConfig::enable_ssl, SystemConfig>("enable_ssl", false),
    key<&SystemConfig::timezone, SystemConfig>("timezone", false),
    key<&SystemConfig::date_format, SystemConfig>("date_format", false),
};
// The top-level sections, each read and written as a nested record through the Record overloads.
constexpr FieldSpec<Config> kConfigFields[] = {
    key<&Config::app, Config>("app"),       key<&Config::database, Config>("database"),
    key<&Config::imap, Config>("imap"),     key<&Config::smtp, Config>("smtp"),
    key<&Config::pop3, Config>("pop3"),     key<&Config::admin, Config>("admin"),
    key<&Config::system, Config>("system"),
};

// The absent record for most types: a value-initialised R, so members keep whatever defaults their
// declarations give.
template <class R>
R plain() {
    return R{};
}
// Only SystemConfig differs here. Its optional timezone and date format fall back to the same
// values that default_config uses.
SystemConfig system_absent() {
    SystemConfig s;
    s.timezone = default_timezone();
    s.date_format = default_date_format();
    return s;
}

// clang-format off
const RecordSpec<AppConfig>& spec_of(const AppConfig&) { static constexpr RecordSpec<AppConfig> s{"AppConfig", kAppFields, plain}; return s; }
const RecordSpec<DatabaseConfig>& spec_of(const DatabaseConfig&) { static constexpr RecordSpec<DatabaseConfig> s{"DatabaseConfig", kDatabaseFields, plain}; return s; }
const RecordSpec<ImapConfig>& spec_of(const ImapConfig&) { static constexpr RecordSpec<ImapConfig> s{"ImapConfig", kImapFields, plain}; return s; }
const RecordSpec<SmtpConfig>& spec_of(const SmtpConfig&) { static constexpr RecordSpec<SmtpConfig> s{"SmtpConfig", kSmtpFields, plain}; return s; }
const RecordSpec<Pop3Config>& spec_of(const Pop3Config&) { static constexpr RecordSpec<Pop3Config> s{"Pop3Config", kPop3Fields, plain}; return s; }
const RecordSpec<AdminConfig>& spec_of(const AdminConfig&) { static constexpr RecordSpec<AdminConfig> s{"AdminConfig", kAdminFields, plain}; return s; }
const RecordSpec<SystemConfig>& spec_of(const SystemConfig&) { static constexpr RecordSpec<SystemConfig> s{"SystemConfig", kSystemFields, system_absent}; return s; }
const RecordSpec<Config>& spec_of(const Config&) { static constexpr RecordSpec<Config> s{"Config", kConfigFields, plain}; return s; }
// clang-format on

constexpr std::size_t kMaxFields = 16;
// The object reader marks the keys it has seen in a bitset of kMaxFields bits, indexed by field
// position, so every table must fit in it. The SMTP table, with 11 keys, is the longest.
static_assert(std::size(kSmtpFields) <= kMaxFields && std::size(kSystemFields) <= kMaxFields);

// A record is an object of its keys, or an array of its values in
// declaration order.
template <class R>
bool read_record(Reader& r, const RecordSpec<R>& spec, R& out) {
    const auto& fields = spec.fields;
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    // Anything but an object or an array is a type error naming the record, for example "struct
    // ImapConfig".
    if (c != '{' && c != '[') return r.invalid_type(fmt::format("struct {}", spec.name));
    const char close = c == '{' ? '}' : ']';
    if (!r.enter()) return false;
    // The record is reset before any key is read. Keys the file leaves out then take the absent
    // values rather than whatever out held before.
    out = spec.absent();

    // Errors of the record as a whole are reported after its closing bracket
    // when that is next.
    auto fail_record = [&](std::string message) {
        // When the closing bracket is next, it is consumed first so the error is reported just
        // past the record. Otherwise the error is reported where the reader stands.
        if (r.peek_ws() == close) r.take();
        return r.fail_here(message);
    };

    bool first = true;
    // In the array form, values are taken by position in table order. Once the array ends, each
    // remaining optional field is skipped, but a remaining required one fails. For example, a
    // five-element SmtpConfig array stops at display_name with "invalid length 5, expected struct
    // SmtpConfig with 11 elements".
    if (close == ']') {
        std::size_t count = 0;
        bool ended = false;
        for (const auto& field : fields) {
            int item = ended ? 0 : r.next_item(first, ']');
            if (item < 0) return false;
            if (item == 0) {
                ended = true;
                if (!field.required) continue;
                return fail_record(fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                               spec.name, fields.size(), fields.size() == 1 ? "" : "s"));
            }
            if (!field.read(r, out)) return false;
            ++count;
        }
        // end_of_array runs after the last table field, whether or not the array ended early, and
        // its failure fails the record.
        if (!r.end_of_array()) return false;
        r.leave();
        return true;
    }

    std::bitset<kMaxFields> present;
    std::string name;
    for (;;) {
        int item = r.next_item(first, '}');
        if (item < 0) return false;
        if (item == 0) break;
        name.clear();
        if (!r.key(&name)) return false;
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != name) ++index;
        // A repeated known key fails before its colon is read. Repeats of unknown keys are not
        // tracked, because their index equals fields.size().
        if (index < fields.size() && present[index]) return fail_record(fmt::format("duplicate field `{}`", name));
        if (!r.colon()) return false;
        // An unknown key has its value skipped, so extra keys in the file are accepted and
        // dropped.
        if (index == fields.size()) {
            if (!r.skip_value()) return false;
            continue;
        }
        present[index] = true;
        if (!fields[index].read(r, out)) return false;
    }
    // Required keys are checked only once the object has ended, in table order. The report
    // therefore names the first missing key in declaration order.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !present[k]) return fail_record(fmt::format("missing field `{}`", fields[k].name));
    }
    // next_item returned 0 without consuming the closing brace, so it is taken here.
    r.take();  // '}'
    r.leave();
    return true;
}

// ---------------------------------------------------------------------------
// The writer

// A JSON string. Text that is not valid UTF-8 (which the file could not hold)
// has each faulty sequence replaced by U+FFFD, so what is saved always loads.
void write_value(std::string& out, std::string_view text) {
    // The text is made valid first, so the escaping below sees well-formed UTF-8. Bytes from 0x80
    // up are copied unchanged.
    const std::string valid = utf8_make_valid(text);
    out += '"';
    for (char ch : valid) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

template <class R>
void write_record(std::string& out, const RecordSpec<R>& spec, const R& record, int indent) {
    // Each key goes on its own line at indent + 2 spaces, with a comma ending every line but the
    // last. The closing brace returns to indent, and no newline follows it.
    out += '{';
    bool first = true;
    for (const auto& field : spec.fields) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        write_value(out, field.name);
        out += ": ";
        // Passing indent + 2 lets a nested record place its own keys two spaces deeper than the
        // key that holds it.
        field.write(out, record, indent + 2);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '}';
}

}  // namespace

// Invalid UTF-8 is rejected before the reader starts. The top level is read as the Config record,
// and the reader's finish must then succeed. A failure at either step returns the reader's
// message.
Result<Config> parse_config(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    Reader reader(text);
    Config config;
    if (!read_record(reader, spec_of(config), config) || !reader.finish()) return fail(reader.error());
    return config;
}

Result<Config> load_config(const std::string& path) {
    std::string text = TRY(read_file(path));
    return parse_config(text);
}

// Room is reserved up front so the many small appends rarely reallocate.
std::string config_to_json(const Config& config) {
    std::string out;
    out.reserve(1536);
    write_record(out, spec_of(config), config, 0);
    return out;
}

// The file holds passwords: it is readable by its owner only. It is written
// beside its final name and renamed into place, so a crash or a full disk
// leaves the previous file intact rather than a truncated one.
namespace {
// The file a path names in the end: a symbolic link (also one to another
// link) is followed to its final target, relative targets taken from the
// link's folder. A missing target is the path to create.
Result<std::string> final_target(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        std::array<char, 4096> buf{};
        // readlink adds no terminator, so n is the length. A result that fills the whole buffer
        // may have been cut short, so it fails as ENAMETOOLONG.
        const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) {
            // EINVAL means current exists but is not a link, and ENOENT means nothing is there.
            // Either way, current is the file to write. Any other error is returned.
            if (errno == EINVAL || errno == ENOENT) return current;  // not a link, or nothing there
            return fail(last_os_error());
        }
        if (static_cast<std::size_t>(n) >= buf.size()) return fail(os_error(ENAMETOOLONG));
        std::string target(buf.data(), static_cast<std::size_t>(n));
        // A relative target is taken from the link's folder. For example, the link conf/app.json
        // pointing at real.json gives conf/real.json. A link path without a slash keeps the target
        // as it is, relative to the working directory.
        if (target.front() != '/') {
            const auto slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
    // A chain longer than kMaxLinks links is reported as a loop.
    return fail(os_error(ELOOP));
}
}  // namespace

// A resolution error returns before any file is written.
Status save_config(const std::string& path, const Config& config) {
    // Written beside the link's target and renamed onto it: the link stays
    // and its target receives the bytes.
    const std::string target = TRY(final_target(path));
    return write_file_atomic(target, config_to_json(config), 0600);
}

// The folder is relative to the working directory, like the data/ paths in the default
// configuration.
Status ensure_data_dir() { return create_dirs("data"); }

namespace {
// A variable that is set is used as it is, also when empty; one whose value
// is not valid UTF-8 counts as unset.
std::string path_from(const char* variable) {
    const char* v = std::getenv(variable);
    if (v == nullptr || !is_valid_utf8(v)) return kDefaultConfigPath;
    return v;
}
}  // namespace

// The console and the service read different variables but share the same fallback path.
std::string console_config_path() { return path_from("CORVANE_CONFIG"); }
std::string service_config_path() { return path_from("DELVORA_CONFIG"); }

}  // namespace corvane
