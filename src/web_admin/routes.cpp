// The route table of the admin console.
#include "web_admin/handlers.hpp"
#include "web_admin/router.hpp"

namespace corvane::web {

Reply redirect_root(Request&) { co_return redirect("/login"); }

Reply health_check(Request&) { co_return text(200, "OK"); }

RouteTable build_route_table() {
    RouteTable t;

    // Public: no login needed. The static files under /static are served
    // by the dispatch itself (RouteTable::static_prefix).
    t.public_routes.get("/", handler(redirect_root))
        .get("/health", handler(health_check))
        .get("/login", handler(show_login_page))
        .post("/login", handler(handle_login))
        .get("/logout", handler(handle_logout));

    // Protected: every route, its wrong-method answers and the not-found
    // fallback sit behind require_login.
    t.protected_routes.get("/dashboard", handler(show_dashboard));

    return t;
}

}  // namespace corvane::web
