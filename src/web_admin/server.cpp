// The admin web server: a plain-HTTP/1.1 listener on admin.bind_address and
// admin.port, one coroutine per connection on a strand of its own, the
// session layer around every request, and the routers of routes.cpp.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/components.hpp"
#include "core/logging.hpp"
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

struct Server {
    web::RouteTable routes;
    std::shared_ptr<web::SessionStore> sessions;
    AppState state;
    // A request's header, body and answer each get this long; so does the
    // wait for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout;
};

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

// The session layer, the routers and the handler for one request.
asio::awaitable<web::Response> answer(const Server& server, http::request<http::string_body>& msg) {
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
    return out;
}

asio::awaitable<void> write_plain(beast::tcp_stream& stream, http::status status, unsigned version,
                                  std::chrono::milliseconds timeout) {
    http::response<http::string_body> out{status, version};
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(timeout);
    co_await http::async_write(stream, out, use_tuple);
}

asio::awaitable<void> serve_connection(std::shared_ptr<const Server> server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const auto idle = server->idle_timeout;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);

        stream.expires_after(idle);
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
            stream.expires_after(idle);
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
        auto res = co_await answer(*server, msg);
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
    // Steps: session store, routers, address, log, bind, serve.
    auto server = std::make_shared<Server>(Server{web::build_route_table(), std::make_shared<web::SessionStore>(),
                                                  std::move(state), limits.idle_timeout});

    const AdminConfig& admin = server->state.config.admin;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(admin.bind_address, ec);
    if (ec) co_return fail(fmt::format("invalid socket address syntax: {}:{}", admin.bind_address, admin.port));
    tcp::endpoint endpoint(address, admin.port);
    std::string addr_text = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), admin.port)
                                            : fmt::format("{}:{}", address.to_string(), admin.port);

    LOG_INFO("Admin server listening", log::display("addr", addr_text));

    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(os_error(ec.value()));

    std::optional<std::chrono::steady_clock::time_point> failure_logged;
    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
        if (aec) {
            if (aec == asio::error::operation_aborted || !acceptor.is_open()) co_return fail(os_error(aec.value()));
            // A failed accept (for example out of file descriptors) is skipped
            // after a short pause, so the loop does not spin. Failures come in
            // bursts: they are logged at most once a minute.
            const auto now = std::chrono::steady_clock::now();
            if (!failure_logged || now - *failure_logged >= std::chrono::minutes(1)) {
                LOG_ERROR("Admin server accept failed", log::field("error", aec.message()));
                failure_logged = now;
            }
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_connection(server, std::move(socket)), asio::detached);
    }
}

}  // namespace corvane
