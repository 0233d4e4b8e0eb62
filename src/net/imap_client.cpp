/*
 * A blocking IMAP client. Client::connect opens TLS into a Conn and reads the greeting. command()
 * writes a tagged line, then calls Conn::next until the completion comes. Conn::next reads one raw
 * response through read_response and fill, which copy any announced literals in, and
 * parse_response turns it into a Response of Values built by Parser. Conn holds the only read
 * buffer with its consumed offset `start`, the tag counter and the last BYE text. Commands run one
 * at a time, because command() consumes every response up to its own completion.
 */
#include "net/imap_client.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace corvane::imap {
namespace {

// Bounds on what one server response may make us hold in memory.
constexpr std::size_t kMaxLineBytes = 64u << 20;       // one line between literals
// Checked in read_response before each append of a line or a literal, so the raw string never
// passes 1 GiB.
constexpr std::size_t kMaxResponseBytes = 1u << 30;    // a response with its literals
// list() checks this against the depth of enclosing lists. A top-level list has depth 0, so at
// most 64 nested levels parse.
constexpr int kMaxNesting = 64;                        // parenthesised lists inside each other

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// is_digits rejects empty text and signs first. from_chars then rejects overflow, so "4294967296"
// gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!is_digits(s)) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// If `line` ends with a literal announcement "{n}" (or "{n+}", "~{n}"),
// returns n.
std::optional<std::size_t> trailing_literal(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The text between '{' and the final '}'. For "BODY[] {12}" this is "12", and for "~{5}" rfind
    // still finds the brace, giving "5".
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // Empty braces or more than 12 digits mean no literal, and the line is returned as it stands.
    if (!is_digits(digits) || digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
}

// Walks one raw response with a single offset pos_. value() picks a form by its first character,
// and list() passes the depth down so nesting stays bounded.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    bool done() const { return pos_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[pos_]; }
    // The unconsumed tail, empty once done(). parse_response hands it to parse_resp_text.
    std::string_view rest() const { return s_.substr(std::min(pos_, s_.size())); }
    void skip_spaces() {
        while (!done() && s_[pos_] == ' ') ++pos_;
    }

    // A run of characters up to the next space (the tag, a number, a name).
    std::string_view word() {
        std::size_t start = pos_;
        while (!done() && s_[pos_] != ' ') ++pos_;
        return s_.substr(start, pos_ - start);
    }

    Result<Value> value(int depth = 0) {
        if (done()) return fail("unexpected end of response");
        char c = s_[pos_];
        if (c == '(') return list(depth);
        if (c == '"') return quoted();
        // '~' starts a literal only when '{' follows it; otherwise it falls through to atom().
        if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) return literal();
        if (c == ')') return failf("unexpected ')' at offset {}", pos_);
        return atom();
    }

    // Values up to the end of the response.
    Result<std::vector<Value>> values() {
        std::vector<Value> out;
        skip_spaces();
        while (!done()) {
            // The first parse error is returned and the values parsed so far are dropped.
            out.push_back(TRY(value()));
            skip_spaces();
        }
        return out;
    }

private:
    Result<Value> list(int depth) {
        if (depth >= kMaxNesting) return fail("response lists nested too deeply");
        ++pos_;  // '('
        Value v;
        v.kind = Value::Kind::List;
        while (true) {
            skip_spaces();
            if (done()) return fail("unterminated list in response");
            if (s_[pos_] == ')') {
                ++pos_;
                return v;
            }
            // No space is required between items, so "(a(b))" parses as a list holding an atom and
            // a list.
            v.items.push_back(TRY(value(depth + 1)));
        }
    }

    // A backslash keeps the next character as it is, so the quoted form "a\"b" yields the text
    // a"b.
    Result<Value> quoted() {
        ++pos_;  // '"'
        Value v;
        v.kind = Value::Kind::String;
        while (true) {
            if (done()) return fail("unterminated quoted string in response");
            char c = s_[pos_++];
            if (c == '"') return v;
            if (c == '\\') {
                if (done()) return fail("unterminated quoted string in response");
                c = s_[pos_++];
            }
            v.text += c;
        }
    }

