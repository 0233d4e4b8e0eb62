// The admin console's request and answer records, the typed extraction of
// path parameters, query strings and URL-encoded forms, and the handler
// wrapper that runs the extraction before a handler.
//
// A page handler is a coroutine taking the request and, after it, any of
// the extractors below, in the order they are checked:
//
//     struct LoginForm {
//         std::string username;
//         std::string password;
//         static constexpr auto fields = std::tuple{
//             web::field("username", &LoginForm::username),
//             web::field("password", &LoginForm::password)};
//     };
//     awaitable<Response> handle_login(Request& req, Form<LoginForm> form);
//     awaitable<Response> view_inbox_mail(Request& req, Path<std::int64_t> mail_id);
//
// When an extractor refuses the request, the handler is not called and the
// refusal (400, 415 or 422 with its plain-text reason) is the answer.
//
// No Beast or Asio networking header is included here: page files stay cheap
// to compile.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/components.hpp"

namespace corvane::web {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

std::string_view method_name(Method m);

class Session;

// One decoded key/value pair of a query string or form body, in input order.
using Param = std::pair<std::string, std::string>;
using Params = std::vector<Param>;

struct Request {
    Method method = Method::Get;
    std::string path;       // the path as sent (percent-encoded), without the query
    std::string raw_query;  // the text after '?', empty when none
    std::string content_type;
    std::string body;
    // Path parameters of the matched route (":mail_id" -> "mail_id"), decoded.
    std::vector<Param> path_params;
    // The request's session (present on every request).
    Session* session = nullptr;
    // This request's copy of the state every handler receives.
    const AppState* state = nullptr;
    // The client's address (no port), e.g. "127.0.0.1" or "::1".
    std::string client_address;

    // The first value of a query key, decoded; nullopt when absent or when
    // the query string does not parse.
    std::optional<std::string> query_value(std::string_view key) const;
    const AppState& app() const { return *state; }
};

struct Response {
    int status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Location, Allow, Set-Cookie, ...

    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    const std::string* find_header(std::string_view name) const;
};

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

// 200 with an HTML page.
Response html(std::string page);
// A status with a plain-text body ("text/plain; charset=utf-8").
Response text(int status, std::string body);
// 200 with a JSON body (already serialized).
Response json(std::string body);
// 303 See Other with Location and an empty body: every redirect of the console.
Response redirect(std::string_view location);
// A status with an empty body and no content type.
Response empty(int status);

// Answers a value at once from a handler that has nothing to wait for.
boost::asio::awaitable<Response> ready(Response r);

// ---------------------------------------------------------------- parsing

// Decodes an application/x-www-form-urlencoded text ('+' is a space, "%XY"
// a byte); keys without '=' get the empty value, empty pairs are skipped,
// decoded bytes that are not UTF-8 become U+FFFD. Total, like the browsers'
// decoder: a '%' without two hex digits and bytes a URL would escape stay as
// they are, so the result is always a value (the error is never used).
std::expected<Params, std::string> parse_urlencoded(std::string_view text);

// Parses a decimal integer of type T the way the forms and query strings
// read numbers: an optional '+' (and '-' for signed types), then digits only.
// The error texts are the ones the console answers with.
template <class T>
std::expected<T, std::string> parse_decimal(std::string_view s) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::string_view digits = s;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (negative && std::is_unsigned_v<T>) return std::unexpected(std::string("invalid digit found in string"));
    }
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    T value = 0;
    for (char c : digits) {
        T d = static_cast<T>(c - '0');
        if (negative) {
            if (value < (std::numeric_limits<T>::min() + d) / 10)
                return std::unexpected(std::string("number too small to fit in target type"));
            value = static_cast<T>(value * 10 - d);
        } else {
            if (value > (std::numeric_limits<T>::max() - d) / 10)
                return std::unexpected(std::string("number too large to fit in target type"));
            value = static_cast<T>(value * 10 + d);
        }
    }
    return value;
}

// The lenient id of /edit-employee and /edit-rule: a signed 64-bit decimal,
// 0 when missing or unparsable.
std::int64_t id_or_zero(const std::optional<std::string>& text);

// ------------------------------------------------------------ form records

template <class R, class M>
struct FieldDef {
    std::string_view name;
    M R::*member;
};

// One key of a query or form record: its name and the member it fills.
// Member types: std::string, integers, and std::optional of either
// (optional members may be absent; all others are required).
template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view name, M R::*member) {
    return {name, member};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using inner = T;
};

template <class T>
std::expected<T, std::string> parse_value(const std::string& text) {
    if constexpr (std::is_same_v<T, std::string>)
        return text;
    else
        return parse_decimal<T>(text);
}

template <class M>
std::expected<void, std::string> assign(M& member, const std::string& text) {
    if constexpr (is_optional<M>::value) {
        auto v = parse_value<typename is_optional<M>::inner>(text);
        if (!v) return std::unexpected(std::move(v.error()));
        member = std::move(*v);
    } else {
        auto v = parse_value<M>(text);
        if (!v) return std::unexpected(std::move(v.error()));
        member = std::move(*v);
    }
    return {};
}

}  // namespace detail

