// The console's dispatch: public and protected routers, require_login,
// wrong methods, the not-found fallback and the static files.
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "web_admin/router.hpp"
#include "web_admin/session.hpp"

namespace corvane::web {
namespace {

// A form with one field, text. The fields tuple is what lets Form<Body> fill it from the request
// body.
struct Body {
    std::string text;
    static constexpr auto fields = std::tuple{field("text", &Body::text)};
};

boost::asio::awaitable<Response> ok(Request&) { co_return text(200, "ok"); }
// The path parameter arrives already parsed as an integer, and the handler echoes it back.
boost::asio::awaitable<Response> echo_id(Request&, Path<std::int64_t> id) { co_return text(200, std::to_string(*id)); }
boost::asio::awaitable<Response> echo_form(Request&, Form<Body> f) { co_return text(200, f->text); }

// Public routes answer anyone, while protected routes are the ones the login check guards. /rules
// registers POST before GET, which fixes the order of its Allow header.
RouteTable table() {
    RouteTable t;
    t.public_routes.get("/", handler(ok)).get("/login", handler(ok)).post("/login", handler(ok)).get("/health",
                                                                                                     handler(ok));
    t.protected_routes.get("/dashboard", handler(ok))
        .get("/inbox/:mail_id", handler(echo_id))
        .post("/rules", handler(echo_form))
        .get("/rules", handler(ok));
    return t;
}

// Each call gets a fresh SessionStore and an empty session, marked authenticated when logged_in is
// set. It also gets a form content type so that Form extraction can read the body.
Response run(const RouteTable& t, Method method, std::string path, bool logged_in, std::string body = "") {
    auto store = std::make_shared<SessionStore>();
    auto session = store->open("");
    if (logged_in) session->set("is_authenticated", true);
    Request req;
    req.method = method;
    req.path = std::move(path);
    req.body = std::move(body);
    req.content_type = "application/x-www-form-urlencoded";
    req.session = session.get();
    // dispatch runs as a coroutine on a local io_context, and run returns once it completes.
    boost::asio::io_context ctx;
    Response out;
    boost::asio::co_spawn(ctx, dispatch(t, req), [&](std::exception_ptr e, Response r) {
        // An exception from the coroutine is rethrown from the completion handler, so it leaves
        // ctx.run and fails the test rather than being lost.
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    ctx.run();
    return out;
}

// The matrix shows the order of checks. A path with a public route answers its methods whatever
// the login. A protected or unknown path sends a logged-out request to /login before its method is
// checked, so POST /dashboard is a 303 logged out and a 405 logged in. HEAD is served wherever GET
// is, and Allow lists the registered methods in registration order with HEAD after GET. A trailing
// slash or an empty parameter matches nothing.
TEST(WebDispatch, StatusMatrix) {
    auto t = table();
    // The folder does not exist, so a static GET finds no file and answers 404 without any login.
    // Other methods on /static answer 405 with GET,HEAD.
    t.static_root = "/nonexistent-static-root";
    struct Case {
        Method method;
        std::string_view path;
        bool logged_in;
        int status;
        std::string_view location;  // for 303
        std::string_view allow;     // for 405
    };
    const Case cases[] = {
        {Method::Get, "/", false, 200, "", ""},
        {Method::Head, "/health", false, 200, "", ""},
        {Method::Post, "/health", false, 405, "", "GET,HEAD"},
        {Method::Post, "/health", true, 405, "", "GET,HEAD"},
        {Method::Put, "/login", false, 405, "", "GET,HEAD,POST"},
        {Method::Get, "/dashboard", false, 303, "/login", ""},
        {Method::Get, "/dashboard", true, 200, "", ""},
        {Method::Head, "/dashboard", true, 200, "", ""},
        {Method::Post, "/dashboard", false, 303, "/login", ""},
        {Method::Post, "/dashboard", true, 405, "", "GET,HEAD"},
        {Method::Delete, "/rules", true, 405, "", "POST,GET,HEAD"},
        {Method::Get, "/nowhere", false, 303, "/login", ""},
        {Method::Get, "/nowhere", true, 404, "", ""},
        {Method::Get, "/employees/3/delete", true, 404, "", ""},
        {Method::Get, "/dashboard/", true, 404, "", ""},
        {Method::Get, "/inbox/", true, 404, "", ""},
        {Method::Get, "/static/css/app.css", false, 404, "", ""},
        {Method::Post, "/static/css/app.css", false, 405, "", "GET,HEAD"},
        {Method::Post, "/static", true, 405, "", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto r = run(t, c.method, std::string(c.path), c.logged_in);
        // Names the request in each failure message, with (in) for a logged-in one.
        std::string what = std::string(method_name(c.method)) + " " + std::string(c.path) + (c.logged_in ? " (in)" : "");
        EXPECT_EQ(r.status, c.status) << what;
        // Redirect, 405 and 404 answers must have empty bodies, and the first two must carry their
        // header.
        if (c.status == 303) {
            ASSERT_TRUE(r.find_header("Location")) << what;
            EXPECT_EQ(*r.find_header("Location"), c.location) << what;
            EXPECT_TRUE(r.body.empty()) << what;
        }
        if (c.status == 405) {
            ASSERT_TRUE(r.find_header("Allow")) << what;
            EXPECT_EQ(*r.find_header("Allow"), c.allow) << what;
            EXPECT_TRUE(r.body.empty()) << what;
        }
        if (c.status == 404) {
            EXPECT_TRUE(r.body.empty()) << what;
        }
    }
}

TEST(WebDispatch, PathParametersAndFormsReachTheHandler) {
    auto t = table();
    EXPECT_EQ(run(t, Method::Get, "/inbox/42", true).body, "42");
    // The path parameter is percent-decoded before it is parsed: %34%32 is 42.
    EXPECT_EQ(run(t, Method::Get, "/inbox/%34%32", true).body, "42");
    auto bad = run(t, Method::Get, "/inbox/abc", true);
    // A parameter that is not an integer gives a 400 whose text starts with Invalid URL.
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Invalid URL: "));
    // The login check comes before the extraction.
    EXPECT_EQ(run(t, Method::Get, "/inbox/abc", false).status, 303);
    // The form value is URL-decoded: %3C is <.
    EXPECT_EQ(run(t, Method::Post, "/rules", true, "text=a%3Cb").body, "a<b");
    // A form missing the text field is answered with 422.
    EXPECT_EQ(run(t, Method::Post, "/rules", true, "other=1").status, 422);
}

class WebStatic : public ::testing::Test {
protected:
    // Builds static/ with a stylesheet and a docs index, and data/ beside it holding a file that
    // must stay out of reach of serve_static. The folder name carries the process id.
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("corvane-static-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "static" / "css");
        std::filesystem::create_directories(root / "static" / "docs");
        std::filesystem::create_directories(root / "data");
        std::ofstream(root / "static" / "css" / "app.css") << "body{}";
        std::ofstream(root / "static" / "docs" / "index.html") << "<p>docs</p>";
        std::ofstream(root / "data" / "setting.json") << "{\"secret\":1}";
    }
    // Removes the whole tree, data/ included.
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string static_root() const { return (root / "static").string(); }
    std::filesystem::path root;
};

TEST_F(WebStatic, ServesFilesInsideTheFolderOnly) {
    auto css = serve_static(static_root(), "/css/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.content_type, "text/css; charset=utf-8");

    // A folder path, with or without a trailing slash, serves its index.html.
    auto index = serve_static(static_root(), "/docs/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(serve_static(static_root(), "/docs").body, "<p>docs</p>");

    // Several requests all answer 404 with an empty body, so a missing file looks the same as a
    // refused path: paths that climb out of the folder with .., plainly or percent-encoded, a bad
    // escape like %zz, and a missing file.
    for (std::string_view evil : {"/../data/setting.json", "/css/../../data/setting.json", "/%2e%2e/data/setting.json",
                                  "/css/..%2F..%2Fdata/setting.json", "/..", "/css/missing.css", "/%zz"}) {
        auto r = serve_static(static_root(), evil);
        EXPECT_EQ(r.status, 404) << evil;
        EXPECT_TRUE(r.body.empty()) << evil;
    }
}

// The type comes from the extension, matched case-insensitively. A name without one falls back to
// application/octet-stream.
TEST(WebStaticTypes, ByExtension) {
    EXPECT_EQ(content_type_for("a.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("A.PNG"), "image/png");
    EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

TEST(WebOrigin, OnlyTheConsolesOwnOriginMayChangeAnything) {
    struct Case {
        Method method;
        std::optional<std::string_view> origin;
        std::string_view host;
        bool allowed;
    };
    const Case cases[] = {
        {Method::Post, std::nullopt, "127.0.0.1:8080", true},  // curl, scripts
        {Method::Post, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {Method::Post, "https://mail.corp.example", "mail.corp.example", true},  // behind a TLS proxy
        {Method::Post, "http://evil.example", "127.0.0.1:8080", false},
        {Method::Post, "null", "127.0.0.1:8080", false},  // a sandboxed frame or a data: page
        {Method::Post, "", "127.0.0.1:8080", false},
        {Method::Post, "http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {Method::Post, "http://127.0.0.1", "127.0.0.1:8080", false},
        {Method::Post, "ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
        {Method::Post, "HTTP://127.0.0.1:8080", "127.0.0.1:8080", false},
        {Method::Post, "http://127.0.0.1:8080", "", false},  // no Host to compare with
        {Method::Put, "http://evil.example", "127.0.0.1:8080", false},
        {Method::Delete, "null", "127.0.0.1:8080", false},
        {Method::Other, "http://evil.example", "127.0.0.1:8080", false},
        {Method::Get, "http://evil.example", "127.0.0.1:8080", true},
        {Method::Head, "null", "127.0.0.1:8080", true},
    };
    // The failure message shows the method, the Origin or (absent), and the Host.
    for (const auto& c : cases)
        EXPECT_EQ(origin_allowed(c.method, c.origin, c.host), c.allowed)
            << method_name(c.method) << " origin=" << c.origin.value_or("(absent)") << " host=" << c.host;
}

}  // namespace
}  // namespace corvane::web
