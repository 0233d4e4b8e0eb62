// The Host values the console answers, and the names of CORVANE_ADMIN_HOSTS.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "web_admin/host_check.hpp"

namespace corvane::web {
namespace {

TEST(WebHostCheck, HostTable) {
    // Built from explicit names, so the table does not depend on this machine's host name.
    const ConsoleHosts hosts({"corvane-box", "corvane-box.corp.example", "mail.proxy.example"});
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    };
    const Case cases[] = {
        // IP literals, with and without a port.
        {"127.0.0.1", true},
        {"127.0.0.1:1819", true},
        {"10.1.2.3:8080", true},
        {"[::1]", true},
        {"[::1]:1819", true},
        {"[2001:db8::7]:80", true},
        {"[::ffff:127.0.0.1]:80", true},
        // localhost, the machine's names and a listed one, in any case, with
        // and without a port, and with the dot of the fully qualified form.
        {"localhost", true},
        {"LocalHost:1819", true},
        {"localhost.:1819", true},
        {"corvane-box", true},
        {"corvane-box.corp.example:1819", true},
        {"CORVANE-BOX.corp.example.", true},
        {"mail.proxy.example", true},
        {"mail.proxy.example:443", true},
        // Every other name: an attacker's, ones that only begin or end like
        // the console's, and none at all.
        {"rebind.attacker.test", false},
        {"rebind.attacker.test:1819", false},
        {"localhost.attacker.test", false},
        {"evil-localhost", false},
        {"corvane-box.attacker.test", false},
        {"proxy.example", false},
        {"127.0.0.1.attacker.test", false},
        {"0x7f000001", false},
        {"127.1", false},
        {std::nullopt, false},
        {"", false},
        // Malformed values.
        {":1819", false},
        {"localhost:", false},
        {"localhost:http", false},
        {"localhost:65536", false},
        {"localhost:1819:1", false},
        {"localhost..", false},
        {".", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"[127.0.0.1]", false},
        {"[fe80::1%25eth0]", false},
        {"[localhost]", false},
        {"local host", false},
        {std::string("localhost\0.attacker.test", 24), false},
        {std::string("127.0.0.1\0.attacker.test", 24), false},
        {std::string("[::1\0]", 6), false},
    };
    // The NUL cases use the length-taking std::string constructor, so the byte and the text after
    // it reach allows.
    for (const Case& c : cases) {
        // An absent Host stays nullopt, distinct from an empty value.
        std::optional<std::string_view> host;
        if (c.host) host = *c.host;
        EXPECT_EQ(hosts.allows(host), c.allowed) << (c.host ? *c.host : "(no Host)");
    }
}

// Names are split on commas, trimmed of spaces and tabs, and lowercased; empty pieces are dropped.
TEST(WebHostCheck, ListedNames) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(parse_admin_hosts(""), Names{});
    EXPECT_EQ(parse_admin_hosts(" , ,"), Names{});
    EXPECT_EQ(parse_admin_hosts("Mail.Example"), Names{"mail.example"});
    EXPECT_EQ(parse_admin_hosts(" a.example ,\tb.example,,c "), (Names{"a.example", "b.example", "c"}));
}

// The variable is set only around of_this_machine and restored right after, so the names must be
// captured at construction. The checks then use the real host name.
TEST(WebHostCheck, ThisMachineHasItsNamesAndTheListedOnes) {
    char own[HOST_NAME_MAX + 1] = {};
    // Passing sizeof own - 1 keeps the last byte zero, so name is terminated even if the host name
    // is cut.
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    const std::string name(own);
    const char* before = std::getenv(kAdminHostsVariable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv(kAdminHostsVariable, "console.proxy.example, other.example", 1);
    const ConsoleHosts hosts = ConsoleHosts::of_this_machine();
    if (saved)
        ::setenv(kAdminHostsVariable, saved->c_str(), 1);
    else
        ::unsetenv(kAdminHostsVariable);

    EXPECT_TRUE(hosts.allows(name));
    // The part before the first dot, or the whole name if it has none, followed by a port.
    EXPECT_TRUE(hosts.allows(name.substr(0, name.find('.')) + ":1819"));
    EXPECT_TRUE(hosts.allows("localhost:1819"));
    EXPECT_TRUE(hosts.allows("console.proxy.example:8443"));
    EXPECT_TRUE(hosts.allows("other.example"));
    EXPECT_FALSE(hosts.allows("rebind.attacker.test"));
    EXPECT_FALSE(hosts.allows(name + ".attacker.test"));
}

}  // namespace
}  // namespace corvane::web
