/*
 * Keeps cookie sessions in an in-memory map guarded by one mutex, with each record held as JSON
 * text plus an expiry. SessionStore::open reads the Cookie header, checks that the id has the
 * right shape, and looks up a record that has not expired. It erases an expired record it finds on
 * the way, then hands the Session a copy of the record's text. The Session parses that text into a
 * JSON object, and get_* and set work on that object. commit hands the serialized object back to
 * SessionStore::save, which draws an id when the session has none, stamps a new expiry and now and
 * then sweeps expired records. The store must be owned by a shared_ptr, because open calls
 * shared_from_this and each Session keeps its store alive.
 */
#include "web_admin/session.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "core/logging.hpp"

namespace corvane::web {
namespace {
constexpr std::string_view kLogModule = log::kWebSessionModule;

// The text form of an id: 22 characters of the base64url alphabet.
bool is_id_text(std::string_view s) {
    // 16 random bytes are 128 bits, and at 6 bits per base64url character that needs 22 characters
    // without padding. Cookie text of any other shape is turned away before it is copied into a
    // map key.
    if (s.size() != 22) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The value of the first cookie called `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    // Splits on ';', trims spaces and tabs, and skips pieces without '='. The name is compared
    // exactly, so case matters. For example, "a=1; id=\"x\"" yields x, and "id=" yields an empty
    // value, which is_id_text then refuses.
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (pair.substr(0, eq) != name) continue;
        std::string_view value = pair.substr(eq + 1);
        // Quotes are stripped only when both ends carry one, so a lone quote stays in the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

}  // namespace

struct Session::Data {
    boost::json::object values;
};

// Records are keyed by session id. next_sweep starts at the clock's epoch, so the first save
// always sweeps.
struct SessionStore::Impl {
    struct Record {
        std::string data_json;
        Clock::time_point expiry;
    };
    std::function<Clock::time_point()> now;
    // It is mutable so that the const size() can lock it too.
    mutable std::mutex mutex;
    std::unordered_map<std::string, Record> records;
    Clock::time_point next_sweep{};
};

Result<std::string> new_session_id() {
    auto bytes = os_random_bytes(16);
    if (!bytes) return fail(bytes.error().context("cannot draw a session id"));
    return base64url_encode_nopad(*bytes);
}

SessionStore::SessionStore(std::function<Clock::time_point()> now) : impl_(std::make_unique<Impl>()) {
    impl_->now = std::move(now);
}

SessionStore::~SessionStore() = default;

std::size_t SessionStore::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

std::string SessionStore::cookie_for(std::string_view id) {
    return std::string(kSessionCookie) + "=" + std::string(id) + "; HttpOnly; SameSite=Lax; Path=/";
}

// shared_from_this throws std::bad_weak_ptr when the store is not owned by a shared_ptr. A record
// whose expiry equals now counts as expired, which matches the sweep's "<= now" test.
std::unique_ptr<Session> SessionStore::open(std::string_view cookie_header) {
    auto self = shared_from_this();
    auto value = cookie_value(cookie_header, kSessionCookie);
    if (value && is_id_text(*value)) {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->records.find(std::string(*value));
        if (it != impl_->records.end()) {
            if (it->second.expiry > impl_->now())
                return std::make_unique<Session>(self, std::string(*value), it->second.data_json);
            // Erasing an expired record here frees it without waiting for the next sweep in save.
            impl_->records.erase(it);
        }
    }
    // Any cookie that is missing, malformed, unknown or expired gives an empty session without an
    // id. Only a later commit draws an id for it.
    return std::make_unique<Session>(self, std::nullopt, std::string());
}

Result<std::string> SessionStore::save(const std::optional<std::string>& id, std::string data_json) {
    std::string key;
    if (id) {
        key = *id;
    } else {
        // The id is drawn before the lock is taken, so reading the random source never holds the
        // mutex.
        auto fresh = new_session_id();
        if (!fresh) return fail(fresh.error());
        key = std::move(*fresh);
    }
    std::lock_guard lock(impl_->mutex);
    auto now = impl_->now();
    // Expired records only take memory: drop them now and then.
    if (now >= impl_->next_sweep) {
        std::erase_if(impl_->records, [&](const auto& r) { return r.second.expiry <= now; });
        // Sweeps run at most once per minute of the store's clock, and only when a save happens.
        impl_->next_sweep = now + std::chrono::minutes(1);
    }
    // This inserts or overwrites the record and restarts its lifetime at now plus 14 days. A
    // record that was removed meanwhile comes back under the same id.
    impl_->records[key] = Impl::Record{std::move(data_json), now + kSessionLifetime};
    return key;
}

void SessionStore::remove(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    impl_->records.erase(id);
}

// An empty text leaves the object empty. Text that does not parse as a JSON object is logged, and
// the session starts empty but keeps its id.
Session::Session(std::shared_ptr<SessionStore> store, std::optional<std::string> id, std::string data_json)
    : store_(std::move(store)), id_(std::move(id)), data_(std::make_unique<Data>()) {
    if (!data_json.empty()) {
        boost::system::error_code ec;
        auto v = boost::json::parse(data_json, ec);
        if (!ec && v.is_object()) data_->values = std::move(v.as_object());
        else LOG_ERROR("Session record does not decode", log::display("id", *id_));
    }
}

Session::~Session() = default;

// A value of another JSON type gives nullopt, and no conversion is tried.
std::optional<bool> Session::get_bool(std::string_view key) const {
    auto it = data_->values.find(key);
    if (it == data_->values.end() || !it->value().is_bool()) return std::nullopt;
    return it->value().as_bool();
}

std::optional<std::string> Session::get_string(std::string_view key) const {
    auto it = data_->values.find(key);
    if (it == data_->values.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
}

void Session::set(std::string_view key, bool value) {
    // changed_ is set even when the stored value was already equal, so the next commit saves and
    // renews the expiry.
    data_->values[key] = value;
    changed_ = true;
}

void Session::set(std::string_view key, std::string_view value) {
    data_->values[key] = boost::json::string(value);
    changed_ = true;
}

// destroyed_ makes every later commit a no-op, even after further set calls, so a logout cannot be
// saved back.
void Session::destroy() {
    destroyed_ = true;
    changed_ = false;
    data_->values.clear();
    if (id_) store_->remove(*id_);
    id_.reset();
}

Result<std::optional<std::string>> Session::commit() {
    // An empty optional means no Set-Cookie header is needed.
    if (!changed_ || destroyed_) return std::optional<std::string>{};
    auto id = store_->save(id_, boost::json::serialize(data_->values));
    // On failure, id_ and changed_ are left as they were, so a later commit tries again.
    if (!id) return fail(id.error());
    id_ = *id;
    changed_ = false;
    // For example, a new session after set("x", true) gets "id=<22 characters>; HttpOnly;
    // SameSite=Lax; Path=/".
    return std::optional<std::string>(SessionStore::cookie_for(*id_));
}

}  // namespace corvane::web
