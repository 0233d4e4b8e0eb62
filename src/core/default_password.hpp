// Whether the employee "admin" still logs in with the built-in default
// password, and the advice that Brevin's success screen and every start of
// Corvane give while it does.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/database.hpp"

namespace corvane {

inline constexpr std::string_view kDefaultPasswordAdvice =
    "The employee 'admin' still has the built-in default password: anybody who knows it can read its mail "
    "over POP3 and send mail through the relay. Change it on the Employees page of the admin console.";

// True when the row "admin" exists and its hash verifies the built-in
// default password (the hash check runs on the pool of blocking threads);
// false also when the row cannot be read.
boost::asio::awaitable<bool> admin_has_default_password(DbPool pool);

}  // namespace corvane