    // Expects the layout read_response builds: "{n}", then CR LF, then exactly n bytes. For
    // "{3}\r\nabc" the text is "abc", and pos_ ends after the c.
    Result<Value> literal() {
        if (s_[pos_] == '~') ++pos_;
        auto close = s_.find('}', pos_);
        if (close == std::string_view::npos) return fail("malformed literal in response");
        std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
        if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
        if (!is_digits(digits) || digits.size() > 12) return fail("malformed literal in response");
        std::size_t n = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        pos_ = close + 1;
        // read_response puts CR LF after each announcement line, so the CR LF found here was added
        // there.
        if (s_.substr(pos_, 2) != "\r\n") return fail("literal not followed by CRLF");
        pos_ += 2;
        // Compared by subtraction so that a large n cannot overflow pos_ + n.
        if (s_.size() - pos_ < n) return fail("literal shorter than announced");
        Value v;
        v.kind = Value::Kind::String;
        v.text.assign(s_.substr(pos_, n));
        pos_ += n;
        return v;
    }

    Result<Value> atom() {
        std::size_t start = pos_;
        while (!done()) {
            char c = s_[pos_];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
            // Everything up to the next ']' joins the atom, spaces and parentheses included, and
            // scanning goes on after it. "BODY[]<0>" therefore stays one atom.
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (FROM TO)] belongs to the atom.
                auto close = s_.find(']', pos_);
                if (close == std::string_view::npos) return fail("unterminated '[' in response");
                pos_ = close + 1;
                continue;
            }
            ++pos_;
        }
        if (pos_ == start) return failf("unexpected character at offset {}", pos_);
        Value v;
        v.text.assign(s_.substr(start, pos_ - start));
        // NIL in any letter case becomes Kind::Nil with empty text.
        v.kind = ascii_iequals(v.text, "NIL") ? Value::Kind::Nil : Value::Kind::Atom;
        if (v.is_nil()) v.text.clear();
        return v;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool is_status_name(std::string_view name) {
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

// resp-text: an optional "[code]" and free text.
void parse_resp_text(std::string_view rest, Response& r) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a closing ']', the '[' is left as part of the free text.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close != std::string_view::npos) {
            r.code.assign(rest.substr(1, close - 1));
            rest.remove_prefix(close + 1);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        }
    }
    r.text.assign(rest);
}

// "NO [CODE] text" for error messages.
std::string completion_text(const Response& r) {
    std::string out = r.name;
    if (!r.code.empty()) out += " [" + r.code + "]";
    if (!r.text.empty()) out += " " + r.text;
    return out;
}

// The upper-cased command word, used to prefix error messages. With UID the second word is kept
// too: "uid fetch 1:5 FLAGS" gives "UID FETCH".
std::string command_name(std::string_view text) {
    std::string_view first = text.substr(0, text.find(' '));
    if (ascii_iequals(first, "UID")) {
        auto second = text.substr(4);
        return "UID " + ascii_upper(second.substr(0, second.find(' ')));
    }
    return ascii_upper(first);
}

}  // namespace

// ---- values and responses ------------------------------------------------

bool Value::is_atom(std::string_view name) const { return kind == Kind::Atom && ascii_iequals(text, name); }

std::optional<std::uint32_t> Value::as_u32() const {
    if (kind != Kind::Atom) return std::nullopt;
    return parse_u32(text);
}

bool Response::is_status() const { return is_status_name(name); }

const Value* Response::fetch_item(std::string_view item) const {
    if (name != "FETCH" || data.empty() || !data[0].is_list()) return nullptr;
    const auto& attrs = data[0].items;
    // Attributes come in name/value pairs. A trailing name without a value is never matched: in
    // (UID 7 FLAGS) only UID is found.
    for (std::size_t i = 0; i + 1 < attrs.size(); i += 2)
        if (attrs[i].is_atom(item)) return &attrs[i + 1];
    return nullptr;
}

