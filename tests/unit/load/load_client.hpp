// A blocking line client for the load and slow-client tests: every wait
// ends after five seconds, and it can dribble bytes while watching for the
// server's close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace corvane::testing {

// A TCP port that nothing is bound to right now. It is drawn below the
// kernel's ephemeral range (32768 and up), so that the many client sockets of
// tests running beside this one cannot take it before the server binds it.
inline std::uint16_t free_port() {
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto port = static_cast<std::uint16_t>(ports(draw));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    ADD_FAILURE() << "no free port found";
    return 0;
}

class LineClient {
public:
    // `source`: the client's own address (another loopback address than
    // 127.0.0.1 stands for another machine).
    explicit LineClient(std::uint16_t port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (source) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &own.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LineClient() { ::close(fd_); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // False when the server no longer takes bytes.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next line with its CR LF; what is left when the connection closed
    // or nothing came.
    std::string line() {
        while (true) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                return out;
            }
            if (!fill()) return std::exchange(buffer_, {});
        }
    }

    // True when the server closes the connection (after whatever it still
    // had to say) within five seconds.
    bool closed() {
        buffer_.clear();
        while (fill()) buffer_.clear();
        return eof_;
    }

    // True when the server closed the connection with nothing more to say.
    bool closed_quietly() {
        if (!buffer_.empty()) return false;
        return !fill() && eof_;
    }

    // True when the server has closed the connection by now; takes what it
    // sent meanwhile into the buffer. Does not wait.
    bool peer_closed() {
        while (!eof_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) break;
            if (!fill()) break;
        }
        return eof_;
    }

    // Sends `byte` every `gap` until the server closes the connection or
    // `max` bytes went out; returns the number sent.
    int dribble(char byte, std::chrono::milliseconds gap, int max) {
        for (int i = 0; i < max; ++i) {
            if (peer_closed()) return i;
            if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return i;
            std::this_thread::sleep_for(gap);
        }
        return max;
    }

private:
    bool fill() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = eof_ || n == 0 || errno == ECONNRESET;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

// Waits (at most 3 s) until a server accepts connections on `port`.
inline bool wait_for_listener(std::uint16_t port) {
    for (int i = 0; i < 300; ++i) {
        if (LineClient(port).connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits (about 3 s at most for each) until every port takes connections;
// a test failure names each that does not.
template <class Ports>
void wait_for_listeners(const Ports& ports) {
    for (auto port : ports) EXPECT_TRUE(wait_for_listener(port)) << "nothing listens on " << port;
}

}  // namespace corvane::testing
