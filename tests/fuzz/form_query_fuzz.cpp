// Fuzzes the console's typed extraction: arbitrary bytes are decoded as a
// query string, as a URL-encoded form body, as a content type, as a number
// and as a path parameter, into the records the handlers take.
//
// Checked for every input:
// - the pair decoder agrees with an independent decoder of the
//   application/x-www-form-urlencoded format (split at '&', first '=',
//   '+' is a space, "%XY" is a byte, any other '%' stays) and yields UTF-8;
// - encoding the decoded pairs and decoding again gives the same pairs;
// - numbers parse exactly as std::from_chars reads them, with the console's
//   four error texts;
// - every record either decodes, and then re-encodes to a text that decodes
//   to the same record, or is refused with its status and one of the known
//   reasons, and that reason is true of the input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/text.hpp"
#include "web_admin/handlers.hpp"

namespace {

using namespace corvane::web;

void check(bool ok) {
    if (!ok) std::abort();
}

// ------------------------------------------------------------ references

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string reference_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The decoder's contract, written plainly: empty pieces and pieces that
// decode to an empty key and an empty value are skipped.
Params reference_decode(std::string_view text) {
    Params out;
    while (true) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string key = corvane::utf8_make_valid(reference_unescape(piece.substr(0, eq)));
            std::string value =
                eq == std::string_view::npos ? std::string() : corvane::utf8_make_valid(reference_unescape(piece.substr(eq + 1)));
            if (!key.empty() || !value.empty()) out.emplace_back(std::move(key), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The form encoding of a browser: letters, digits and "*-._" stay, a space
// becomes '+', every other byte "%XY".
std::string form_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string encode_params(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += form_encode(k) + "=" + form_encode(v);
    }
    return out;
}

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// What parse_decimal<T> must answer, from std::from_chars.
template <class T>
std::expected<T, std::string_view> reference_decimal(std::string_view s) {
    if (s.empty()) return std::unexpected(kEmpty);
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || (negative && std::is_unsigned_v<T>)) return std::unexpected(kDigit);
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(kDigit);
    // from_chars takes the '-' but not a '+'.
    std::string_view text = negative ? s : digits;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(negative ? kSmall : kLarge);
    check(ec == std::errc() && end == text.data() + text.size());
    return value;
}

template <class T>
void check_decimal(std::string_view s) {
    auto got = parse_decimal<T>(s);
    auto want = reference_decimal<T>(s);
    check(got.has_value() == want.has_value());
    if (want)
        check(*got == *want);
    else
        check(got.error() == want.error());
}

// --------------------------------------------------------------- records

template <class T>
struct member_info {
    static constexpr bool optional = false;
    using inner = T;
};
template <class T>
struct member_info<std::optional<T>> {
    static constexpr bool optional = true;
    using inner = T;
};

template <class R, class F>
void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, R::fields);
}

template <class R>
bool same_record(const R& a, const R& b) {
    bool same = true;
    for_each_field<R>([&](const auto& f) { same = same && a.*(f.member) == b.*(f.member); });
    return same;
}

template <class R>
Params record_params(const R& r) {
    Params out;
    for_each_field<R>([&](const auto& f) {
        const auto& m = r.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        using V = typename member_info<M>::inner;
        const V* v = nullptr;
        if constexpr (member_info<M>::optional) {
            if (m) v = &*m;
        } else {
            v = &m;
        }
        if (!v) return;
        if constexpr (std::is_same_v<V, std::string>)
            out.emplace_back(std::string(f.name), *v);
        else
            out.emplace_back(std::string(f.name), std::to_string(*v));
    });
    return out;
}

std::size_t count_key(const Params& params, std::string_view key) {
    std::size_t n = 0;
    for (const auto& [k, v] : params) n += k == key;
    return n;
}

// A refusal reason must name something true of the pairs it was given.
template <class R>
void check_reason(const Params& params, std::string_view reason) {
    bool explained = false;
    for_each_field<R>([&](const auto& f) {
        using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
        using V = typename member_info<M>::inner;
        std::size_t n = count_key(params, f.name);
        std::string name(f.name);
        if (reason == "duplicate field `" + name + "`" && n >= 2) explained = true;
        if (reason == "missing field `" + name + "`" && n == 0 && !member_info<M>::optional) explained = true;
        if constexpr (!std::is_same_v<V, std::string>) {
            for (const auto& [k, v] : params)
                if (k == f.name) {
                    auto r = reference_decimal<V>(v);
                    if (!r && r.error() == reason) explained = true;
                }
        }
    });
    check(explained);
}

// A decoded record holds, for every field, the one value its key had.
template <class R>
void check_decoded(const Params& params, const R& rec) {
    for_each_field<R>([&](const auto& f) {
        using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
        using V = typename member_info<M>::inner;
        const auto& m = rec.*(f.member);
        std::size_t n = count_key(params, f.name);
        check(n <= 1);
        if constexpr (member_info<M>::optional) check(m.has_value() == (n == 1));
        else check(n == 1);
        if (n == 0) return;
        const V& got = [&]() -> const V& {
            if constexpr (member_info<M>::optional) return *m;
            else return m;
        }();
        for (const auto& [k, v] : params)
            if (k == f.name) {
                if constexpr (std::is_same_v<V, std::string>) check(got == v);
                else check(reference_decimal<V>(v).value() == got);
            }
    });
}

