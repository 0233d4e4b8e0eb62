// The settings page's pure parts: the bind-address list, the checkbox
// reading, the derived security choices and the configuration a save builds.
#include <array>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/net_interfaces.hpp"
#include "web_admin/handlers.hpp"

namespace corvane::web {
namespace {

using Addresses = std::vector<std::string>;

TEST(WebSettingsBindAddresses, LoopbacksOnceDuplicatesOnceByteOrder) {
    struct Case {
        Addresses reported;
        Addresses expected;
    };
    // Each case pairs what the interfaces report with the exact list expected. Repeats collapse to
    // one entry, and loopbacks already in the report are not added a second time.
    const Case cases[] = {
        {{}, {"127.0.0.1", "::1"}},
        {{"192.168.1.20", "10.0.0.5", "fe80::1"}, {"10.0.0.5", "127.0.0.1", "192.168.1.20", "::1", "fe80::1"}},
        {{"127.0.0.1", "::1", "127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
        {{"10.0.0.5", "fe80::1", "10.0.0.5", "fe80::1"}, {"10.0.0.5", "127.0.0.1", "::1", "fe80::1"}},
        // Byte order of the texts, not of the addresses: "9.9.9.9" after
        // "10.1.1.1" and after "2001:db8::1", "::ffff:..." after "::1".
        {{"9.9.9.9", "10.1.1.1", "2001:db8::1", "::ffff:1.2.3.4"},
         {"10.1.1.1", "127.0.0.1", "2001:db8::1", "9.9.9.9", "::1", "::ffff:1.2.3.4"}},
    };
    for (const Case& c : cases) EXPECT_EQ(bind_address_list(c.reported), c.expected);
}

// This runs against the real machine's interfaces, so it checks only what any host's list must
// show: one of each loopback, sorted order, and no '%' zone suffix on any entry.
TEST(WebSettingsBindAddresses, MachineListHoldsBothLoopbacks) {
    auto listed = collect_bind_addresses();
    // The test stops here when collecting fails, because the checks below dereference the result;
    // the message shows the error's text.
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(std::count(listed->begin(), listed->end(), "127.0.0.1"), 1);
    EXPECT_EQ(std::count(listed->begin(), listed->end(), "::1"), 1);
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
    for (const auto& a : *listed) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

// address_text writes four bytes as dotted IPv4 and sixteen bytes as IPv6 text. Any other length,
// like the three-byte case, gives an empty string.
TEST(WebSettingsBindAddresses, AddressText) {
    using Bytes = std::vector<std::uint8_t>;
    // Builds the sixteen IPv6 bytes from eight 16-bit groups, high byte first; 0xfe80 becomes 0xfe
    // then 0x80.
    auto v6 = [](std::initializer_list<std::uint16_t> groups) {
        Bytes b;
        for (auto g : groups) {
            b.push_back(static_cast<std::uint8_t>(g >> 8));
            b.push_back(static_cast<std::uint8_t>(g & 0xff));
        }
        return b;
    };
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // Traced rules: a lone zero group is written as "0", not "::". In 2001:0:0:1:0:0:0:1 the
    // three-group zero run wins over the two-group run. Of two equal runs the first is compressed.
    // A trailing run ends the text with "::". Hex digits come out in lowercase and without leading
    // zeros.
    const Case cases[] = {
        {{192, 168, 1, 20}, "192.168.1.20"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({0xfe80, 0, 0, 0, 0x00fc, 0x00ff, 0xfe00, 0x0001}), "fe80::fc:ff:fe00:1"},
        {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},            // the longest run
        {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},    // the first of equal runs
        {v6({0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0}), "2001:db8:abcd::"},
        {{1, 2, 3}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::address_text(c.bytes), c.text);
}

// A flag is on only for the words true, yes, on or 1, in any letter case, after trimming
// whitespace at both ends. An absent value and an empty value are both off.
TEST(WebSettingsForm, ParseFormFlag) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Unicode spaces such as U+00A0, U+3000, U+2003 and U+2028 are trimmed at the ends too. A
    // space inside the word, or a leading letter like "é", makes the flag off. "2" and "off" show
    // that only the listed words count.
    const Case cases[] = {
        {std::nullopt, false}, {"", false},          {"true", true},     {"TRUE", true},
        {" True\t", true},     {"YES", true},        {"on", true},       {"1", true},
        {"\u00a0yes\u3000", true}, {"\u2003on\u2028", true}, {"false", false}, {"2", false},
        {"off", false},        {"t rue", false},     {"\u00e9true", false}, {"tr\u00a0ue", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_form_flag(c.value), c.on) << c.value.value_or("<absent>");
}

TEST(WebSettingsForm, DerivedSecurity) {
    struct SmtpCase {
        std::uint16_t port;
        std::string_view security;
    };
    // SMTP security follows the port alone: 587 gives "tls", 465 gives "ssl", and every other
    // port, 0 included, gives "none".
    for (auto [port, security] : {SmtpCase{587, "tls"}, {465, "ssl"}, {25, "none"}, {2525, "none"}, {0, "none"}}) {
        SmtpConfig smtp;
        smtp.port = port;
        EXPECT_EQ(smtp_security_for(smtp), security) << port;
    }
    struct ImapCase {
        std::uint16_t port;
        bool use_tls;
        std::string_view security;
    };
    // Port 993 is "ssl" whatever use_tls says. On any other port, use_tls picks "tls" or "none".
    for (auto [port, use_tls, security] :
         {ImapCase{993, false, "ssl"}, {993, true, "ssl"}, {143, true, "tls"}, {143, false, "none"}, {1143, true, "tls"}}) {
        ImapConfig imap;
        imap.port = port;
        imap.use_tls = use_tls;
        EXPECT_EQ(imap_security_for(imap), security) << port;
    }
}

// Both accounts use implicit-TLS ports with "ssl" security, and the poll interval is in minutes.
// The password fields stay unset, so saves from this form take the keep-the-stored-password path.
SettingsForm sample_form() {
    SettingsForm f;
    f.app_name = "Acme";
    f.admin_bind_address = "0.0.0.0";
    f.admin_port = 9090;
    f.smtp_host = "smtp.acme.example";
    f.smtp_port = 465;
    f.smtp_username = "office";
    f.smtp_from_address = "office@acme.example";
    f.smtp_display_name = "Office";
    f.smtp_security = "ssl";
    f.imap_host = "imap.acme.example";
    f.imap_port = 993;
    f.imap_username = "office";
    f.imap_security = "ssl";
    f.imap_poll_interval = 5;
    return f;
}

// The saved configuration whose upstream accounts are the ones sample_form names.
Config stored_sample_accounts() {
    // Copies only host, port and user name of each account from the form, so the stored accounts
    // match sample_form exactly and its empty passwords may keep what is stored.
    Config current = default_config();
    const SettingsForm f = sample_form();
    current.smtp.host = f.smtp_host;
    current.smtp.port = f.smtp_port;
    current.smtp.username = f.smtp_username;
    current.imap.host = f.imap_host;
    current.imap.port = f.imap_port;
    current.imap.username = f.imap_username;
    return current;
}

TEST(WebSettingsForm, BuildsOverTheCurrentConfiguration) {
    Config current = stored_sample_accounts();
    current.smtp.password = "stored-smtp";
    current.imap.password = "stored-imap";
    current.pop3.port = 1110;
    current.admin.password = "hand-edited";

    // Form fields overwrite the current values. Anything the form has no field for, such as app
    // version, admin password, pop3 and database, carries over from current, along with the stored
    // passwords.
    auto built = settings_from_form(sample_form(), current);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->app.name, "Acme");
    EXPECT_EQ(built->app.version, current.app.version);
    EXPECT_EQ(built->admin.bind_address, "0.0.0.0");
    EXPECT_EQ(built->admin.port, 9090);
    EXPECT_EQ(built->admin.password, "hand-edited");
    EXPECT_EQ(built->pop3, current.pop3);
    EXPECT_EQ(built->database, current.database);
    EXPECT_EQ(built->smtp.password, "stored-smtp");
    EXPECT_EQ(built->imap.password, "stored-imap");
    EXPECT_EQ(built->system.timezone, "UTC");
    EXPECT_EQ(built->system.date_format, "YYYY-MM-DD HH:mm:ss");
    EXPECT_FALSE(built->system.hide_external_addresses);
    // An "ssl" IMAP security sets use_tls.
    EXPECT_TRUE(built->imap.use_tls);
    // The five minutes from the form are stored as seconds: 5 × 60 = 300.
    EXPECT_EQ(built->imap.poll_interval, 300u);

    SettingsForm typed = sample_form();
    typed.smtp_password = "typed";
    // Security "TLS" in capitals must leave use_tls false, as checked below.
    typed.imap_security = "TLS";
    // An empty timezone is stored as empty, not replaced by "UTC".
    typed.timezone = "";
    built = settings_from_form(typed, current);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->smtp.password, "typed");
    // Only the SMTP password was typed, so the IMAP one is still the stored one.
    EXPECT_EQ(built->imap.password, "stored-imap");
    EXPECT_FALSE(built->imap.use_tls);
    EXPECT_EQ(built->system.timezone, "");
}

// An empty password field keeps the stored password only while the
// account's host, port and user name stay as stored; for any other account
// the save is refused, and a typed password is always taken.
TEST(WebSettingsForm, EmptyPasswordKeepsOnlyTheStoredAccountsPassword) {
    Config current = stored_sample_accounts();
    current.smtp.password = "stored-smtp";
    current.imap.password = "stored-imap";
    const std::string smtp_refusal =
        "SMTP password needed: the saved password is kept only for the saved server, port and user name; type the "
        "password to save another";
    const std::string imap_refusal =
        "IMAP password needed: the saved password is kept only for the saved server, port and user name; type the "
        "password to save another";
    // change edits the sample form. refusal is the exact error text expected when both password
    // fields are empty.
    struct Case {
        const char* name;
        void (*change)(SettingsForm&);
        std::string refusal;  // with the password fields empty; "" when the save is taken
    };
    // Host comparison is exact, so the same host in capitals counts as another account. Changing
    // only the sender or the security still keeps both stored passwords.
    const Case cases[] = {
        {"nothing changed", [](SettingsForm&) {}, ""},
        {"another SMTP host", [](SettingsForm& f) { f.smtp_host = "mail.attacker.example"; }, smtp_refusal},
        {"the SMTP host in capitals", [](SettingsForm& f) { f.smtp_host = "SMTP.acme.example"; }, smtp_refusal},
        {"another SMTP port", [](SettingsForm& f) { f.smtp_port = 2525; }, smtp_refusal},
        {"another SMTP user", [](SettingsForm& f) { f.smtp_username = "other"; }, smtp_refusal},
        {"another IMAP host", [](SettingsForm& f) { f.imap_host = "127.0.0.1"; }, imap_refusal},
        {"another IMAP port", [](SettingsForm& f) { f.imap_port = 143; }, imap_refusal},
        {"another IMAP user", [](SettingsForm& f) { f.imap_username = "office2"; }, imap_refusal},
        {"only the SMTP sender and security", [](SettingsForm& f) {
             f.smtp_from_address = "new@acme.example";
             f.smtp_security = "tls";
             f.imap_security = "none";
         }, ""},
    };
    for (const Case& c : cases) {
        SettingsForm f = sample_form();
        c.change(f);
        auto built = settings_from_form(f, current);
        if (c.refusal.empty()) {
            ASSERT_TRUE(built) << c.name << ": " << built.error();
            EXPECT_EQ(built->smtp.password, "stored-smtp") << c.name;
            EXPECT_EQ(built->imap.password, "stored-imap") << c.name;
        } else {
            ASSERT_FALSE(built) << c.name;
            EXPECT_EQ(built.error(), c.refusal) << c.name;
        }
        // Passwords typed into the form are taken in every case, even for an account that differs
        // from the stored one.
        f.smtp_password = "typed-smtp";
        f.imap_password = "typed-imap";
        built = settings_from_form(f, current);
        ASSERT_TRUE(built) << c.name;
        EXPECT_EQ(built->smtp.password, "typed-smtp") << c.name;
        EXPECT_EQ(built->imap.password, "typed-imap") << c.name;
    }
}

TEST(WebSettingsForm, PollIntervalBounds) {
    // kMax is the largest minute count whose seconds still fit in uint64. kMax + 1 would overflow
    // when multiplied by 60, so it is refused, as is 0.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 60;
    struct Case {
        std::uint64_t minutes;
        bool accepted;
    };
    for (auto [minutes, accepted] : {Case{0, false}, {1, true}, {kMax, true}, {kMax + 1, false},
                                     {std::numeric_limits<std::uint64_t>::max(), false}}) {
        SettingsForm f = sample_form();
        f.imap_poll_interval = minutes;
        auto built = settings_from_form(f, stored_sample_accounts());
        EXPECT_EQ(built.has_value(), accepted) << minutes;
        if (built) {
            // Only accepted values reach this line, and for those minutes × 60 fits in uint64.
            EXPECT_EQ(built->imap.poll_interval, minutes * 60);
        }
    }
}

}  // namespace
}  // namespace corvane::web
