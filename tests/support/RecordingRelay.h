// A loopback relay in front of a real peer (the simulator) that keeps every
// request passing through it exactly as its client wrote it: request line,
// headers and body bytes, multipart included. Whatever the client is (the
// library, a program in another language), the test reads the same record.
// Requests are kept in the order they were completed; a client that waits
// for each reply before its next request is recorded in the order it sent.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/RawHttpServer.h"

namespace testsupport {

struct RelayedRequest {
  std::string method;
  std::string target;                          // path and query exactly as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked when it came chunked
  bool chunked = false;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingRelay {
 public:
  explicit RecordingRelay(int peerPort) : peerPort_(peerPort) {
    const LoopbackListener listener = ListenOnLoopback(64);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Accept(); });
  }
  ~RecordingRelay() {
    stopping_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests completed since the last call, in order.
  std::vector<RelayedRequest> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RelayedRequest> taken;
    taken.swap(requests_);
    return taken;
  }

 private:
  // Splits a client's byte stream into requests as their last bytes arrive.
  class Parser {
   public:
    explicit Parser(RecordingRelay& relay) : relay_(relay) {}
    void Feed(const char* data, std::size_t size) {
      buffer_.append(data, size);
      while (Next()) {
      }
    }

   private:
    bool Next() {
      const std::size_t headEnd = buffer_.find("\r\n\r\n");
      if (headEnd == std::string::npos) return false;
      RelayedRequest request;
      ParseRequestHead(buffer_.substr(0, headEnd), request);
      std::size_t at = headEnd + 4;
      const std::string encoding = request.Header("transfer-encoding");
      if (encoding.find("chunked") != std::string::npos) {
        request.chunked = true;
        for (;;) {
          const std::size_t lineEnd = buffer_.find("\r\n", at);
          if (lineEnd == std::string::npos) return false;
          const std::uint64_t size = std::stoull(buffer_.substr(at, lineEnd - at), nullptr, 16);
          if (buffer_.size() < lineEnd + 2 + size + 2) return false;
          if (size == 0) {
            at = lineEnd + 4;  // no trailers from our clients
            break;
          }
          request.body.append(buffer_, lineEnd + 2, size);
          at = lineEnd + 2 + size + 2;
        }
      } else {
        const std::string length = request.Header("content-length");
        const std::uint64_t size = length.empty() ? 0 : std::stoull(length);
        if (buffer_.size() < at + size) return false;
        request.body = buffer_.substr(at, size);
        at += size;
      }
      buffer_.erase(0, at);
      std::lock_guard<std::mutex> lock(relay_.mutex_);
      relay_.requests_.push_back(std::move(request));
      return true;
    }

    RecordingRelay& relay_;
    std::string buffer_;
  };

  int ConnectToPeer() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(peerPort_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
  }

  void Accept() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      connections_.emplace_back([this, client] { Pump(client); });
    }
  }

  // Both directions until either side closes; the client's side is parsed.
  void Pump(int client) {
    const int peer = ConnectToPeer();
    Parser parser(*this);
    std::vector<char> buffer(256 * 1024);
    pollfd fds[2] = {{client, POLLIN, 0}, {peer, POLLIN, 0}};
    while (peer >= 0 && !stopping_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0) parser.Feed(buffer.data(), static_cast<std::size_t>(n));
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
          const ssize_t m = ::send(fds[1 - i].fd, buffer.data() + sent,
                                   static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
          if (m <= 0) {
            closed = true;
            break;
          }
          sent += static_cast<std::size_t>(m);
        }
      }
      if (closed) break;
    }
    if (peer >= 0) ::close(peer);
    ::close(client);
  }

  int peerPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<std::thread> connections_;  // touched by the accepting thread only, then joined
  std::mutex mutex_;
  std::vector<RelayedRequest> requests_;
};

}  // namespace testsupport