// Fills a record from decoded pairs: unknown keys are ignored; the first
// problem in input order wins ("duplicate field `k`", a number's error),
// then the first required field that never came ("missing field `k`").
template <class R>
std::expected<R, std::string> decode_record(const Params& params) {
    constexpr auto& fields = R::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R out{};
    std::array<bool, n> seen{};
    std::string error;
    for (const auto& [key, value] : params) {
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        std::size_t index = i++;
                        if (!error.empty() || f.name != key) return;
                        if (seen[index]) {
                            error = "duplicate field `" + key + "`";
                            return;
                        }
                        seen[index] = true;
                        auto r = detail::assign(out.*(f.member), value);
                        if (!r) error = std::move(r.error());
                    }(),
                    ...);
            },
            fields);
        if (!error.empty()) return std::unexpected(std::move(error));
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    std::size_t index = i++;
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    if (error.empty() && !seen[index] && !detail::is_optional<M>::value)
                        error = "missing field `" + std::string(f.name) + "`";
                }(),
                ...);
        },
        fields);
    if (!error.empty()) return std::unexpected(std::move(error));
    return out;
}

// --------------------------------------------------------------- extractors

template <class T>
using Extracted = std::expected<T, Response>;

// The route's one path parameter, parsed as T (std::string or an integer).
// Refusal: 400 "Invalid URL: " and the reason.
template <class T>
struct Path {
    T value;
    const T& operator*() const { return value; }
    static Extracted<Path> extract(const Request& req);
};

// The query string decoded into the record R. Refusal: 400
// "Failed to deserialize query string: " and the reason.
template <class R>
struct Query {
    R value;
    const R& operator*() const { return value; }
    const R* operator->() const { return &value; }
    static Extracted<Query> extract(const Request& req);
};

// The URL-encoded body decoded into the record R. Refusals: 415 when the
// content type is not application/x-www-form-urlencoded, 422
// "Failed to deserialize form body: " and the reason.
template <class R>
struct Form {
    R value;
    const R& operator*() const { return value; }
    const R* operator->() const { return &value; }
    static Extracted<Form> extract(const Request& req);
};

// Non-template parts of the extractors.
Response path_refusal(std::string reason);
Response query_refusal(std::string reason);
Response form_refusal(std::string reason);
Response form_type_refusal();
bool is_form_content_type(std::string_view content_type);
const std::string* first_path_param(const Request& req);

template <class T>
Extracted<Path<T>> Path<T>::extract(const Request& req) {
    const std::string* raw = first_path_param(req);
    if (!raw) return std::unexpected(path_refusal("no path parameter"));
    if constexpr (std::is_same_v<T, std::string>) {
        return Path{*raw};
    } else {
        auto v = parse_decimal<T>(*raw);
        if (!v) return std::unexpected(path_refusal("cannot parse `" + *raw + "` as a number: " + v.error()));
        return Path{*v};
    }
}

template <class R>
Extracted<Query<R>> Query<R>::extract(const Request& req) {
    auto params = parse_urlencoded(req.raw_query);
    if (!params) return std::unexpected(query_refusal(std::move(params.error())));
    auto rec = decode_record<R>(*params);
    if (!rec) return std::unexpected(query_refusal(std::move(rec.error())));
    return Query{std::move(*rec)};
}

template <class R>
Extracted<Form<R>> Form<R>::extract(const Request& req) {
    if (!is_form_content_type(req.content_type)) return std::unexpected(form_type_refusal());
    auto params = parse_urlencoded(req.body);
    if (!params) return std::unexpected(form_refusal(std::move(params.error())));
    auto rec = decode_record<R>(*params);
    if (!rec) return std::unexpected(form_refusal(std::move(rec.error())));
    return Form{std::move(*rec)};
}

// ----------------------------------------------------------------- handlers

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

namespace detail {

template <class... A, std::size_t... I>
boost::asio::awaitable<Response> call_extracted(boost::asio::awaitable<Response> (*f)(Request&, A...), Request& req,
                                                std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> args;
    std::optional<Response> refusal;
    (
        [&] {
            if (refusal) return;
            using T = std::tuple_element_t<I, std::tuple<A...>>;
            auto r = T::extract(req);
            if (r)
                std::get<I>(args).emplace(std::move(*r));
            else
                refusal.emplace(std::move(r.error()));
        }(),
        ...);
    if (refusal) return ready(std::move(*refusal));
    return f(req, std::move(*std::get<I>(args))...);
}

}  // namespace detail

// Wraps a handler so that its extractors run first.
template <class... A>
Handler handler(boost::asio::awaitable<Response> (*f)(Request&, A...)) {
    return [f](Request& req) { return detail::call_extracted(f, req, std::index_sequence_for<A...>{}); };
}

}  // namespace corvane::web
