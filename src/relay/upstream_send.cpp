#include "relay/upstream_send.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

}  // namespace

struct UpstreamSend::State {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<SmtpOutcome>)>;
    explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
    Channel done;  // the job's one result
};

UpstreamSend UpstreamSend::start(const asio::any_io_executor& ex, const SmtpConfig& smtp, std::string recipient,
                                 std::shared_ptr<const ReceivedMail> mail, UpstreamTransport transport) {
    UpstreamSend send;
    send.state_ = std::make_shared<State>(ex);
    SmtpServer server;
    server.host = smtp.host;
    server.port = smtp.port;
    server.username = smtp.username;
    server.password = smtp.password;
    server.timeout = std::chrono::seconds(60);

    // The job owns what it uses: the session may end (a failed store)
    // while it still waits on the upstream server.
    blocking_jobs_in_flight().fetch_add(1);
    upstream_send_pool().post([state = send.state_, server = std::move(server), smtp, mail = std::move(mail),
                               recipient = std::move(recipient), transport = std::move(transport),
                               released = send.release_.get_future()]() mutable {
        auto stored = [&released] {
            try {
                return released.get();
            } catch (const std::future_error&) {
                return false;  // dropped unreleased
            }
        };
        Result<SmtpOutcome> sent = [&]() -> Result<SmtpOutcome> {
            auto message = build_upstream_message(smtp, recipient, *mail, now_utc());
            if (!message) return fail(message.error());
            if (transport) {
                if (!stored()) return SmtpOutcome(std::unexpected(SmtpFailure{false, 0, "the message was withheld"}));
                return transport(server, message->envelope_from, message->envelope_to, message->head, message->body);
            }
            return smtp_send_mail(server, message->envelope_from, message->envelope_to, message->head, message->body,
                                  stored);
        }();
        completion_gate().run_unless_abandoned(state->done.get_executor(), [&] {
            state->done.try_send(boost::system::error_code{}, std::move(sent));
        });
        state.reset();
        blocking_jobs_in_flight().fetch_sub(1);
    });
    return send;
}

void UpstreamSend::release(bool stored) { release_.set_value(stored); }

asio::awaitable<Result<UpstreamResult>> UpstreamSend::finish(std::string_view peer) {
    auto [ec, sent] = co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failf("the upstream send was lost: {}", ec.message());
    if (!sent) co_return fail(sent.error());
    if (*sent) co_return UpstreamResult::Sent;
    LOG_ERROR(fmt::format("SMTP relay send failed: {}", sent->error().message), log::display("peer", peer));
    co_return sent->error().permanent ? UpstreamResult::Permanent : UpstreamResult::Transient;
}

}  // namespace corvane
