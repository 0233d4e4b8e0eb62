// The admin web server: a plain-HTTP/1.1 listener on admin.bind_address and
// admin.port, one coroutine per connection on a strand of its own (at most
// ServerLimits::max_connections of them, at most max_connections_per_address
// of one client address), the Host check and the session
// layer around every request, and the routers of routes.cpp.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/components.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "net/listener.hpp"
#include "web_admin/host_check.hpp"
#include "web_admin/router.hpp"
#include "web_admin/server.hpp"
#include "web_admin/session.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "web_admin";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The console's forms are small; larger bodies are refused with 413.
constexpr std::uint32_t kBodyLimit = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The first read of a request takes at most this much.
constexpr std::size_t kFirstReadSize = 4096;

// Refused Host values are logged once each, up to this many distinct ones;
// past that (a flood of made-up names) one line per interval counts the rest.
constexpr std::size_t kLoggedHostsMax = 64;
// How much of a refused Host value a log line shows.
constexpr std::size_t kLoggedHostLength = 200;

// The framing policy every answer carries: no page of the console may be
// shown inside another page (clickjacking). The mail frame is a srcdoc
// document of the console's own page, which the policy does not govern.
constexpr std::string_view kFrameOptions = "DENY";
constexpr std::string_view kFrameAncestors = "frame-ancestors 'none'";

// The WARN lines of requests refused for their Host.
class HostRefusalLog {
public:
    void refused(std::optional<std::string_view> host) {
        std::lock_guard lock(mutex_);
        std::string key = host ? std::string(host->substr(0, kLoggedHostLength)) : std::string();
        if (logged_.contains(key)) return;
        if (logged_.size() < kLoggedHostsMax) {
            if (host)
                LOG_WARN("Request for another host refused", log::field("host", key));
            else
                LOG_WARN("Request without a Host header refused");
            logged_.insert(std::move(key));
            return;
        }
        ++unlogged_;
        if (!throttle_.due()) return;
        LOG_WARN("Requests for other hosts refused", log::field("unlogged", unlogged_));
        unlogged_ = 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::string> logged_;  // "" stands for a missing Host
    std::uint64_t unlogged_ = 0;
    net::LogThrottle throttle_;
};

struct Server {
    web::RouteTable routes;
    std::shared_ptr<web::SessionStore> sessions;
    AppState state;
    web::ServerLimits limits;
    web::ConsoleHosts hosts;
    HostRefusalLog host_refusals;
};

// The header value when the request has exactly one Host header.
std::optional<std::string_view> single_host(const http::request<http::string_body>& msg) {
    auto [it, end] = msg.equal_range(http::field::host);
    if (it == end || std::next(it) != end) return std::nullopt;
    return std::string_view(it->value());
}

template <class Fields>
void set_framing_policy(http::header<false, Fields>& out) {
    out.set("X-Frame-Options", kFrameOptions);
    std::string policy(out["Content-Security-Policy"]);
    if (policy.find("frame-ancestors") != std::string::npos) return;
    out.set("Content-Security-Policy", policy.empty() ? std::string(kFrameAncestors)
                                                      : policy + "; " + std::string(kFrameAncestors));
}

web::Method to_method(http::verb v) {
    switch (v) {
        case http::verb::get: return web::Method::Get;
        case http::verb::head: return web::Method::Head;
        case http::verb::post: return web::Method::Post;
        case http::verb::put: return web::Method::Put;
        case http::verb::delete_: return web::Method::Delete;
        case http::verb::patch: return web::Method::Patch;
        case http::verb::options: return web::Method::Options;
        default: return web::Method::Other;
    }
}

// The Host check, the session layer, the routers and the handler for one request.
asio::awaitable<web::Response> answer(Server& server, http::request<http::string_body>& msg,
                                      const std::string& client) {
    // A request for another host name (a rebound name of an attacker's
    // page) is refused before anything else looks at it.
    if (auto host = single_host(msg); !server.hosts.allows(host)) {
        server.host_refusals.refused(host);
        co_return web::empty(403);
    }

    auto target = boost::urls::parse_origin_form(std::string_view(msg.target()));
    if (!target) co_return web::empty(400);

    // A changing request from another origin is refused before the session
    // layer and any handler.
    std::optional<std::string_view> origin;
    if (auto it = msg.find(http::field::origin); it != msg.end()) origin = it->value();
    if (!web::origin_allowed(to_method(msg.method()), origin, msg[http::field::host])) {
        LOG_WARN("Cross-origin request refused", log::field("method", std::string(msg.method_string())),
                 log::field("path", std::string(target->encoded_path())), log::field("origin", std::string(*origin)));
        co_return web::empty(403);
    }

    std::string cookies;
    for (auto [it, end] = msg.equal_range(http::field::cookie); it != end; ++it) {
        if (!cookies.empty()) cookies += "; ";
        cookies += std::string_view(it->value());
    }
    auto session = server.sessions->open(cookies);

    // Every request works on its own copy of the state.
    AppState state = server.state;
    web::Request req;
    req.method = to_method(msg.method());
    req.path = std::string(target->encoded_path());
    if (req.path.empty()) req.path = "/";
    req.raw_query = std::string(target->encoded_query());
    req.content_type = std::string(msg[http::field::content_type]);
    req.body = std::move(msg.body());
    req.session = session.get();
    req.state = &state;
    req.client_address = client;

    web::Response res;
    try {
        res = co_await web::dispatch(server.routes, req);
    } catch (const std::exception& e) {
        LOG_ERROR("Request handler failed", log::field("path", req.path), log::field("error", std::string(e.what())));
        res = web::empty(500);
    }
    if (res.status < 500) {
        auto cookie = session->commit();
        if (!cookie) {
            LOG_ERROR("Failed to save session", log::field("error", cookie.error().message()));
            res = web::empty(500);
        } else if (*cookie) {
            res.header("Set-Cookie", std::move(**cookie));
        }
    }
    co_return res;
}

http::response<http::string_body> to_message(web::Response res, unsigned version, bool head) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (auto& [name, value] : res.headers) out.insert(name, value);
    std::size_t length = res.body.size();
    if (head) {
        // HEAD: the GET answer's headers, Content-Length included, and no body.
        out.content_length(length);
    } else {
        out.body() = std::move(res.body);
        out.prepare_payload();
    }
    set_framing_policy(out);
    return out;
}

