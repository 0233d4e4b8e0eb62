// The upstream send of one recipient of an accepted mail, on the relay's
// own upstream threads.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "net/smtp_client.hpp"
#include "net/upstream_message.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {

enum class UpstreamResult { Sent, Transient, Permanent };

// How one recipient's send ended; `failure` says why when it was not sent.
struct UpstreamEnd {
    UpstreamResult result = UpstreamResult::Sent;
    SmtpFailure failure;
};

// The first recipient's send is started before the mail's outbox copies are
// stored, so that its connection, TLS handshake, greeting, log-in, envelope
// and text overlap the files and the rows; the terminating dot that
// completes the mail goes only once release(true) says the copies are
// stored (from any thread). After release(false), or when the send is
// dropped unreleased, the connection is closed before the dot: the upstream
// server keeps nothing.
class UpstreamSend {
public:
    static UpstreamSend start(const SmtpConfig& smtp, std::string recipient, std::shared_ptr<const ReceivedMail> mail,
                              UpstreamTransport transport);
    void release(bool stored);
    // After release(true): a failed send is logged (with the client's `peer`)
    // and returned with its kind; only a failure to build the message is an error.
    boost::asio::awaitable<Result<UpstreamEnd>> finish(std::string_view peer);

private:
    UpstreamSend(AwayJob<Result<SmtpOutcome>> sending, std::promise<bool> release)
        : sending_(std::move(sending)), release_(std::move(release)) {}

    AwayJob<Result<SmtpOutcome>> sending_;
    std::promise<bool> release_;
};

}  // namespace corvane