Result<Response> parse_response(std::string_view raw) {
    Response r;
    Parser p(raw);
    // Checked before reading the tag, because a continuation has no tag, only '+' and resp-text.
    if (raw.starts_with('+')) {
        r.kind = Response::Kind::Continuation;
        r.tag = "+";
        parse_resp_text(raw.substr(1), r);
        return r;
    }
    r.tag.assign(p.word());
    if (r.tag.empty()) return fail("empty response line");
    p.skip_spaces();
    r.kind = r.tag == "*" ? Response::Kind::Untagged : Response::Kind::Tagged;
    std::string_view first = p.word();
    // Only untagged responses take a leading number, as in "* 3 EXISTS". A tagged "A1 3 OK"
    // becomes a tagged response named "3" and fails below.
    if (r.kind == Response::Kind::Untagged && is_digits(first)) {
        r.number = parse_u32(first);
        if (!r.number) return fail("message number out of range in response");
        p.skip_spaces();
        first = p.word();
    }
    if (first.empty()) return fail("response without a name");
    r.name = ascii_upper(first);
    if (r.is_status()) {
        if (r.number) return fail("status response with a message number");
        parse_resp_text(p.rest(), r);
        return r;
    }
    // A tagged line must be a completion (OK, NO, BAD, …). Anything else there is refused.
    if (r.kind == Response::Kind::Tagged) return failf("malformed completion: {}", r.name);
    r.data = TRY(p.values());
    return r;
}

Result<std::string> quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // A quoted string cannot carry these bytes. Empty text quotes to a pair of double quotes.
        if (c == '\r' || c == '\n' || c == '\0') return fail("holds a line break or NUL and cannot be sent");
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// ---- the connection --------------------------------------------------------

struct Client::Conn {
    std::unique_ptr<TlsClient> tls;
    // Shared by every response read on the connection, so bytes past one response wait here for
    // the next.
    std::string buffer;  // bytes read but not yet consumed
    // Offset of the first unconsumed byte in `buffer`.
    std::size_t start = 0;
    unsigned next_tag = 1;
    // Set by next() from an untagged BYE, then used in fill()'s close error.
    std::string bye;  // the text of a BYE the server sent, for the error that follows

    Status fill() {
        // Resets the buffer once everything is consumed. It also drops the consumed prefix once it
        // passes 1 MiB, so the buffer does not grow for ever on a long session.
        if (start > 0 && start == buffer.size()) {
            buffer.clear();
            start = 0;
        } else if (start > (1u << 20)) {
            buffer.erase(0, start);
            start = 0;
        }
        char chunk[64 * 1024];
        auto n = tls->read_some(chunk, sizeof chunk);
        if (!n) return fail(n.error());
        // A read of zero bytes is the server's close. A BYE seen earlier is added to explain it.
        if (*n == 0) {
            if (!bye.empty()) return failf("connection closed by the server: {}", bye);
            return fail("connection closed by the server");
        }
        buffer.append(chunk, *n);
        return {};
    }

    // One response with its literals, without the final CR LF.
    Result<std::string> read_response() {
        std::string raw;
        while (true) {
            // One line.
            // Offsets are kept relative to `start`: fill() may move the buffer.
            std::size_t scanned = 0;
            std::size_t lf;
            // Search resumes past the bytes already scanned, so a long line is not rescanned after
            // each 64 KiB read.
            while ((lf = buffer.find('\n', start + scanned)) == std::string::npos) {
                scanned = buffer.size() - start;
                if (scanned > kMaxLineBytes) return fail("response line too long");
                TRY(fill());
            }
            std::size_t end = lf;
            // Takes off a CR before the LF. A bare LF ends a line as well.
            if (end > start && buffer[end - 1] == '\r') --end;
            std::string_view line(buffer.data() + start, end - start);
            if (raw.size() + line.size() > kMaxResponseBytes) return fail("response too large");
            raw.append(line);
            start = lf + 1;
            auto n = trailing_literal(line);
            if (!n) return raw;
            if (raw.size() + *n > kMaxResponseBytes) return fail("response too large");
            // Puts back the line end the literal announcement had, so Parser::literal finds it.
            raw += "\r\n";
            std::size_t need = *n;
            while (need > 0) {
                // Reads more only when the buffer is used up. A literal already buffered is copied
                // without a read.
                if (start == buffer.size()) TRY(fill());
                std::size_t take = std::min(need, buffer.size() - start);
                raw.append(buffer, start, take);
                start += take;
                need -= take;
            }
        }
    }

    Result<Response> next() {
        auto raw = TRY(read_response());
        auto r = parse_response(raw);
        if (!r) return failf("malformed response from the server: {}", r.error());
        // Kept for the error of a close that follows.
        if (r->kind == Response::Kind::Untagged && r->name == "BYE") bye = completion_text(*r);
        return r;
    }
};

