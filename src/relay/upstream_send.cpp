#include "relay/upstream_send.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

}  // namespace

UpstreamSend UpstreamSend::start(const SmtpConfig& smtp, std::string recipient, std::shared_ptr<const ReceivedMail> mail,
                                 UpstreamTransport transport) {
    SmtpServer server;
    server.host = smtp.host;
    server.port = smtp.port;
    server.username = smtp.username;
    server.password = smtp.password;
    server.timeout = std::chrono::seconds(60);

    // The job owns what it uses: the session may end (a failed store)
    // while it still waits on the upstream server. `taken` is told once the
    // upstream has taken the mail.
    std::promise<bool> release;
    auto job = [server = std::move(server), smtp, mail = std::move(mail), recipient = std::move(recipient),
                transport = std::move(transport),
                released = release.get_future()](const SmtpTaken& taken) mutable -> Result<SmtpOutcome> {
        // wait: whether the copies are stored, once it is known; otherwise
        // only whether they are known not to be (the send then stops early).
        std::optional<bool> known;
        auto stored = [&released, &known](bool wait) {
            if (!known) {
                if (!wait && released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
                try {
                    known = released.get();
                } catch (const std::future_error&) {
                    known = false;  // dropped unreleased
                }
            }
            return *known;
        };
        // A body that needs an encoding is encoded while it is sent, not held twice.
        auto message = build_upstream_message(smtp, recipient, *mail, now_utc(), BodyPlacement::Streamed);
        if (!message) return fail(message.error());
        if (transport) {
            if (!stored(true)) return SmtpOutcome(std::unexpected(transient_failure("the message was withheld")));
            if (message->encoding != BodyEncoding::AsIs)
                return transport(server, message->envelope_from, message->envelope_to,
                                 upstream_message_text(*message), {});
            return transport(server, message->envelope_from, message->envelope_to, message->head, message->body);
        }
        UpstreamMessageReader reader(*message);
        return smtp_send_mail(
            server, message->envelope_from, message->envelope_to,
            [&reader](char* out, std::size_t capacity) { return reader.read(out, capacity); }, stored, taken);
    };
    // The outcome is handed back once it is known: as soon as the upstream
    // has taken the mail, while the conversation's QUIT still goes on on the
    // upstream thread, or else when the conversation has ended.
    auto launch = [on_pool = blocking_launch(upstream_send_pool()), job = std::move(job)](auto run) mutable {
        on_pool([run = std::move(run), job = std::move(job)]() mutable {
            std::optional<decltype(run)> pending(std::move(run));
            auto hand_back = [&pending](Result<SmtpOutcome> outcome) {
                if (!pending) return;
                auto once = std::move(*pending);
                pending.reset();
                once(std::move(outcome));
            };
            Result<SmtpOutcome> outcome;
            try {
                outcome = job([&hand_back] { hand_back(SmtpOutcome{}); });
            } catch (const std::exception& e) {
                outcome = failf("the upstream send stopped: {}", e.what());
            }
            hand_back(std::move(outcome));
        });
    };
    return UpstreamSend(AwayJob<Result<SmtpOutcome>>::start(launch, [](Result<SmtpOutcome> r) { return r; }),
                        std::move(release));
}

void UpstreamSend::release(bool stored) { release_.set_value(stored); }

asio::awaitable<Result<UpstreamEnd>> UpstreamSend::finish(std::string_view peer) {
    co_await sending_.ended();
    Result<SmtpOutcome> sent = sending_.take();
    if (!sent) co_return fail(sent.error());
    if (*sent) co_return UpstreamEnd{};
    LOG_ERROR(fmt::format("SMTP relay send failed: {}", sent->error().message), log::display("peer", peer));
    UpstreamEnd end;
    end.result = sent->error().permanent ? UpstreamResult::Permanent : UpstreamResult::Transient;
    end.failure = std::move(sent->error());
    co_return end;
}

}  // namespace corvane
