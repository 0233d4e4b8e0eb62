#pragma once

#include <string_view>

namespace corvane {

// The one address that stands for every hidden external sender: the POP3
// server writes it into From and Reply-To when hiding is on, and the SMTP
// relay turns it back into the sender of the answered mail.
inline constexpr std::string_view HIDDEN_ADDRESS_PLACEHOLDER = "hidden-sender@corvane.invalid";

}  // namespace corvane
