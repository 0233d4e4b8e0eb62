// TLS server contexts for the POP3 server and the SMTP relay.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

// A server context with the PEM certificate chain at `cert_path` and the
// first private key (PKCS #1, PKCS #8 or SEC1) at `key_path`. A key file
// without a key fails with "No private key found".
Result<std::shared_ptr<boost::asio::ssl::context>> load_server_tls(const std::string& cert_path,
                                                                    const std::string& key_path);

}  // namespace corvane
