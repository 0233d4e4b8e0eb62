// Cookie sessions with an in-memory store.
//
// A session id is 16 bytes from the operating system's random source, sent
// as 22 characters of base64url in the cookie "id" (Path=/, HttpOnly,
// SameSite=Lax; no expiry, so the browser keeps it until it closes). A
// record lives 14 days from its last save; reading it never extends that.
// Records are saved only when a handler changed them and the answer is not
// a server error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::web {

inline constexpr std::string_view kSessionCookie = "id";
inline constexpr std::chrono::seconds kSessionLifetime{14 * 24 * 3600};

class SessionStore;

// The session of one request: the record named by the request's cookie, or
// an empty session without an id.
class Session {
public:
    Session(std::shared_ptr<SessionStore> store, std::optional<std::string> id, std::string data_json);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The value under `key` when it is a JSON boolean.
    std::optional<bool> get_bool(std::string_view key) const;
    // The value under `key` when it is a JSON string.
    std::optional<std::string> get_string(std::string_view key) const;
    void set(std::string_view key, bool value);
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }

    // Removes the record from the store (logout); later requests with the
    // same cookie find no record. A session without an id is left alone.
    void destroy();

    const std::optional<std::string>& id() const { return id_; }
    bool changed() const { return changed_; }

    // After the handler: saves a changed session (drawing an id when it has
    // none) and returns the Set-Cookie value; nullopt when nothing was to be
    // saved. Fails when no id could be drawn.
    Result<std::optional<std::string>> commit();

private:
    struct Data;
    std::shared_ptr<SessionStore> store_;
    std::optional<std::string> id_;
    std::unique_ptr<Data> data_;
    bool changed_ = false;
    bool destroyed_ = false;
};

class SessionStore : public std::enable_shared_from_this<SessionStore> {
public:
    using Clock = std::chrono::system_clock;
    // `now` is the store's clock (replaced in tests).
    explicit SessionStore(std::function<Clock::time_point()> now = Clock::now);
    ~SessionStore();

    // The session for a request's Cookie header (all of its cookies).
    std::unique_ptr<Session> open(std::string_view cookie_header);

    // The number of records held (expired ones may still be among them
    // until the next sweep).
    std::size_t size() const;

    // The cookie value for a session id.
    static std::string cookie_for(std::string_view id);

private:
    friend class Session;
    Result<std::string> save(const std::optional<std::string>& id, std::string data_json);
    void remove(const std::string& id);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh id: 16 random bytes, base64url without padding.
Result<std::string> new_session_id();

}  // namespace corvane::web
