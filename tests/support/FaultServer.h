// A socket-level peer on 127.0.0.1 that misbehaves on purpose: each request
// it reads is handed to a behaviour that may answer, answer in part, reset
// the connection, close it, or go silent. It records every request it
// reads, so a test can tell exactly what the client sent after a fault.
//
// Also: a listener whose backlog is full and that never accepts, for a
// connect that never completes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/RawHttpServer.h"

namespace testsupport {

struct FaultRequest {
  std::string method;
  std::string target;                          // path and query exactly as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection it came on, from 0

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One accepted connection, as a behaviour sees it.
class FaultPeer {
 public:
  FaultPeer(int fd, const std::atomic<bool>& stopping, std::function<void()> stopListening)
      : fd_(fd), stopping_(stopping), stopListening_(std::move(stopListening)) {}

  // Closes the server's listening socket: every later connect is refused.
  void StopListening() { stopListening_(); }

  // Sends all of the bytes; false once the client has gone (or the server
  // stops while the client reads nothing).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready < 0 || stopping_) return false;
      if (ready == 0) continue;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A whole reply with a Content-Length.
  bool Reply(int status, std::string_view reason, std::string_view headers, std::string_view body) {
    return Send("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
                std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + std::string(body));
  }
  // Reply bytes written so far on this connection.
  std::uint64_t Sent() const { return sent_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::function<void()> stopListening_;
  std::uint64_t sent_ = 0;
};

class FaultServer {
 public:
  // What the connection does after the behaviour has written its bytes.
  enum class After {
    KeepAlive,  // read the next request on it
    Close,      // close it cleanly (FIN)
    Reset,      // close it with a reset (RST)
    Silence,    // answer nothing more, keep reading, until the client goes
  };
  // Called for every request read; `index` counts requests from 0 across
  // all connections.
  using Behaviour =
      std::function<After(const FaultRequest& request, std::size_t index, FaultPeer& peer)>;

  explicit FaultServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    const LoopbackListener listener = ListenOnLoopback(64, SOCK_STREAM | SOCK_NONBLOCK);
    listener_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FaultServer() { Stop(); }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Lets every connection read what is still in flight, then ends them.
  void Stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    CloseListener();
  }

  // Every request read, in the order they were read. Call Stop() first to
  // be sure that nothing the client sent is still on its way.
  std::vector<FaultRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::uint64_t BytesSent() const { return bytesSent_; }

 private:
  void CloseListener() {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // shutdown() first: a close() alone would leave the socket listening
    // until the acceptor's poll() lets go of it.
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      ::close(listener_);
    }
    listener_ = -1;
  }

  void Accept() {
    int count = 0;
    while (!stopping_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        if (listener_ < 0) return;
        fd = listener_;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::lock_guard<std::mutex> lock(listenerMutex_);
      if (listener_ < 0) return;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      int yes = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const int number = count++;
      connections_.emplace_back([this, connection, number] { Serve(connection, number); });
    }
  }

  // Appends what the peer sends next to `buffer`; false when it went, or
  // when the server stopped and nothing more came.
  bool ReadMore(int fd, std::string& buffer) const {
    char chunk[64 * 1024];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready < 0) return false;
      if (ready == 0) {
        if (stopping_) return false;
        continue;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool ReadRequest(int fd, std::string& buffer, FaultRequest& request) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    ParseRequestHead(buffer.substr(0, headEnd), request);
    buffer.erase(0, headEnd + 4);
    const std::string length = request.Header("content-length");
    const std::size_t bodyLength = length.empty() ? 0 : std::stoull(length);
    while (buffer.size() < bodyLength) {
      if (!ReadMore(fd, buffer)) return false;
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);
    return true;
  }

  void Serve(int fd, int number) {
    FaultPeer peer(fd, stopping_, [this] { CloseListener(); });
    std::string buffer;
    After after = After::KeepAlive;
    while (true) {
      FaultRequest request;
      request.connection = number;
      if (!ReadRequest(fd, buffer, request)) break;
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
      }
      if (after == After::Silence) continue;  // read, never answered
      after = behaviour_(request, index, peer);
      if (after == After::Close || after == After::Reset) break;
    }
    bytesSent_ += peer.Sent();
    if (after == After::Reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
  }

  Behaviour behaviour_;
  std::mutex listenerMutex_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::thread acceptor_;
  std::list<std::thread> connections_;  // touched by the acceptor, then by Stop()
  mutable std::mutex mutex_;
  std::vector<FaultRequest> requests_;
};

}  // namespace testsupport
