// The SMTP relay through which employees send mail upstream.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config.hpp"
#include "database.hpp"

namespace corvane {

struct SmtpRelay {
    SmtpConfig smtp;
    SystemConfig system;
    DbPool db;
};

SmtpRelay create_smtp_relay(SmtpConfig smtp, DbPool db, SystemConfig system);
boost::asio::awaitable<Status> run_smtp_relay(SmtpRelay relay);

}  // namespace corvane
