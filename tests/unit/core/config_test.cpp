/*
 * Tests how the configuration is parsed from JSON text, written back to text, saved to and loaded
 * from files, and found through environment variables. Most cases start from the default file text
 * and change one spot with `edited`, then use `after` to work out the line and column where the
 * parser should stop. Each parse error must name the fault and end with that position. Save tests
 * check that writing is byte-exact and that `parse_config` reads the text back to an equal
 * `Config`. The file tests work in a fresh temporary folder per test and check permissions,
 * symbolic links and the system error messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "core/config.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The file a fresh installation gets, byte for byte.
constexpr std::string_view kDefaultFile = R"({
  "app": {
    "name": "Corvane",
    "version": "1.1.0"
  },
  "database": {
    "path": "data/delvora.db"
  },
  "imap": {
    "host": "imap.corvane-mail.example.com",
    "port": 993,
    "username": "office@corvane-mail.example.com",
    "password": "hazelnut",
    "use_tls": true,
    "poll_interval": 300
  },
  "smtp": {
    "host": "smtp.corvane-mail.example.com",
    "port": 587,
    "username": "office@corvane-mail.example.com",
    "password": "hazelnut",
    "from_address": "no-reply@corvane-mail.example.com",
    "display_name": "Corvane",
    "relay_port": 25,
    "enable_ssl": false,
    "ssl_port": 465,
    "ssl_cert_path": "data/server.crt",
    "ssl_key_path": "data/server.key"
  },
  "pop3": {
    "port": 110,
    "tls_port": 995,
    "max_connections": 100,
    "enable_tls": true,
    "ssl_cert_path": "data/server.crt",
    "ssl_key_path": "data/server.key"
  },
  "admin": {
    "port": 8080,
    "bind_address": "127.0.0.1",
    "username": "admin",
    "password": "tulip"
  },
  "system": {
    "default_employee_id": 1,
    "attachment_dir": "data/attachments",
    "mail_dir": "data/mails",
    "log_level": "info",
    "hide_external_addresses": false,
    "enable_ssl": false,
    "timezone": "UTC",
    "date_format": "YYYY-MM-DD HH:mm:ss"
  }
})";

// The default file with `from` (which must occur exactly once) replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
    // The search for a second match starts one byte past the first, so a `from` that occurs twice
    // fails the test rather than editing the wrong section. If `from` is not found, the text comes
    // back unchanged, and the case then fails on its message instead of crashing.
    std::string text(kDefaultFile);
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    EXPECT_EQ(text.find(from, pos + 1), std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// " at line L column C" for the place just after the `occurrence`-th
// occurrence of `needle` in `text` (columns count bytes from the line start).
std::string after(const std::string& text, std::string_view needle, int occurrence = 1) {
    std::size_t pos = std::string::npos;
    // On the first pass `pos` is npos, so the search starts at 0. Each later pass starts one byte
    // past the last match, which means overlapping matches also count.
    for (int k = 0; k < occurrence; ++k) pos = text.find(needle, pos == std::string::npos ? 0 : pos + 1);
    EXPECT_NE(pos, std::string::npos) << needle;
    std::size_t end = pos + needle.size();
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + end, '\n'));
    // The search starts at `end - 1` so that a needle ending in a newline counts from its own
    // line. In the example above the newline is at 1, so line_start is 2 and the column is 7 - 2 =
    // 5, which is the needle's last byte in 1-based columns.
    std::size_t line_start = text.rfind('\n', end - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// "(loaded)" marks success, so a case that wrongly loads shows up as a plain string mismatch.
std::string error_of(std::string_view text) {
    auto r = parse_config(text);
    return r ? std::string("(loaded)") : r.error().message();
}

// nested(2) is "[[]]"; depth n adds n levels of arrays.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ConfigLoad, TheDefaultFileLoadsAsTheDefaultConfig) {
    // Together with WritesTheDefaultFileExactly this pins both directions between the default file
    // and default_config().
    auto r = parse_config(kDefaultFile);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, default_config());
}

TEST(ConfigLoad, MappingErrorsNameTheFaultAndWhereReadingStopped) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases;
    // The position is measured in the same edited text that is parsed, so every expected message
    // is the fault text plus " at line L column C".
    auto add = [&](std::string name, std::string text, std::string message, std::string_view stop) {
        std::string where = after(text, stop);
        cases.push_back({std::move(name), std::move(text), message + where});
    };

    {
        std::string t = edited("    \"version\": \"1.1.0\"\n", "    \"version\": \"1.1.0\",\n");
        // The stop runs through the closing brace, so the error is placed on the brace that
        // follows the comma, not on the comma itself.
        add("trailing comma after the last key", t, "trailing comma", "\"1.1.0\",\n  }");
    }
    {
        std::string t = edited("    \"use_tls\": true", "    \"use_tls\": \"true\"");
        add("text for a switch", t, "invalid type: string \"true\", expected a boolean", "\"use_tls\": \"true\"");
    }
    {
        // Taking in the following "timezone" key picks the system section's enable_ssl; the smtp
        // one is followed by ssl_port.
        std::string t = edited("    \"enable_ssl\": false,\n    \"timezone\"", "    \"enable_ssl\": null,\n    \"timezone\"");
        add("null is a type error, not an absent key", t, "invalid type: null, expected a boolean", "\"enable_ssl\": null");
    }
    {
        // "\"port\": 110," occurs only in the pop3 section. A float with a whole value is still a
        // type error, not a number turned into an integer.
        std::string t = edited("\"port\": 110,", "\"port\": 995.0,");
        add("whole floating point for a port", t, "invalid type: floating point `995.0`, expected u16", "995.0");
    }
    {
        std::string t = edited("\"port\": 110,", "\"port\": 70000,");
        add("port above u16", t, "invalid value: integer `70000`, expected u16", "70000");
    }
    {
        std::string t = edited("\"port\": 110,", "\"port\": -1,");
        add("negative port", t, "invalid value: integer `-1`, expected u16", "-1");
    }
    {
        std::string t = edited("\"port\": 110,", "\"port\": \"25\",");
        add("quoted port", t, "invalid type: string \"25\", expected u16", "\"25\"");
    }
    {
        std::string t = edited("\"port\": 110,", "\"port\": 1e2,");
        // The message shows the value as a float, 100.0, but the position falls after the three
        // source bytes "1e2".
        add("exponent makes a floating point", t, "invalid type: floating point `100.0`, expected u16", "1e2");
    }
    {
        std::string t = edited("\"poll_interval\": 300", "\"poll_interval\": 18446744073709551616");
        // One past the largest u64 cannot be held as an integer, so it is read as a float and
        // reported as a type error. Overflow that still fits in 64 bits is an invalid value
        // instead.
        add("integer too large for 64 bits", t, "invalid type: floating point `1.8446744073709552e19`, expected u64",
            "18446744073709551616");
    }
    {
        std::string t = edited("\"max_connections\": 100", "\"max_connections\": 4294967296");
        // One above the u32 maximum still fits in 64 bits, so it stays an integer and fails as an
        // invalid value.
        add("u32 overflow", t, "invalid value: integer `4294967296`, expected u32", "4294967296");
    }
    {
        std::string t = edited("\"default_employee_id\": 1", "\"default_employee_id\": 9223372036854775808");
        // One above the i64 maximum still fits in a u64, so it is reported as an integer, not as a
        // float.
        add("i64 overflow", t, "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808");
    }
    {
        std::string t = edited("\"default_employee_id\": 1", "\"default_employee_id\": true");
        add("switch for a number", t, "invalid type: boolean `true`, expected i64", "\"default_employee_id\": true");
    }
    {
        std::string t = edited("\"name\": \"Corvane\"", "\"name\": 25");
        add("number for a text", t, "invalid type: integer `25`, expected a string", "\"name\": 25");
    }
    {
        // Nothing of a container is read before the type error.
        std::string t = edited("\"name\": \"Corvane\"", "\"name\": {\"x\": 1}");
        // The stop ends at the space after the colon, so the reported place is before the opening
        // brace of the object.
        add("object for a text", t, "invalid type: map, expected a string", "\"name\": ");
    }
    {
        std::string t = edited("\"enable_tls\": true", "\"enable_tls\": [true]");
        add("array for a switch", t, "invalid type: sequence, expected a boolean", "\"enable_tls\": ");
    }
    {
        std::string t = edited("\"port\": 8080", "\"port\": \"a\\\"b\\n\"");
        // The string in the message is written with its escapes, not as the raw characters it
        // decodes to.
        add("quoted text in a message is escaped", t, "invalid type: string \"a\\\"b\\n\", expected u16",
            "\"a\\\"b\\n\"");
    }
    {
        // The old smtp body stays well formed as the value of the unknown key "ignored"; the
        // mistyped "smtp" value fails first.
        std::string t = edited("\"smtp\": {", "\"smtp\": \"x\", \"ignored\": {");
        add("text for a record", t, "invalid type: string \"x\", expected struct SmtpConfig", "\"smtp\": \"x\"");
    }
    {
        std::string t = edited("    \"port\": 993,\n", "    \"port\": 993,\n    \"port\": 993,\n");
        // The second "\"port\"" in the whole file is the repeated imap key. The error is placed
        // right after that key name, before its value is read.
        cases.push_back({"duplicate known key", t, "duplicate field `port`" + after(t, "\"port\"", 2)});
    }
    {
        std::string t = edited("    \"mail_dir\": \"data/mails\",\n    \"log_level\": \"info\",\n", "");
        // Two keys are removed, but only mail_dir is named. The error comes at the closing brace
        // of the system object, once all of it has been read.
        add("first missing key in declaration order", t, "missing field `mail_dir`",
            "\"date_format\": \"YYYY-MM-DD HH:mm:ss\"\n  }");
    }
    {
        std::string t = edited(
            "  \"admin\": {\n    \"port\": 8080,\n    \"bind_address\": \"127.0.0.1\",\n    \"username\": "
            "\"admin\",\n    \"password\": \"tulip\"\n  },\n",
            "");
        // A missing top-level section is found only at the last closing brace of the file.
        add("missing section", t, "missing field `admin`", "  }\n}");
    }
    {
        std::string t = edited("\"app\": {\n    \"name\": \"Corvane\",\n    \"version\": \"1.1.0\"\n  }",
                               "\"app\": [\"Corvane\"]");
        // An array stands in for the record, and too few elements is a length error placed at its
        // closing bracket.
        add("record as a short array", t, "invalid length 1, expected struct AppConfig with 2 elements",
            "[\"Corvane\"]");
    }
    {
        std::string t = edited("\"database\": {\n    \"path\": \"data/delvora.db\"\n  }", "\"database\": []");
        // The message uses "element" in the singular for a record with one field.
        add("empty array for a one-key record", t, "invalid length 0, expected struct DatabaseConfig with 1 element",
            "[]");
    }
    {
        std::string t = edited("\"database\": {\n    \"path\": \"data/delvora.db\"\n  }", "\"database\": [\"a\", \"b\"]");
        // A surplus element is reported as trailing characters at the opening quote of the second
        // element.
        add("record as a long array", t, "trailing characters", "[\"a\", \"");
    }
    {
        std::string t = edited("\"database\": {\n    \"path\": \"data/delvora.db\"\n  }", "\"database\": [\"a\", ]");
        add("trailing comma in a record array", t, "trailing comma", "[\"a\", ]");
    }
    // EXPECT lets every case report in one run instead of stopping at the first mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.expected) << c.name;
    }
}

TEST(ConfigLoad, SyntaxErrors) {
    // 128 levels in all, counting the two enclosing objects.
    const std::string deep = "{\"app\": {\"x\": " + nested(126) + "}}";
    const std::string too_deep = "{\"app\": {\"x\": " + nested(127) + "}}";
    struct Case {
        std::string text;
        std::string expected;
    };
    // Columns give the 1-based byte where reading stopped; empty input gives column 0. A byte
    // order mark and comments are not valid JSON openings. An error while mapping to a record,
    // such as a missing field in "{} x", is reported before any trailing characters are checked.
    // 1e400 is out of range, while -1e-400 becomes -0.0.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"// comment\n{}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"app\"", "EOF while parsing an object at line 1 column 6"},
        {"{\"app\" 1}", "expected `:` at line 1 column 8"},
        {"{\"app\": {\"name\": \"a\" \"version\"", "expected `,` or `}` at line 1 column 22"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"x\": 1,}", "trailing comma at line 1 column 9"},
        {"{\"x\": [1,]}", "trailing comma at line 1 column 10"},
        {"{\"x\": {\"a\": 1,}}", "trailing comma at line 1 column 15"},
        {"{\"x\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
        {"{\"x\": {\"a\" 1}}", "expected `:` at line 1 column 12"},
        {"{\"x\": \"\\q\"}", "invalid escape at line 1 column 9"},
        {"{\"x\": \"\\u12G4\"}", "invalid escape at line 1 column 13"},
        {"{\"app\": {\"name\": \"\\ud800x\"}}", "unexpected end of hex escape at line 1 column 25"},
        {"{\"app\": {\"name\": \"\\udc00\"}}", "lone leading surrogate in hex escape at line 1 column 24"},
        {"{\"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"x\": \"abc", "EOF while parsing a string at line 1 column 10"},
        {"{\"x\": nul}", "expected ident at line 1 column 10"},
        {"{\"x\": tru", "EOF while parsing a value at line 1 column 9"},
        {"{\"x\": 01}", "invalid number at line 1 column 8"},
        {"{\"x\": 1.}", "invalid number at line 1 column 9"},
        {"{\"x\": 1e}", "invalid number at line 1 column 9"},
        {"{\"x\": -}", "invalid number at line 1 column 8"},
        {"{\"x\": +1}", "expected value at line 1 column 7"},
        {"{\"x\": .5}", "expected value at line 1 column 7"},
        {"{\"x\": NaN}", "expected value at line 1 column 7"},
        {"{\"x\": 'a'}", "expected value at line 1 column 7"},
        // Only the form of a skipped value is checked.
        {"{\"app\": {\"x\": 1e400}}", "missing field `name` at line 1 column 20"},
        {"{\"app\": {\"name\": 1e400}}", "number out of range at line 1 column 22"},
        {"{\"app\": {\"name\": -1e-400}}", "invalid type: floating point `-0.0`, expected a string at line 1 column 24"},
        {"{\"app\": {\"name\": -0.0}}", "invalid type: floating point `-0.0`, expected a string at line 1 column 21"},
        {"{\"app\": {\"name\": 0.00025}}", "invalid type: floating point `0.00025`, expected a string at line 1 column 24"},
        {"{\"app\": {\"name\": 1.5e-7}}", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 23"},
        {"{\"app\": {\"name\": -9223372036854775809}}",
         "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 37"},
        {"{\"app\": {\"name\": -9223372036854775808}}",
         "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 37"},
        {"{} x", "missing field `app` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Config with 7 elements at line 1 column 2"},
        {"{\"app\": {}}", "missing field `name` at line 1 column 10"},
        {"{\"app\": null}", "invalid type: null, expected struct AppConfig at line 1 column 12"},
        {"{\"app\": [\"a\", \"b\"] , \"app\": 1}", "duplicate field `app` at line 1 column 26"},
        {"{\"app\": {\"name\": \"a\", \"version\": \"b\",\n\"name\": 1}}", "duplicate field `name` at line 2 column 6"},
        {deep, "missing field `name` at line 1 column 267"},
        {too_deep, "recursion limit exceeded at line 1 column 141"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(error_of(std::string(kDefaultFile) + "\n x"), "trailing characters at line 55 column 2");
    EXPECT_EQ(error_of(std::string(kDefaultFile) + "}"), "trailing characters at line 54 column 2");
    // Trailing spaces, tabs, carriage returns and newlines after the document are allowed.
    EXPECT_TRUE(parse_config(std::string(kDefaultFile) + " \t\r\n"));
}

TEST(ConfigLoad, DeepNestingFailsWithoutExhaustingTheStack) {
    // The limit is hit at the 129th level. With a 6-byte prefix and one object, that is the 128th
    // '[' at column 134, long before the million brackets are read.
    std::string text = "{\"x\": " + std::string(1'000'000, '[');
    EXPECT_EQ(error_of(text), "recursion limit exceeded at line 1 column 134");
    text = "{\"x\": " + std::string(500'000, '{');
    // The second '{' is not a string key, so this fails as syntax at column 8 before depth
    // matters.
    EXPECT_EQ(error_of(text), "key must be a string at line 1 column 8");
    text = "{\"x\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    // Closing the brackets makes no difference; the depth limit fires while they are still being
    // opened.
    EXPECT_EQ(error_of(text), "recursion limit exceeded at line 1 column 134");
}

TEST(ConfigLoad, InvalidUtf8IsRejectedBeforeParsing) {
    for (std::string bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80"}) {
        std::string text = edited("\"Corvane\",\n    \"version\"", "\"Corv" + bad + "ane\",\n    \"version\"");
        // The message has no position, which shows the bytes are checked before any parsing
        // starts. The bad bytes are put inside the app name.
        EXPECT_EQ(error_of(text), "stream did not contain valid UTF-8") << text.substr(0, 40);
    }
}

TEST(ConfigLoad, AbsentOptionalKeysTakeTheirDefaults) {
    // This removes smtp's ssl_port line. The edit at 542 depends on it, since smtp's enable_ssl is
    // followed by ssl_cert_path only once this line is gone.
    std::string text = edited("    \"ssl_port\": 465,\n", "");
    // Cutting from the comma before "timezone" through date_format leaves enable_ssl as the last
    // member, so no trailing comma is left behind.
    text = text.replace(text.find(",\n    \"timezone\""), std::string(",\n    \"timezone\": \"UTC\",\n    \"date_format\": \"YYYY-MM-DD HH:mm:ss\"").size(), "");
    text = text.replace(text.find("    \"enable_ssl\": false,\n    \"ssl_cert"), std::string("    \"enable_ssl\": false,\n").size(), "");
    auto r = parse_config(text);
    ASSERT_TRUE(r) << r.error().message();
    // An absent ssl_port reads as 0, while the absent timezone and date_format take the same
    // values the default file spells out.
    EXPECT_EQ(r->smtp.ssl_port, 0);
    EXPECT_FALSE(r->smtp.enable_ssl);
    EXPECT_EQ(r->system.timezone, "UTC");
    EXPECT_EQ(r->system.date_format, "YYYY-MM-DD HH:mm:ss");
    EXPECT_EQ(r->system.enable_ssl, false);

    // Arrays end early: the keys that may be absent take their defaults.
    Config expected = default_config();
    // In an array record the trailing optional fields that are left out become empty strings, not
    // the default file's paths.
    expected.pop3.ssl_cert_path.clear();
    expected.pop3.ssl_key_path.clear();
    expected.system.hide_external_addresses = true;
    auto arrays = parse_config(
        edited("\"pop3\": {\n    \"port\": 110,\n    \"tls_port\": 995,\n    \"max_connections\": 100,\n    "
               "\"enable_tls\": true,\n    \"ssl_cert_path\": \"data/server.crt\",\n    \"ssl_key_path\": "
               "\"data/server.key\"\n  }",
               "\"pop3\": [110, 995, 100, true]"));
    ASSERT_TRUE(arrays) << arrays.error().message();
    EXPECT_EQ(arrays->pop3, expected.pop3);
    // Only the flag changes, so this checks that hide_external_addresses is read and that the rest
    // of the system section keeps its defaults.
    auto system = parse_config(edited("\"hide_external_addresses\": false", "\"hide_external_addresses\": true"));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->system, expected.system);
}

TEST(ConfigLoad, UnknownMembersAreSkippedAtEveryLevel) {
    // The unknown top-level value mixes every JSON kind and ends in a string with a lone surrogate
    // escape. The unknown key inside app is also repeated. The load must still succeed, so
    // duplicates are rejected only for known fields.
    std::string text = edited("  \"app\": {\n    \"name\"",
                              "  \"comment\": {\"a\": [1, -2.5e3, \"x\\u00e9\\ud800\", null, true, {}], \"b\": {}},\n"
                              "  \"app\": {\n    \"comment\": \"old\", \"comment\": 2,\n    \"name\"");
    auto r = parse_config(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, default_config());
    // Unknown members are not kept in Config, so writing it back gives the default file exactly.
    EXPECT_EQ(config_to_json(*r), kDefaultFile);  // a later save drops them

    // 128 levels of nesting load; the limit counts the enclosing objects.
    EXPECT_TRUE(parse_config(edited("  \"app\": {\n", "  \"x\": " + nested(127) + ",\n  \"app\": {\n")));
    EXPECT_TRUE(parse_config(edited("    \"name\"", "    \"x\": " + nested(126) + ",\n    \"name\"")));
    EXPECT_EQ(error_of(edited("    \"name\"", "    \"x\": " + nested(127) + ",\n    \"name\"")),
              "recursion limit exceeded at line 3 column 136");
}

TEST(ConfigLoad, IntegersAtTheEdgesOfTheirRanges) {
    struct Case {
        std::string_view from;  // a member of the default file
        std::string key;        // its name
        std::string value;      // the number written in its place
        std::string error;      // empty: loads
    };
    const Case cases[] = {
        {"\"port\": 110,", "port", "0", ""},
        {"\"port\": 110,", "port", "-0", ""},
        {"\"port\": 110,", "port", "65535", ""},
        {"\"port\": 110,", "port", "65536", "invalid value: integer `65536`, expected u16"},
        {"\"max_connections\": 100", "max_connections", "4294967295", ""},
        {"\"max_connections\": 100", "max_connections", "-1", "invalid value: integer `-1`, expected u32"},
        {"\"poll_interval\": 300", "poll_interval", "18446744073709551615", ""},
        {"\"poll_interval\": 300", "poll_interval", "-5", "invalid value: integer `-5`, expected u64"},
        {"\"default_employee_id\": 1", "default_employee_id", "-9223372036854775808", ""},
        {"\"default_employee_id\": 1", "default_employee_id", "9223372036854775807", ""},
        {"\"default_employee_id\": 1", "default_employee_id", "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
    };
    for (const auto& c : cases) {
        std::string member = "\"" + c.key + "\": " + c.value;
        // The comma is kept only where the replaced member had one, so the file stays valid JSON.
        std::string text = edited(c.from, member + (c.from.back() == ',' ? "," : ""));
        auto r = parse_config(text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << member << ": " << r.error().message();
            // What loads saves as the plain decimal number.
            std::string value = c.value == "-0" ? "0" : c.value;
            EXPECT_NE(config_to_json(*r).find("\"" + c.key + "\": " + value), std::string::npos) << member;
        } else {
            // The expected position is right after the whole member, that is, after the number.
            EXPECT_EQ(error_of(text), c.error + after(text, member)) << member;
        }
    }
}

TEST(ConfigLoad, RecordsMayBeArraysOfTheirValues) {
    // Seven records in the order of Config's fields, one of them given as an object to show the
    // two forms mix. The smtp object leaves out enable_ssl, which takes its default.
    auto r = parse_config(
        R"([["Corvane", "1.1.0"], ["data/delvora.db"],
            ["imap.corvane-mail.example.com", 993, "office@corvane-mail.example.com", "hazelnut", true, 300],
            {"host": "smtp.corvane-mail.example.com", "port": 587, "username": "office@corvane-mail.example.com",
             "password": "hazelnut", "from_address": "no-reply@corvane-mail.example.com", "display_name": "Corvane",
             "relay_port": 25, "ssl_port": 465, "ssl_cert_path": "data/server.crt", "ssl_key_path": "data/server.key"},
            [110, 995, 100, true, "data/server.crt", "data/server.key"],
            [8080, "127.0.0.1", "admin", "tulip"],
            [1, "data/attachments", "data/mails", "info", false, false, "UTC", "YYYY-MM-DD HH:mm:ss"]])");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, default_config());
}

TEST(ConfigLoad, EscapesDecode) {
    auto r = parse_config(edited("\"display_name\": \"Corvane\"",
                                 R"("display_name": "\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000")"));
    ASSERT_TRUE(r) << r.error().message();
    // The explicit length keeps the trailing NUL byte that the C string literal would otherwise
    // end at.
    EXPECT_EQ(r->smtp.display_name, std::string("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 18));
}

TEST(ConfigSave, WritesTheDefaultFileExactly) { EXPECT_EQ(config_to_json(default_config()), kDefaultFile); }

TEST(ConfigSave, TextEscapes) {
    struct Case {
        std::string text;
        std::string written;
        bool lossless = true;
    };
    const Case cases[] = {
        {"Gr\xC3\xBC\xC3\x9F \"Team\" \\ \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"Gr\xC3\xBC\xC3\x9F \\\"Team\\\" \\\\ \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a/b\x7F", "\"a/b\x7F\""},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1B\x1F", 4), R"("\u0000\u0001\u001b\u001f")"},
        // Bytes that are not UTF-8 cannot be held by the file: they become U+FFFD.
        {"a\xFF" "b\xE2\x82" "c\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\"", false},
    };
    for (const auto& c : cases) {
        Config config = default_config();
        config.smtp.display_name = c.text;
        std::string json = config_to_json(config);
        // display_name is followed by relay_port, so the match includes the comma and newline to
        // make sure the whole value was written.
        EXPECT_NE(json.find("\"display_name\": " + c.written + ",\n"), std::string::npos) << c.written;
        auto back = parse_config(json);
        // Even the lossy case must read back; only the equality check is skipped for it.
        ASSERT_TRUE(back) << back.error().message();
        if (c.lossless) {
            EXPECT_EQ(*back, config) << c.written;
        }
    }
}

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, giving each test its own new folder.
        char pattern[] = "/tmp/corvane-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing in TearDown.
        fs::remove_all(dir_, ec);
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(ConfigFiles, SaveAndLoadRoundTrip) {
    const std::string path = dir_ + "/setting.json";
    Config config = default_config();
    config.app.name = "Grüße \"GmbH\" \\ Büro";
    config.imap.poll_interval = 18446744073709551615u;
    // The minimum is written as -...807 - 1 because the positive literal 9223372036854775808 does
    // not fit in a signed 64-bit integer.
    config.system.default_employee_id = -9223372036854775807 - 1;
    config.smtp.ssl_port = 0;
    config.pop3.max_connections = 4294967295u;
    // The password holds a NUL byte and a control byte, so it tests escaping both ways.
    config.admin.password = std::string("p\0w\x1f", 4);
    config.system.timezone.clear();
    ASSERT_TRUE(save_config(path, config));
    std::string first = slurp(path);
    // The saved file ends at the closing brace, with no newline after it.
    EXPECT_EQ(first.back(), '}');
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, config);
    ASSERT_TRUE(save_config(path, *loaded));
    // Saving what was loaded gives the same bytes, so the text is stable after one round.
    EXPECT_EQ(slurp(path), first);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No permission bits may be set for group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the file holds passwords";

    // Saving replaces a longer file completely and leaves no temporary file behind.
    ASSERT_TRUE(save_config(path, default_config()));
    EXPECT_EQ(slurp(path), kDefaultFile);
    // Only setting.json is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, SavingThroughSymbolicLinksWritesTheirFinalTarget) {
    // data/setting.json -> ../layout/link.json -> real.json (relative links, one after the other)
    fs::create_directories(dir_ + "/data");
    fs::create_directories(dir_ + "/layout");
    fs::create_symlink("real.json", dir_ + "/layout/link.json");
    fs::create_symlink("../layout/link.json", dir_ + "/data/setting.json");
    const std::string path = dir_ + "/data/setting.json";
    // In round 0 real.json does not exist yet, so saving has to create it at the end of the chain
    // of links.
    for (int round = 0; round < 2; ++round) {  // the target missing, then existing
        Config config = default_config();
        config.app.name = fmt::format("round {}", round);
        ASSERT_TRUE(save_config(path, config));
        // Both links must survive the save; only the final regular file is rewritten.
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_TRUE(fs::is_symlink(dir_ + "/layout/link.json"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/layout/real.json")));
        EXPECT_EQ(slurp(dir_ + "/layout/real.json"), config_to_json(config));
        auto loaded = load_config(path);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->app.name, config.app.name);
    }
    // The data folder holds only the link, so no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/data"), fs::directory_iterator()), 1);

    // A loop of links is an error, not a replaced link.
    fs::create_symlink("loop-b", dir_ + "/loop-a");
    fs::create_symlink("loop-a", dir_ + "/loop-b");
    // Two links pointing at each other can never reach a file, so the save fails and loop-a is
    // left as a link.
    EXPECT_FALSE(save_config(dir_ + "/loop-a", default_config()));
    EXPECT_TRUE(fs::is_symlink(dir_ + "/loop-a"));
}

TEST_F(ConfigFiles, FileSystemErrorsCarryTheSystemMessage) {
    const std::string missing_dir = dir_ + "/absent";
    auto saved = save_config(missing_dir + "/setting.json", default_config());
    ASSERT_FALSE(saved);
    // Messages take the form "<system text> (os error N)".
    EXPECT_EQ(saved.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing_dir));
    // A failed save creates neither the missing folder nor any file in the test folder.
    EXPECT_TRUE(fs::is_empty(dir_));

    auto loaded = load_config(dir_ + "/setting.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "No such file or directory (os error 2)");
    auto folder = load_config(dir_);
    ASSERT_FALSE(folder);
    // Opening a folder as the file fails with the system's error for that case.
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST_F(ConfigFiles, LoadWritesNothingAndByteOrderMarkFails) {
    const std::string path = dir_ + "/setting.json";
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << kDefaultFile;
    auto r = load_config(path);
    ASSERT_FALSE(r);
    // The same error as the parse case shows load_config applies no special handling to a byte
    // order mark.
    EXPECT_EQ(r.error().message(), "expected value at line 1 column 1");
    // The file is untouched after a failed load.
    EXPECT_EQ(slurp(path), "\xEF\xBB\xBF" + std::string(kDefaultFile));
}

TEST_F(ConfigFiles, EnsureDataDirCreatesTheFolderOnceAndAgain) {
    const fs::path before = fs::current_path();
    // ensure_data_dir works on "data" relative to the current folder. The process folder is
    // changed here and set back at the end; EXPECT failures do not return early, so it is always
    // restored.
    fs::current_path(dir_);
    EXPECT_TRUE(ensure_data_dir());
    // A second call on a folder that already exists must also succeed.
    EXPECT_TRUE(ensure_data_dir());
    EXPECT_TRUE(fs::is_directory("data"));
    fs::remove("data");
    std::ofstream("data") << "x";
    // A regular file named "data" makes it fail.
    EXPECT_FALSE(ensure_data_dir());
    fs::current_path(before);
}

TEST(ConfigPath, EnvironmentVariables) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string expected;
    };
    // Unset falls back to the default path, but an empty value is returned as empty. A value that
    // is not valid UTF-8 also falls back to the default.
    const Case cases[] = {
        {nullptr, "data/setting.json"},
        {"", ""},
        {"/etc/corvane/setting.json", "/etc/corvane/setting.json"},
        {"conf/\xC3\xA9.json", "conf/\xC3\xA9.json"},
        {"conf/\xFF.json", "data/setting.json"},
    };
    for (const char* variable : {"CORVANE_CONFIG", "DELVORA_CONFIG"}) {
        // Each variable is checked by its own reader: the first by console_config_path, the second
        // by service_config_path.
        const char* other = std::string_view(variable) == "CORVANE_CONFIG" ? "DELVORA_CONFIG" : "CORVANE_CONFIG";
        auto read = [&] {
            return std::string_view(variable) == "CORVANE_CONFIG" ? console_config_path() : service_config_path();
        };
        ::setenv(other, "elsewhere.json", 1);
        for (const auto& c : cases) {
            if (c.value) ::setenv(variable, c.value, 1);
            else ::unsetenv(variable);
            EXPECT_EQ(read(), c.expected) << variable << " = " << (c.value ? c.value : "(unset)");
        }
        ::unsetenv(variable);
        ::unsetenv(other);
    }
}

}  // namespace
}  // namespace corvane
