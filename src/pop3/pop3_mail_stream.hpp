// The text of a RETR reply read from its mail file in bounded pieces, so that
// serving a big mail costs a few pieces of memory and not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {

class Pop3MailStream {
public:
    // The most read from the file at once.
    static constexpr std::size_t kPiece = 64 * 1024;

    // Opens the mail file. With `hide` its header block is read and rewritten
    // (hide_header_addresses) and its body read once to count what the CR LF
    // line ends add, so that the octets are known before the first byte is
    // sent. Errors are the file's I/O errors.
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
    std::string head_;   // with hiding: the rewritten header block, until it is given
    std::string piece_;  // the read buffer
    Pop3StuffedText text_;
    bool done_ = false;
};

}  // namespace corvane
