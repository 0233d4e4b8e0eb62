// The text of a RETR reply read from its mail file in bounded pieces, so that
// serving a big mail costs a few pieces of memory and not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "common/address_hiding.hpp"
#include "common/error.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {

class Pop3MailStream {
public:
    // The most read from the file at once.
    static constexpr std::size_t kPiece = 64 * 1024;

    // A rewritten header block up to this size is kept from the count to
    // the sending; a longer one is rewritten again as it is sent.
    static constexpr std::size_t kKeptHead = kPiece;

    // Opens the mail file. With `hide` the whole file is read ahead, piece by
    // piece, so that the octets are known before the first byte is sent: the
    // header block once to learn its sender addresses and once to count its
    // rewritten bytes (HeaderBlockHider), the body to count what its CR LF
    // line ends add. Errors are the file's I/O errors.
    static boost::asio::awaitable<Result<Pop3MailStream>> open(std::string path, bool hide);

    Pop3MailStream(Pop3MailStream&& other) noexcept;
    Pop3MailStream& operator=(Pop3MailStream&& other) noexcept;
    ~Pop3MailStream();

    // The length of the served text: after the rewrite, before byte-stuffing.
    std::uint64_t octets() const { return octets_; }

    // Appends the next part of the byte-stuffed text to `out`, the
    // terminating line with the last part; false once everything was given.
    boost::asio::awaitable<Result<bool>> next(std::string& out);

private:
    Pop3MailStream(int fd, std::uint64_t size, bool hide);
    // Reads the piece of the file at `offset` into piece_ (at most kPiece
    // bytes, never past size_): on this thread when its bytes are in the page
    // cache, on the blocking pool otherwise.
    boost::asio::awaitable<Result<std::string_view>> read_at(std::uint64_t offset);

    int fd_ = -1;
    std::uint64_t size_ = 0;    // the file's size when it was opened
    std::uint64_t offset_ = 0;  // where the next piece of the text starts in the file
    std::uint64_t octets_ = 0;
    std::uint64_t body_ = 0;  // with hiding: where the header block ends in the file
    std::string head_;        // with hiding: the rewritten header block when kept, until it is given
    std::optional<HeaderBlockHider> hider_;  // with hiding, a header block not kept: its rewrite
    std::string rewritten_;   // a piece of it
    std::string piece_;  // the read buffer
    Pop3StuffedText text_;
    bool done_ = false;
};

}  // namespace corvane
