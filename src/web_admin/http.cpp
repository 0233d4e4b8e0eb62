#include "web_admin/http.hpp"

#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

namespace corvane::web {
namespace {

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string valid_utf8(std::string s) {
    auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    std::string out;
    std::size_t i = 0;
    bool clean = true;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
        else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0)) len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90)) len = 4;
        }
        if (len == 0) {
            if (clean) {
                out.assign(s, 0, i);
                clean = false;
            }
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (!clean) out.append(s, i, len);
        i += len;
    }
    return clean ? s : out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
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
    return "OTHER";
}

std::optional<std::string> Request::query_value(std::string_view key) const {
    auto params = parse_urlencoded(raw_query);
    if (!params) return std::nullopt;
    for (auto& [k, v] : *params)
        if (k == key) return v;
    return std::nullopt;
}

const std::string* Response::find_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

Response html(std::string page) { return Response{200, std::string(kHtmlType), std::move(page), {}}; }
Response text(int status, std::string body) { return Response{status, std::string(kTextType), std::move(body), {}}; }
Response json(std::string body) { return Response{200, std::string(kJsonType), std::move(body), {}}; }
Response empty(int status) { return Response{status, {}, {}, {}}; }
Response redirect(std::string_view location) {
    Response r = empty(303);
    r.header("Location", std::string(location));
    return r;
}

boost::asio::awaitable<Response> ready(Response r) { co_return r; }

std::expected<Params, std::string> parse_urlencoded(std::string_view text) {
    Params out;
    if (text.empty()) return out;
    auto parsed = boost::urls::parse_query(text);
    if (!parsed) return std::unexpected(std::string("invalid percent-encoding"));
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (auto p : *parsed) {
        if (p.key.empty() && (!p.has_value || p.value.empty())) continue;
        std::string key = valid_utf8(p.key.decode(opts));
        std::string value = p.has_value ? valid_utf8(p.value.decode(opts)) : std::string();
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::int64_t id_or_zero(const std::optional<std::string>& text) {
    if (!text) return 0;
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
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    return iequals(essence, "application/x-www-form-urlencoded");
}

const std::string* first_path_param(const Request& req) {
    return req.path_params.empty() ? nullptr : &req.path_params.front().second;
}

}  // namespace corvane::web
