// Loopback sockets for test peers: a listener on a port the kernel picks, a
// port nobody listens on, and a listener that never completes a connect.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Listens on 127.0.0.1 at a free port; `type` may add SOCK_NONBLOCK.
inline LoopbackListener ListenOnLoopback(int backlog, int type = SOCK_STREAM) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, type, 0);
  int yes = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.fd, backlog);
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

// A port on 127.0.0.1 that was free a moment ago and that nobody listens on.
inline int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Listens with its backlog already full and never accepts: a connect to it
// gets no answer to its SYN and waits for its time-out.
class FullBacklogListener {
 public:
  FullBacklogListener() : listener_(ListenOnLoopback(0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listener_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections that complete fill the accept queue (a backlog of 0
    // holds one); the rest wait, as the client's will.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    // Give the handshakes a moment, so the queue is full before the test.
    pollfd p{fillers_[0], POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_.fd);
  }
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

 private:
  LoopbackListener listener_;
  std::vector<int> fillers_;
};

}  // namespace testsupport
