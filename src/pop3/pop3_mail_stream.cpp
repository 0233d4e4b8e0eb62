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
    body_ = other.body_;
    head_ = std::move(other.head_);
    hider_ = std::move(other.hider_);
    rewritten_ = std::move(other.rewritten_);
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

    // The header block, piece by piece until its end, to learn its sender
    // addresses; then the body as served: its bytes and a CR for each bare
    // line feed.
    HeaderBlockHider hider;
    HeaderEndFinder finder;
    std::optional<std::uint64_t> end;
    std::uint64_t read = 0, learned = 0;
    char before = '\n';
    std::uint64_t body_octets = 0;
    while (read < s.size_) {
        auto piece = co_await s.read_at(read);
        if (!piece) co_return fail(piece.error());
        if (!end) {
            end = finder.feed(*piece);
            // A CR that may start the empty line waits for the next byte.
            const std::uint64_t upto = end ? *end : read + piece->size() - (finder.holds_cr() ? 1 : 0);
            if (learned < read && upto >= read) hider.learn("\r");
            if (upto > read) hider.learn(piece->substr(0, upto - read));
            learned = std::max(learned, upto);
            if (end) {
                // The body's first piece, with the CR held back when the body starts with it.
                body_octets += read + piece->size() - *end;
                if (*end < read) body_octets += bare_line_feeds("\r", before);
                body_octets += bare_line_feeds(piece->substr(*end < read ? 0 : *end - read), before);
            }
        } else {
            body_octets += piece->size() + bare_line_feeds(*piece, before);
        }
        read += piece->size();
    }
    if (!end && learned < s.size_) hider.learn("\r");
    hider.end_learning();
    s.body_ = end.value_or(s.size_);

    // The header block again, rewritten, to count its bytes; kept when small.
    std::uint64_t head_octets = 0;
    bool keep = true;
    for (std::uint64_t at = 0; at < s.body_;) {
        auto piece = co_await s.read_at(at);
        if (!piece) co_return fail(piece.error());
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), s.body_ - at));
        s.rewritten_.clear();
        hider.rewrite(piece->substr(0, take), s.rewritten_);
        if (at + take == s.body_) hider.end_rewrite(s.rewritten_);
        head_octets += s.rewritten_.size();
        keep = keep && s.head_.size() + s.rewritten_.size() <= kKeptHead;
        if (keep) s.head_ += s.rewritten_;
        at += take;
    }
    s.rewritten_ = std::string();
    if (keep) {
        s.offset_ = s.body_;
    } else {
        s.head_ = std::string();
        s.hider_.emplace(std::move(hider));
    }
    s.octets_ = head_octets + body_octets;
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
        std::string_view rest = *piece;
        if (offset_ < body_) {
            // The header block not kept: rewritten as it is sent.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), body_ - offset_));
            rewritten_.clear();
            hider_->rewrite(rest.substr(0, take), rewritten_);
            if (offset_ + take == body_) {
                hider_->end_rewrite(rewritten_);
                hider_.reset();
            }
            text_.feed(rewritten_, out);
            rest.remove_prefix(take);
        }
        text_.feed(rest, out);
        offset_ += piece->size();
    }
    if (offset_ >= size_) {
        rewritten_ = std::string();
        text_.finish(out);
        done_ = true;
    }
    co_return true;
}

}  // namespace corvane
