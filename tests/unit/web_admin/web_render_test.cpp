// Page templates: the escape and the page frame.
#include <gtest/gtest.h>

#include "web_admin/render.hpp"

namespace corvane::web {
namespace {

// Fills only the config fields the page frame shows: version, timezone and date format.
AppState state_with(std::string version, std::string timezone = "UTC", std::string format = "YYYY-MM-DD HH:mm:ss") {
    AppState s;
    s.config.app.version = std::move(version);
    s.config.system.timezone = std::move(timezone);
    s.config.system.date_format = std::move(format);
    return s;
}

TEST(WebRender, EscapesExactlyFiveCharacters) {
    // Only &, <, >, " and ' are replaced, the apostrophe by &#x27;; /, ` and = pass through
    // unchanged.
    EXPECT_EQ(html_escape("a&b<c>d\"e'f/g`h="), "a&amp;b&lt;c&gt;d&quot;e&#x27;f/g`h=");
    Data d;
    d.set("v", "<b>'x'</b>");
    // A {{v}} value is escaped the same way inside an attribute and in text.
    EXPECT_EQ(render_template("<p title=\"{{v}}\">{{v}}</p>", d).value(),
              "<p title=\"&lt;b&gt;&#x27;x&#x27;&lt;/b&gt;\">&lt;b&gt;&#x27;x&#x27;&lt;/b&gt;</p>");
    // A section that is opened and never closed makes rendering give no value.
    EXPECT_FALSE(render_template("{{#open}}never closed", d));
}

TEST(WebRender, FrameCarriesTitleVersionSettingsAndNavigation) {
    // The version and date format hold HTML-special characters, so the checks below see whether
    // the frame escapes them.
    auto st = state_with("1.1.0<script>", "Asia/Shanghai", "DD MMM 'YY'");
    Data d;
    d.set("x", "body");
    auto page = render_document(st, {.title = "Corvane Dashboard"}, "<div id=\"c\">{{x}}</div>", d).value();
    EXPECT_NE(page.find("<title>Corvane Dashboard</title>"), std::string::npos);
    // The version is shown after a v, escaped, and never raw.
    EXPECT_NE(page.find("v1.1.0&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("1.1.0<script>"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"c\">body</div>"), std::string::npos);
    EXPECT_NE(page.find("data-timezone=\"Asia/Shanghai\""), std::string::npos);
    EXPECT_NE(page.find("data-date-format=\"DD MMM &#x27;YY&#x27;\""), std::string::npos);
    EXPECT_NE(page.find("class=\"nav-link\">Inbox</a>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/logout\""), std::string::npos);
    // Style sheets in order, scripts in order.
    EXPECT_LT(page.find("/static/css/tailwind.css"), page.find("/static/css/app.css"));
    EXPECT_LT(page.find("/static/js/dialog.js"), page.find("/static/js/app.js"));
    EXPECT_NE(page.find("id=\"deleteConfirmDialog\""), std::string::npos);

    // With show_nav false the page has neither the navigation links nor the logout link.
    auto login = render_document(st, {.title = "Login", .show_nav = false}, "x", d).value();
    EXPECT_EQ(login.find("class=\"nav-link\""), std::string::npos);
    EXPECT_EQ(login.find("/logout"), std::string::npos);
}

TEST(WebRender, PageAnswers) {
    auto st = state_with("1");
    Data d;
    auto ok = render_page(st, {.title = "T"}, "hello", d);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
    // A template that fails to render gives a 500 with an empty body and no content type.
    auto broken = render_page(st, {.title = "T"}, "{{#a}}", d);
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.empty());
    EXPECT_TRUE(broken.content_type.empty());
}

}  // namespace
}  // namespace corvane::web