template <class R>
void check_record(const Params& params) {
    auto rec = decode_record<R>(params);
    if (!rec) {
        check_reason<R>(params, rec.error());
        return;
    }
    check_decoded(params, *rec);
    // Re-encoded the way a browser posts it, the record decodes to itself.
    auto again_params = parse_urlencoded(encode_params(record_params(*rec)));
    check(again_params.has_value());
    auto again = decode_record<R>(*again_params);
    check(again.has_value() && same_record(*rec, *again));
}

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
constexpr std::string_view kFormPrefix = "Failed to deserialize form body: ";

template <class R>
void check_query(const Request& req, const Params& params) {
    auto q = Query<R>::extract(req);
    auto rec = decode_record<R>(params);
    check(q.has_value() == rec.has_value());
    if (q) {
        check(same_record(q->value, *rec));
        return;
    }
    const Response& r = q.error();
    check(r.status == 400 && r.content_type == kTextType);
    check(r.body == std::string(kQueryPrefix) + rec.error());
}

template <class R>
void check_form(const Request& req, const Params& params) {
    auto f = Form<R>::extract(req);
    if (!is_form_content_type(req.content_type)) {
        check(!f && f.error().status == 415 &&
              f.error().body == "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
        return;
    }
    auto rec = decode_record<R>(params);
    check(f.has_value() == rec.has_value());
    if (f) {
        check(same_record(f->value, *rec));
        return;
    }
    const Response& r = f.error();
    check(r.status == 422 && r.content_type == kTextType);
    check(r.body == std::string(kFormPrefix) + rec.error());
}

// The content type rule: the part before any ';', without surrounding
// spaces and tabs, is application/x-www-form-urlencoded in any letter case.
bool reference_form_type(std::string_view ct) {
    ct = ct.substr(0, ct.find(';'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!ct.empty() && blank(ct.front())) ct.remove_prefix(1);
    while (!ct.empty() && blank(ct.back())) ct.remove_suffix(1);
    return corvane::ascii_iequals(ct, "application/x-www-form-urlencoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The pair decoder is total and agrees with the reference.
    auto params = parse_urlencoded(text);
    check(params.has_value());
    check(*params == reference_decode(text));
    for (const auto& [k, v] : *params) check(is_utf8(k) && is_utf8(v) && !(k.empty() && v.empty()));
    auto again = parse_urlencoded(encode_params(*params));
    check(again.has_value() && *again == *params);

    // Numbers, for every width the records use and a few more.
    check_decimal<std::int8_t>(text);
    check_decimal<std::uint8_t>(text);
    check_decimal<std::int16_t>(text);
    check_decimal<std::uint16_t>(text);
    check_decimal<std::int32_t>(text);
    check_decimal<std::uint32_t>(text);
    check_decimal<std::int64_t>(text);
    check_decimal<std::uint64_t>(text);
    auto lenient = reference_decimal<std::int64_t>(text);
    check(id_or_zero(std::string(text)) == (lenient ? *lenient : 0));

    // The records of every form and query the console reads.
    check_record<LoginForm>(*params);
    check_record<EmployeeForm>(*params);
    check_record<RuleForm>(*params);
    check_record<MailListQuery>(*params);
    check_record<SettingsForm>(*params);
    check_record<SmtpTestForm>(*params);
    check_record<ImapTestForm>(*params);

    // The same bytes through the extractors: as a query string, as a form
    // body under the form content type, and as a content type of its own.
    Request req;
    req.raw_query = std::string(text);
    req.body = std::string(text);
    req.content_type = "application/x-www-form-urlencoded";
    auto id = req.query_value("id");
    std::optional<std::string> want_id;
    for (const auto& [k, v] : *params)
        if (k == "id" && !want_id) want_id = v;
    check(id == want_id);
    check_query<MailListQuery>(req, *params);
    check_form<LoginForm>(req, *params);
    check_form<EmployeeForm>(req, *params);
    check_form<RuleForm>(req, *params);
    check_form<SettingsForm>(req, *params);
    check_form<SmtpTestForm>(req, *params);
    check_form<ImapTestForm>(req, *params);

    check(is_form_content_type(text) == reference_form_type(text));
    req.content_type = std::string(text);
    check_form<LoginForm>(req, *params);

    req.path_params = {{"mail_id", std::string(text)}};
    auto path = Path<std::int64_t>::extract(req);
    auto want_path = reference_decimal<std::int64_t>(text);
    check(path.has_value() == want_path.has_value());
    if (path)
        check(*path.value() == *want_path);
    else
        check(path.error().status == 400 && path.error().body.starts_with("Invalid URL: "));
    return 0;
}