Client::Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect(const std::string& host, std::uint16_t port, const TlsClientOptions& options) {
    auto conn = std::make_unique<Conn>();
    conn->tls = TRY(TlsClient::connect(host, port, options));
    auto greeting = conn->next();
    if (!greeting) return failf("cannot read the server greeting: {}", greeting.error());
    // Only an untagged OK or PREAUTH is accepted. An untagged BYE, a tagged line or a continuation
    // ends here with its completion text.
    if (greeting->kind != Response::Kind::Untagged || (greeting->name != "OK" && greeting->name != "PREAUTH"))
        return failf("server refused the connection: {}", completion_text(*greeting));
    return Client(std::move(conn));
}

Result<std::vector<Response>> Client::command(std::string_view text) {
    // Tags run C1, C2, … per connection. The counter advances even when the write fails.
    std::string tag = fmt::format("C{}", conn_->next_tag++);
    std::string line = fmt::format("{} {}\r\n", tag, text);
    auto name = command_name(text);
    if (Status st = conn_->tls->write_all(line); !st) return failf("{} failed: {}", name, st.error());
    std::vector<Response> untagged;
    while (true) {
        auto r = conn_->next();
        if (!r) return failf("{} failed: {}", name, r.error());
        switch (r->kind) {
            case Response::Kind::Untagged:
                untagged.push_back(std::move(*r));
                break;
            case Response::Kind::Continuation:
                // We never send literals, so nothing is waiting for one.
                return failf("{} failed: unexpected continuation request", name);
            case Response::Kind::Tagged:
                // A completion for another tag is an error, not skipped.
                if (r->tag != tag) return failf("{} failed: completion for unknown tag {}", name, r->tag);
                // NO or BAD becomes the error text, and the untagged responses gathered so far are
                // dropped.
                if (r->name != "OK") return failf("{} failed: {}", name, completion_text(*r));
                return untagged;
        }
    }
}

Status Client::login(std::string_view username, std::string_view password) {
    auto user = quote(username);
    if (!user) return failf("LOGIN failed: the user name {}", user.error());
    auto pass = quote(password);
    if (!pass) return failf("LOGIN failed: the password {}", pass.error());
    TRY(command("LOGIN " + *user + " " + *pass));
    return {};
}

Result<SelectInfo> Client::select(std::string_view mailbox) {
    auto name = TRY(quote(mailbox));
    auto responses = TRY(command("SELECT " + name));
    SelectInfo info;
    for (const auto& r : responses) {
        if (r.name == "OK" && !r.code.empty()) {
            std::string_view code = r.code;
            auto sp = code.find(' ');
            // A code such as "UIDVALIDITY 3857529045". A value that does not parse as 32 bits
            // leaves 0.
            if (ascii_iequals(code.substr(0, sp), "UIDVALIDITY") && sp != std::string_view::npos)
                info.uidvalidity = parse_u32(code.substr(sp + 1)).value_or(0);
        } else if (r.name == "EXISTS" && r.number) {
            // When several EXISTS responses arrive, the last one wins.
            info.exists = *r.number;
        }
    }
    return info;
}

Result<std::vector<std::uint32_t>> Client::uid_search(std::string_view criteria) {
    auto responses = TRY(command(fmt::format("UID SEARCH {}", criteria)));
    std::vector<std::uint32_t> uids;
    for (const auto& r : responses) {
        if (r.name != "SEARCH") continue;
        for (const auto& v : r.data)
            if (auto n = v.as_u32()) uids.push_back(*n);
    }
    return uids;
}

Result<std::vector<Response>> Client::uid_fetch(std::string_view set, std::string_view items) {
    auto responses = TRY(command(fmt::format("UID FETCH {} {}", set, items)));
    // Drops the other untagged responses, such as EXISTS or flag updates, that the server sends
    // alongside.
    std::erase_if(responses, [](const Response& r) { return r.name != "FETCH"; });
    return responses;
}

Status Client::uid_store(std::string_view set, std::string_view action) {
    TRY(command(fmt::format("UID STORE {} {}", set, action)));
    return {};
}

Status Client::logout() {
    TRY(command("LOGOUT"));
    // Reached only after a tagged OK. A refused LOGOUT returns before the TLS shutdown.
    conn_->tls->shutdown();
    return {};
}

}  // namespace corvane::imap
