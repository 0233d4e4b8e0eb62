#pragma once

#include <string_view>

namespace corvane {

// The one address that stands for every hidden external sender: the POP3
// server writes it in place of the sender's addresses in the served header
// block when hiding is on (address_hiding.hpp), and the SMTP relay turns it
// back into the sender of the answered mail.
inline constexpr std::string_view HIDDEN_ADDRESS_PLACEHOLDER = "hidden-sender@corvane.invalid";

}  // namespace corvane
