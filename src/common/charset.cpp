#include "common/charset.hpp"

#include "common/gmime.hpp"
#include "common/text.hpp"

namespace corvane {

std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset) {
    if (!charset || !*charset) return utf8_make_valid(bytes);
    ensure_gmime();
    const char* canonical = g_mime_charset_canon_name(charset);
    if (!canonical) return std::nullopt;
    if (g_ascii_strcasecmp(canonical, "utf-8") == 0 || g_ascii_strcasecmp(canonical, "us-ascii") == 0)
        return utf8_make_valid(bytes);
    // The converter wants GMime's iconv name: the canonical name of a
    // Windows code page ("windows-cp1252") is unknown to iconv, "CP1252" is not.
    const char* iconv_name = g_mime_charset_iconv_name(charset);
    if (!iconv_name) return std::nullopt;
    gsize written = 0;
    GError* error = nullptr;
    char* converted =
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", iconv_name, nullptr, &written, &error);
    if (!converted) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(converted, written);
    g_free(converted);
    return out;
}

}  // namespace corvane
