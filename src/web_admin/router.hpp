// The console's routers: the public one, the protected one behind
// require_login, the static file service, and the dispatch that merges them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_admin/http.hpp"

namespace corvane::web {

// Routes of one router. A pattern is a path whose segments are literal or
// ":name" (one segment handed to the handler as the parameter `name`).
// GET routes also answer HEAD.
class Router {
public:
    Router& get(std::string_view pattern, Handler h) { return add(Method::Get, pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return add(Method::Post, pattern, std::move(h)); }
    Router& add(Method method, std::string_view pattern, Handler h);

    struct Match {
        bool path_matched = false;
        const Handler* handler = nullptr;  // null: the path is served, not with this method
        std::string allow;                 // the path's methods, for 405
        std::vector<Param> params;
    };
    Match match(Method method, std::string_view path) const;

private:
    struct Route {
        Method method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

struct RouteTable {
    Router public_routes;
    Router protected_routes;
    std::string static_prefix = "/static";
    std::string static_root = "static";
};

// The complete route table of the console (routes.cpp).
RouteTable build_route_table();

// True when the request's session holds "is_authenticated" = true.
bool is_logged_in(const Request& req);

// Runs the request through the merged routers: static files and the public
// routes first, then require_login in front of the protected routes, their
// wrong-method answers and the not-found fallback.
boost::asio::awaitable<Response> dispatch(const RouteTable& table, Request& req);

// GET of a path below the static prefix: `rest` is the percent-encoded path
// after the prefix. A folder serves its index.html; a missing file or a path
// with a ".." segment answers 404.
Response serve_static(std::string_view root, std::string_view rest);

// Whether a request may run: GET and HEAD always; any other method only
// without an Origin header or with one that names the request's own Host
// ("http://" or "https://" followed by exactly the Host value), so a page of
// another site (or a sandboxed frame, whose origin is "null") cannot act in
// the administrator's name. `origin` is nullopt when the header is absent.
bool origin_allowed(Method method, std::optional<std::string_view> origin, std::string_view host);

// The content type of a file name by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace corvane::web
