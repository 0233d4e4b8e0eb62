// RETR's text read piece by piece from the mail file.
#include "pop3/pop3_mail_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/address_hiding.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// Reads `want` bytes at `offset` with pread, waiting for the disk.
Status read_fully(int fd, char* into, std::size_t want, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(fd, into + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) return fail("the mail file ended before its size");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The line feeds of `text` without a CR before them; `before` is the byte
// before the text and becomes its last byte.
std::uint64_t bare_line_feeds(std::string_view text, char& before) {
    std::uint64_t count = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1))
        if ((lf > 0 ? text[lf - 1] : before) != '\r') ++count;
    if (!text.empty()) before = text.back();
    return count;
}

}  // namespace

Pop3MailStream::Pop3MailStream(int fd, std::uint64_t size, bool hide) : fd_(fd), size_(size), text_(hide) {}

Pop3MailStream::Pop3MailStream(Pop3MailStream&& other) noexcept : text_(other.text_) { *this = std::move(other); }

Pop3MailStream& Pop3MailStream::operator=(Pop3MailStream&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    offset_ = other.offset_;
    octets_ = other.octets_;
    head_ = std::move(other.head_);
    piece_ = std::move(other.piece_);
    text_ = other.text_;
    done_ = other.done_;
    return *this;
}

Pop3MailStream::~Pop3MailStream() {
    if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<Result<std::string_view>> Pop3MailStream::read_at(std::uint64_t offset) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - offset));
    // The read fills it: no need to clear it first.
    if (piece_.size() < want) piece_.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    std::size_t here = 0;
    while (here < want) {
        iovec io{piece_.data() + here, want - here};
        ssize_t n = ::preadv2(fd_, &io, 1, static_cast<off_t>(offset + here), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not cached (or an error that the blocking read reports)
        here += static_cast<std::size_t>(n);
    }
    if (here < want) {
        char* rest = piece_.data() + here;
        const int fd = fd_;
        Status read = co_await run_blocking([fd, rest, n = want - here, at = offset + here] {
            return read_fully(fd, rest, n, at);
        });
        if (!read) co_return fail(read.error());
    }
    co_return std::string_view(piece_.data(), want);
}

asio::awaitable<Result<Pop3MailStream>> Pop3MailStream::open(std::string path, bool hide) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return fail(last_os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Error e = !S_ISREG(st.st_mode) && st.st_mode != 0 ? os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)
                                                          : last_os_error();
        ::close(fd);
        co_return fail(std::move(e));
    }
    Pop3MailStream s(fd, static_cast<std::uint64_t>(st.st_size), hide);
    if (!hide) {
        s.octets_ = s.size_;
        co_return std::move(s);
    }

    // The header block: read until its end, which is where the body starts.
    std::string headers;
    std::optional<std::size_t> end;
    std::size_t scan = 0;  // the start of the first line not yet looked at whole
    std::uint64_t read = 0;
    while (!end && read < s.size_) {
        auto piece = co_await s.read_at(read);
        if (!piece) co_return fail(piece.error());
        headers.append(*piece);
        read += piece->size();
        if (auto at = find_header_end(std::string_view(headers).substr(scan))) end = scan + *at;
        else if (auto lf = headers.rfind('\n'); lf != std::string::npos) scan = lf + 1;
    }
    const std::size_t body = end.value_or(headers.size());
    s.head_ = hide_header_addresses(std::string_view(headers).substr(0, body));
    s.offset_ = body;

    // The body as served: its bytes and a CR for each bare line feed.
    char before = '\n';
    std::uint64_t octets = s.head_.size() + (s.size_ - body);
    octets += bare_line_feeds(std::string_view(headers).substr(body), before);
    headers = std::string();
    while (read < s.size_) {
        auto piece = co_await s.read_at(read);
        if (!piece) co_return fail(piece.error());
        octets += bare_line_feeds(*piece, before);
        read += piece->size();
    }
    s.octets_ = octets;
    co_return std::move(s);
}

asio::awaitable<Result<bool>> Pop3MailStream::next(std::string& out) {
    if (done_) co_return false;
    if (!head_.empty()) {
        text_.feed(head_, out);
        head_ = std::string();
    }
    if (offset_ < size_) {
        auto piece = co_await read_at(offset_);
        if (!piece) co_return fail(piece.error());
        text_.feed(*piece, out);
        offset_ += piece->size();
    }
    if (offset_ >= size_) {
        text_.finish(out);
        done_ = true;
    }
    co_return true;
}

}  // namespace corvane
