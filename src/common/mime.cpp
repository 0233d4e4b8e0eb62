#include "common/mime.hpp"

#include <algorithm>

namespace corvane {
namespace {

// Where the first line that can begin a header ("name:" with a name of
// visible characters) starts, looking only before the first empty line; npos
// when there is none.
std::size_t first_header_line(std::string_view raw) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t eol = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return std::string_view::npos;  // the end of the header section
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 &&
            std::none_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                         [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
            return pos;
        if (eol == std::string_view::npos) return std::string_view::npos;
        pos = eol + 1;
    }
    return std::string_view::npos;
}

}  // namespace

Result<GPtr<GMimeMessage>> parse_mail(std::string_view raw) {
    ensure_gmime();
    if (raw.empty()) return adopt(g_mime_message_new(FALSE));
    auto parse = [](std::string_view bytes) {
        auto stream = adopt(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
        auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
        return adopt(g_mime_parser_construct_message(parser.get(), nullptr));
    };
    auto message = parse(raw);
    // GMime refuses bytes whose first line is not a header. The upstream
    // server passes such lines over and reads the headers below them; do the
    // same, so the stored header values are the ones its envelope shows.
    if (!message) {
        if (std::size_t start = first_header_line(raw); start != std::string_view::npos)
            message = parse(raw.substr(start));
    }
    // No header at all: read the bytes as a body below an empty header rather
    // than stopping the intake at them.
    if (!message) message = parse("\r\n" + std::string(raw));
    if (!message) return fail("the message cannot be parsed");
    return message;
}

std::string header_value(GMimeObject* object, const char* name) {
    const char* value = g_mime_object_get_header(object, name);
    return value ? std::string(value) : std::string();
}

}  // namespace corvane
