// The static file service under /static: stylesheets and scripts the pages
// load, read from the folder "static" of the working directory.
#include <filesystem>

#include <boost/url/pct_string_view.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "web_admin/router.hpp"

namespace corvane::web {
namespace {

struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
};

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    for (const auto& t : kTypes)
        if (ends_with_nocase(file_name, t.extension)) return t.type;
    return "application/octet-stream";
}

Response serve_static(std::string_view root, std::string_view rest) {
    auto pct = boost::urls::make_pct_string_view(rest);
    if (!pct) return empty(404);
    std::string decoded = pct->decode();

    // Build the relative path segment by segment; anything that could leave
    // the folder (a ".." segment, also when it came percent-encoded, a
    // backslash, a NUL) is refused.
    std::string relative;
    std::string_view s = decoded;
    while (!s.empty()) {
        std::size_t slash = s.find('/');
        std::string_view seg = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
            return empty(404);
        relative += '/';
        relative += seg;
    }

    std::string path = std::string(root) + relative;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path += "/index.html";
    if (!std::filesystem::is_regular_file(path, ec)) return empty(404);
    auto bytes = read_file(path);
    if (!bytes) return empty(404);
    return Response{200, std::string(content_type_for(path)), std::move(*bytes), {}};
}

}  // namespace corvane::web
