// A small blocking IMAP4rev1 client over implicit TLS: tagged commands,
// quoted strings, and one response parser for atoms, quoted strings,
// literals, NIL and nested lists.
//
//     auto c = TRY(imap::Client::connect(host, port));   // TLS + greeting
//     TRY(c.login(user, password));
//     auto box = TRY(c.select("INBOX"));
//     auto uids = TRY(c.uid_search("ALL"));
//     auto fetched = TRY(c.uid_fetch("1:500", "(UID ENVELOPE FLAGS)"));
//     TRY(c.logout());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/tls_client.hpp"

namespace corvane::imap {

// One value of a server response.
struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Nil;
    std::string text;          // the atom, or the bytes of a quoted string or literal
    std::vector<Value> items;  // the members of a list

    bool is_list() const { return kind == Kind::List; }
    bool is_nil() const { return kind == Kind::Nil; }
    bool is_string() const { return kind == Kind::String; }
    // An atom equal to `name` ignoring ASCII case.
    bool is_atom(std::string_view name) const;
    // An atom of decimal digits that fits 32 bits.
    std::optional<std::uint32_t> as_u32() const;
};

// One response: a greeting, an untagged status or data response, a
// continuation request, or the tagged completion of a command.
struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;                      // "*", "+" or the command's tag
    std::optional<std::uint32_t> number;  // "* 12 FETCH ...", "* 3 EXISTS"
    std::string name;                     // upper-cased: "OK", "NO", "FETCH", "SEARCH", ...
    // Status responses (OK, NO, BAD, BYE, PREAUTH) and continuations:
    std::string code;  // the text between [ and ], without the brackets
    std::string text;  // the human-readable rest
    // Data responses: the values after the name.
    std::vector<Value> data;

    bool is_status() const;
    // The value that follows `item` (ignoring ASCII case) in the attribute
    // list of a FETCH response; nullptr when absent.
    const Value* fetch_item(std::string_view item) const;
};

// Parses one complete response as read from the wire (literals embedded as
// "{n}\r\n" followed by their n bytes), without its final CR LF.
Result<Response> parse_response(std::string_view raw);

// The quoted-string form of `text` (backslash and double quote escaped).
// Text holding CR, LF or NUL cannot be quoted.
Result<std::string> quote(std::string_view text);

struct SelectInfo {
    std::uint32_t uidvalidity = 0;  // 0 when the server reported none
    std::uint32_t exists = 0;
};

class Client {
public:
    // Opens the TLS connection and reads the server greeting.
    static Result<Client> connect(const std::string& host, std::uint16_t port, const TlsClientOptions& options = {});

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    Status login(std::string_view username, std::string_view password);
    Result<SelectInfo> select(std::string_view mailbox);
    // "UID SEARCH {criteria}": the UIDs of every SEARCH response.
    Result<std::vector<std::uint32_t>> uid_search(std::string_view criteria);
    // "UID FETCH {set} {items}": the FETCH responses in the order received.
    Result<std::vector<Response>> uid_fetch(std::string_view set, std::string_view items);
    // "UID STORE {set} {action}", e.g. action "+FLAGS (\Seen)"; the FETCH
    // responses that follow are read and dropped.
    Status uid_store(std::string_view set, std::string_view action);
    // LOGOUT, then closes the TLS session. A refused LOGOUT is an error.
    Status logout();

    // Sends one tagged command and reads up to its tagged completion;
    // returns the untagged responses on OK, the completion as error otherwise.
    Result<std::vector<Response>> command(std::string_view text);

    struct Conn;

private:
    explicit Client(std::unique_ptr<Conn> conn);
    std::unique_ptr<Conn> conn_;
};

}  // namespace corvane::imap
