// Whether the employee "admin" or the admin console still logs in with the
// built-in default password, and the advice that Brevin's success screen and
// every start of Corvane give while it does.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/database.hpp"

namespace corvane {

inline constexpr std::string_view kDefaultPasswordAdvice =
    "The employee 'admin' still has the built-in default password: anybody who knows it can read its mail "
    "over POP3 and send mail through the relay. Change it on the Employees page of the admin console.";

inline constexpr std::string_view kDefaultConsolePasswordAdvice =
    "The admin console still has the built-in default password (admin.password): anybody who can reach the "
    "console can log in and read all mail and settings. Set another admin.password in the configuration file "
    "and restart Corvane.";

// True while `admin.password` holds the built-in default.
inline bool console_has_default_password(const AdminConfig& admin) { return admin.password == kDefaultAdminPassword; }

// True when the row "admin" exists and its hash verifies the built-in
// default password (the hash check runs on the pool of blocking threads);
// false also when the row cannot be read.
boost::asio::awaitable<bool> admin_has_default_password(DbPool pool);

}  // namespace corvane
