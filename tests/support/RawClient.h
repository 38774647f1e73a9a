// A plain TCP client for tests that must send what no HTTP library would:
// partial or endless headers, bodies that trickle or never end. Loopback
// addresses only.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class RawClient {
 public:
  // Connects to HOST (an address such as 127.0.0.1 or ::1) and PORT; a
  // receive buffer of that many bytes when given (a client that reads
  // nothing then holds up its peer's writes sooner).
  // `connectWithin`, when given, bounds the connect (a server whose
  // backlog is full drops the handshake, and a connect would wait minutes);
  // the client then stays unconnected.
  RawClient(const std::string& host, int port, int receiveBuffer = 0,
            std::chrono::milliseconds connectWithin = {}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    fd_ = ::socket(found->ai_family, SOCK_STREAM, 0);
    if (fd_ >= 0 && receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // Linux bounds a connect by the send timeout; it is cleared after.
    timeval bound{static_cast<time_t>(connectWithin.count() / 1000),
                  static_cast<suseconds_t>(connectWithin.count() % 1000 * 1000)};
    if (fd_ >= 0 && connectWithin.count() > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && connectWithin.count() > 0) {
      bound = {};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ::freeaddrinfo(found);
  }
  explicit RawClient(int port) : RawClient("127.0.0.1", port) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False once the peer has closed or reset.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether bytes (or the end) can be read within the time.
  bool Readable(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // What arrives until `stop` is in it, the peer closes, or the time is up.
  std::string ReadUntil(std::string_view stop, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    while (got.find(stop) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) break;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Everything until the peer closes (or the time is up).
  std::string ReadToEnd(std::chrono::milliseconds wait) {
    return ReadUntil(std::string_view("\0never\0", 7), wait);
  }

  // Whether the peer closed (or reset) the connection.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The status line of a reply text.
inline std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// The body of a whole reply text (after the blank line).
inline std::string BodyOf(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

inline int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

}  // namespace testsupport
