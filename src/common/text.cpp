#include "common/text.hpp"

#include <glib.h>

namespace corvane {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
    return true;
}

std::string utf8_make_valid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const gchar* end = nullptr;
        g_utf8_validate_len(bytes.data(), bytes.size(), &end);
        auto good = static_cast<std::size_t>(end - bytes.data());
        out.append(bytes.data(), good);
        bytes.remove_prefix(good);
        if (bytes.empty()) break;
        if (bytes.front() == '\0') {
            out.push_back('\0');
        } else {
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(1);
    }
    return out;
}

}  // namespace corvane
