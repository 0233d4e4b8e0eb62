/*
 * Matches request paths against segment patterns, one router at a time. dispatch chains four steps
 * in order: the static prefix, the public router, the login check and the protected router. match
 * scans every route of a router. It collects an Allow list from all routes whose path fits, and
 * keeps the first route whose method also fits, so a 405 lists every method of that path.
 * Parameter segments are percent-decoded, while literal segments are compared raw.
 */
#include "web_admin/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include "web_admin/session.hpp"

namespace corvane::web {
namespace {

// Drops one leading slash, then splits on every slash and keeps empty segments: "/inbox/" gives
// {"inbox", ""}, while both "/" and "" give {""}.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string decode_segment(std::string_view s) {
    auto pct = boost::urls::make_pct_string_view(s);
    // A malformed escape such as "%zz" fails the check, and the segment is then handed over
    // undecoded.
    if (!pct) return std::string(s);
    return pct->decode();
}

// Adds a method to the comma-separated list unless it is already there; a GET route also adds
// HEAD. GET then POST routes for /rules give "GET,HEAD,POST".
void add_allow(std::string& allow, Method m) {
    auto add = [&](std::string_view name) {
        if (allow.find(name) != std::string::npos) return;
        if (!allow.empty()) allow += ',';
        allow += name;
    };
    add(method_name(m));
    if (m == Method::Get) add("HEAD");
}

}  // namespace

Router& Router::add(Method method, std::string_view pattern, Handler h) {
    std::vector<std::string> segments;
    // Patterns are split exactly like request paths, so their segment counts line up.
    for (auto s : split_path(pattern)) segments.emplace_back(s);
    routes_.push_back(Route{method, std::move(segments), std::move(h)});
    return *this;
}

Router::Match Router::match(Method method, std::string_view path) const {
    Match m;
    auto parts = split_path(path);
    for (const auto& route : routes_) {
        // No wildcard exists, so "/inbox/" (two parts) never matches "/inbox" (one part).
        if (route.segments.size() != parts.size()) continue;
        std::vector<Param> params;
        bool ok = true;
        for (std::size_t i = 0; i < parts.size() && ok; ++i) {
            const std::string& seg = route.segments[i];
            // A lone ":" counts as a literal. An empty part fails a parameter, so "/inbox/" does
            // not reach "/inbox/:mail_id".
            if (seg.size() > 1 && seg.front() == ':') {
                if (parts[i].empty()) ok = false;
                else params.emplace_back(seg.substr(1), decode_segment(parts[i]));
            } else {
                ok = seg == parts[i];
            }
        }
        if (!ok) continue;
        // Set even when the method differs, so dispatch answers 405 instead of 404.
        m.path_matched = true;
        add_allow(m.allow, route.method);
        bool method_ok = route.method == method || (route.method == Method::Get && method == Method::Head);
        // The first matching route in registration order wins; its parameters are kept only then.
        if (method_ok && !m.handler) {
            m.handler = &route.handler;
            m.params = std::move(params);
        }
    }
    return m;
}

bool origin_allowed(Method method, std::optional<std::string_view> origin, std::string_view host) {
    if (method == Method::Get || method == Method::Head || !origin) return true;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin->size() == scheme.size() + host.size() && origin->starts_with(scheme) && origin->ends_with(host))
            return true;
    return false;
}

bool is_logged_in(const Request& req) {
    if (!req.session) return false;
    auto v = req.session->get_bool("is_authenticated");
    // A missing key and a false value both count as logged out.
    return v && *v;
}

// A path that exists, asked for with a method it does not take.
Response method_not_allowed(std::string_view allow) {
    Response r = empty(405);
    r.header("Allow", std::string(allow));
    return r;
}

boost::asio::awaitable<Response> dispatch(const RouteTable& table, Request& req) {
    const std::string& prefix = table.static_prefix;
    // "/staticfoo" is not static. Indexing past the prefix is in range because a path that starts
    // with the prefix and differs from it is longer.
    if (req.path == prefix || (req.path.starts_with(prefix) && req.path[prefix.size()] == '/')) {
        if (req.method != Method::Get && req.method != Method::Head) co_return method_not_allowed("GET,HEAD");
        // The rest is still percent-encoded and is either empty or starts with "/".
        co_return serve_static(table.static_root, std::string_view(req.path).substr(prefix.size()));
    }

    // Public routes come before the login check, so /login and /health work without a session.
    auto pub = table.public_routes.match(req.method, req.path);
    if (pub.path_matched) {
        if (!pub.handler) co_return method_not_allowed(pub.allow);
        // The parameters are moved into the request before the handler runs, since handlers read
        // them from req.
        req.path_params = std::move(pub.params);
        co_return co_await (*pub.handler)(req);
    }

    // require_login guards every protected route, their wrong-method answers
    // and the not-found fallback.
    if (!is_logged_in(req)) co_return redirect("/login");
    auto prot = table.protected_routes.match(req.method, req.path);
    // Only a logged-in user ever sees 404; everyone else was redirected above.
    if (!prot.path_matched) co_return empty(404);
    if (!prot.handler) co_return method_not_allowed(prot.allow);
    req.path_params = std::move(prot.params);
    co_return co_await (*prot.handler)(req);
}

}  // namespace corvane::web