asio::awaitable<void> write_plain(beast::tcp_stream& stream, http::status status, unsigned version,
                                  std::chrono::milliseconds timeout) {
    http::response<http::string_body> out{status, version};
    out.keep_alive(false);
    set_framing_policy(out);
    out.prepare_payload();
    stream.expires_after(timeout);
    co_await http::async_write(stream, out, use_tuple);
}

// The connection's place while it works at a request (from its whole head
// until its answer is written): a newer connection cannot take it meanwhile.
class AtWork {
public:
    explicit AtWork(net::ConnectionSlot& place) : place_(place), working_(place.begin_work()) {}
    ~AtWork() {
        if (working_) place_.end_work();
    }
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;
    // False when the place went to a newer connection first.
    bool held() const { return working_; }

private:
    net::ConnectionSlot& place_;
    bool working_;
};

// `place`: the connection's place, given back when it ends; a newer
// connection that takes it closes this one.
asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket,
                                       std::shared_ptr<net::ConnectionSlot> place, std::string client) {
    const auto held = std::move(place);
    beast::tcp_stream stream(std::move(socket));
    // Runs on this connection's strand; the stream outlives the place's use of it.
    held->on_evict([&stream] {
        beast::error_code ignored;
        stream.socket().close(ignored);
    });
    if (held->evicted()) co_return;
    beast::flat_buffer buffer;
    const auto idle = server->limits.idle_timeout;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);

        // The request's first bytes may take the idle time; from them on its
        // header and body must be complete by the request deadline.
        if (buffer.size() == 0) {
            stream.expires_after(idle);
            auto [fec, fn] = co_await stream.async_read_some(buffer.prepare(kFirstReadSize), use_tuple);
            if (fec) break;
            buffer.commit(fn);
        }
        const auto deadline = std::chrono::steady_clock::now() + server->limits.request_timeout;
        const auto read_bound = [&] { stream.expires_at(std::min(std::chrono::steady_clock::now() + idle, deadline)); };

        read_bound();
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)hn;
        if (hec) {
            // The parser checks a declared Content-Length against the body
            // limit while it reads the header: that is a 413 too.
            if (hec == http::error::header_limit) {
                co_await write_plain(stream, http::status::request_header_fields_too_large, 11, idle);
            } else if (hec == http::error::body_limit) {
                co_await write_plain(stream, http::status::payload_too_large, 11, idle);
            } else if (hec != http::error::end_of_stream && hec != beast::error::timeout && hec != asio::error::eof &&
                       hec != asio::error::connection_reset && hec != asio::error::operation_aborted) {
                co_await write_plain(stream, http::status::bad_request, 11, idle);
            }
            break;
        }
        AtWork at_work(*held);
        if (!at_work.held()) break;
        const auto& header = parser.get();
        unsigned version = header.version();
        if (auto cl = parser.content_length(); cl && *cl > kBodyLimit) {
            co_await write_plain(stream, http::status::payload_too_large, version, idle);
            break;
        }
        if (beast::iequals(header[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            stream.expires_after(idle);
            auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
            (void)cn;
            if (cec) break;
        }
        if (!parser.is_done()) {
            read_bound();
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
            (void)bn;
            if (bec) {
                if (bec == http::error::body_limit) co_await write_plain(stream, http::status::payload_too_large, version, idle);
                break;
            }
        }

        auto msg = parser.release();
        bool head = msg.method() == http::verb::head;
        bool keep_alive = msg.keep_alive();
        auto res = co_await answer(*server, msg, client);
        auto out = to_message(std::move(res), version, head);
        out.keep_alive(keep_alive);

        stream.expires_after(idle);
        auto [wec, wn] = co_await http::async_write(stream, out, use_tuple);
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<Status> run_admin_server(AppState state) {
    co_return co_await web::run_admin_server_with(std::move(state), {});
}

asio::awaitable<Status> web::run_admin_server_with(AppState state, ServerLimits limits) {
    // Steps: session store, routers, the console's host names, address,
    // log, bind, serve.
    auto server = std::make_shared<Server>();
    server->routes = web::build_route_table();
    server->sessions = std::make_shared<web::SessionStore>();
    server->state = std::move(state);
    server->limits = limits;
    // The machine's fully qualified name comes from the resolver: a
    // blocking look-up, off the runtime's threads.
    auto hosts_job = [] { return web::ConsoleHosts::of_this_machine(); };
    server->hosts = co_await run_blocking(hosts_job);

    const AdminConfig& admin = server->state.config.admin;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(admin.bind_address, ec);
    if (ec) co_return fail(fmt::format("invalid socket address syntax: {}:{}", admin.bind_address, admin.port));
    tcp::endpoint endpoint(address, admin.port);
    std::string addr_text = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), admin.port)
                                            : fmt::format("{}:{}", address.to_string(), admin.port);

    LOG_INFO("Admin server listening", log::display("addr", addr_text));

    auto executor = co_await asio::this_coro::executor;
    auto acceptor = net::bind_listener(executor, endpoint);
    if (!acceptor) co_return fail(acceptor.error());

    // Over the limit a connection is closed at once; the places are taken
    // only by the accept loop, so the count cannot pass the limit.
    net::AcceptRules rules{
        .log_error = [](const boost::system::error_code& aec) {
            LOG_ERROR("Admin server accept failed", log::field("error", aec.message()));
        },
        // A failed accept is skipped after a short pause, so the loop does not spin.
        .on_error = net::AcceptRules::OnError::PauseAndRetry,
        .closed_by_stop = false,
        .slots = std::make_shared<net::ConnectionSlots>(net::ConnectionSlots::Limits{
            .total = server->limits.max_connections,
            .per_address = server->limits.max_connections_per_address,
            .per_user = 0,
        }),
    };
    auto serve = [server, over_limit = net::LogThrottle(), turned_away = std::uint64_t{0}](net::Accepted c) mutable {
        if (!c.slot) {
            ++turned_away;
            if (over_limit.due()) {
                LOG_WARN("Admin server connection limit reached, connections closed",
                         log::field("limit", server->limits.max_connections), log::field("closed", turned_away));
                turned_away = 0;
            }
            beast::error_code ignored;
            c.socket.close(ignored);
            return;
        }
        auto ex = c.socket.get_executor();
        asio::co_spawn(ex, serve_connection(server, std::move(c.socket), std::move(c.slot), std::move(c.address)),
                       asio::detached);
    };
    net::AcceptLoops loops(executor);
    loops.start(0, net::accept_connections(std::move(*acceptor), std::move(rules), std::move(serve)));
    auto end = co_await loops.first_end();
    if (!end) co_return fail(end.error());
    if (end->abnormal) std::rethrow_exception(end->abnormal);
    co_return end->result;
}

}  // namespace corvane
