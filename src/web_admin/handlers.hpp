// Every handler of the admin console, grouped by page; routes.cpp maps them
// to their paths. A new page group adds its declarations here and its lines
// to the route table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web_admin/http.hpp"

namespace corvane::web {

using Reply = boost::asio::awaitable<Response>;

// The trivial routes (routes.cpp).
Reply redirect_root(Request& req);
Reply health_check(Request& req);

// Login, lock-out and logout (login.cpp).
struct LoginForm {
    std::string username;
    std::string password;
    static constexpr auto fields =
        std::tuple{field("username", &LoginForm::username), field("password", &LoginForm::password)};
};
Response render_login_page(const AppState& state, std::string_view error);
Reply show_login_page(Request& req);
Reply handle_login(Request& req, Form<LoginForm> form);
Reply handle_logout(Request& req);

// Dashboard (dashboard.cpp).
Reply show_dashboard(Request& req);

}  // namespace corvane::web
