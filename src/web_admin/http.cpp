/*
 * Holds the non-template parts of the console's HTTP layer: the URL-encoded decoder, the answer
 * builders, and the helpers the extractor templates call. parse_urlencoded splits at '&' and then
 * at the first '=', and form_unescape decodes each side leniently before repairing UTF-8;
 * Request::query_value and the Query and Form extractors all go through it. The refusal builders
 * fix the status and text prefix each kind of extractor answers with.
 */
#include "web_admin/http.hpp"
#include "common/text.hpp"

namespace corvane::web {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key or value of a form text: '+' is a space and "%XY" the byte XY; a
// '%' without two hexadecimal digits after it, and every byte that a strict
// URL would have to escape (a raw space, non-ASCII, '|', ...), stays as it
// is. Browsers escape everything, but hand-made requests (curl -d, a typed
// address) do not, and refusing them would answer a search or a form post
// with a misleading "invalid percent-encoding".
std::string form_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        int hi = 0, lo = 0;
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    // Escapes can decode to bytes that are not UTF-8, such as a lone "%FF"; the repair happens
    // once, after the whole text is decoded.
    return utf8_make_valid(out);
}

}  // namespace

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Patch: return "PATCH";
        case Method::Options: return "OPTIONS";
        case Method::Other: return "OTHER";
    }
    // Reached only for a value outside the listed enumerators.
    return "OTHER";
}

std::optional<std::string> Request::query_value(std::string_view key) const {
    // The whole query string is decoded on each call, and the first pair with the key wins.
    auto params = parse_urlencoded(raw_query);
    if (!params) return std::nullopt;
    for (auto& [k, v] : *params)
        if (k == key) return v;
    return std::nullopt;
}

const std::string* Response::find_header(std::string_view name) const {
    // Names compare without regard to ASCII case; when a header repeats, such as Set-Cookie, the
    // first one is returned.
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return &v;
    return nullptr;
}

Response html(std::string page) { return Response{200, std::string(kHtmlType), std::move(page), {}}; }
Response text(int status, std::string body) { return Response{status, std::string(kTextType), std::move(body), {}}; }
Response json(std::string body) { return Response{200, std::string(kJsonType), std::move(body), {}}; }
Response empty(int status) { return Response{status, {}, {}, {}}; }
Response redirect(std::string_view location) {
    // 303 makes the browser follow with a GET, so reloading after a form post does not repeat the
    // post.
    Response r = empty(303);
    r.header("Location", std::string(location));
    return r;
}

boost::asio::awaitable<Response> ready(Response r) { co_return r; }

std::expected<Params, std::string> parse_urlencoded(std::string_view text) {
    Params out;
    while (true) {
        std::size_t amp = text.find('&');
        // With no '&' left, substr takes the rest as the last piece.
        std::string_view piece = text.substr(0, amp);
        std::size_t eq = piece.find('=');
        std::string key = form_unescape(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_unescape(piece.substr(eq + 1));
        // Only pairs with both sides empty are dropped: "a=1&&b" yields ("a","1") and ("b",""),
        // and "=x" keeps its empty key.
        if (!key.empty() || !value.empty()) out.emplace_back(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

std::int64_t id_or_zero(const std::optional<std::string>& text) {
    if (!text) return 0;
    // Any parse failure, such as "abc" or an overflow, gives 0; "-5" gives -5.
    auto v = parse_decimal<std::int64_t>(*text);
    return v ? *v : 0;
}

Response path_refusal(std::string reason) { return text(400, "Invalid URL: " + reason); }
Response query_refusal(std::string reason) { return text(400, "Failed to deserialize query string: " + reason); }
Response form_refusal(std::string reason) { return text(422, "Failed to deserialize form body: " + reason); }
Response form_type_refusal() {
    return text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

bool is_form_content_type(std::string_view content_type) {
    // Only the part before ';' counts, trimmed of spaces and tabs and compared without case, so
    // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" is accepted.
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    return ascii_iequals(essence, "application/x-www-form-urlencoded");
}

const std::string* first_path_param(const Request& req) {
    // Path extractors read only the first parameter of the matched route.
    return req.path_params.empty() ? nullptr : &req.path_params.front().second;
}

}  // namespace corvane::web
