// A minimal HTTP/1.1 peer on 127.0.0.1 that keeps the exact bytes of every
// request body (multipart included, which cpp-httplib would parse away), or
// only counts them, for tests and benchmarks that assert on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace testsupport {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty when bodies are only counted
  std::uint64_t bodyLength = 0;
  std::string rawHead;   // the request line and headers exactly, CR LF CR LF included
  std::string rawReply;  // the reply exactly as it was sent
  int connection = 0;    // which connection it came on, from 0 in the order accepted

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct RawResponse {
  int status = 200;
  std::string reason = "OK";
  std::string headers;  // extra header lines, each ending in CR LF
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

// The request line and header fields of a head (without its blank line):
// method, target, and each header under its name in lower case. For any
// request record with those three members.
template <typename Request>
void ParseRequestHead(const std::string& head, Request& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.find(' ', space1 + 1);
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    request.headers[name] = value;
  }
}

class RawHttpServer {
 public:
  using Handler = std::function<RawResponse(const RawRequest&)>;

  explicit RawHttpServer(Handler handler, bool keepBodies = true)
      : handler_(std::move(handler)), keepBodies_(keepBodies) {
    const LoopbackListener listener = ListenOnLoopback(16);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      const int rc = ::poll(&p, 1, 50);
      if (rc > 0) return true;
      if (rc < 0) return false;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      int yes = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ServeConnection(connection, accepted_++);
      ::close(connection);
    }
  }

  // One connection at a time: a client that keeps one open holds up the next.
  void ServeConnection(int fd, int number) {
    std::string buffer;
    std::vector<char> chunk(256 * 1024);
    while (true) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
      }
      RawRequest request;
      request.connection = number;
      request.rawHead = buffer.substr(0, headEnd + 4);
      ParseRequestHead(buffer.substr(0, headEnd), request);
      buffer.erase(0, headEnd + 4);
      const std::string lengthText = request.Header("content-length");
      std::uint64_t remaining = lengthText.empty() ? 0 : std::stoull(lengthText);
      request.bodyLength = remaining;
      auto take = [&](const char* data, std::size_t n) {
        if (keepBodies_) request.body.append(data, n);
        remaining -= n;
      };
      const std::size_t fromBuffer =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      take(buffer.data(), fromBuffer);
      buffer.erase(0, fromBuffer);
      while (remaining > 0) {
        if (!WaitReadable(fd)) return;
        const ssize_t n =
            ::recv(fd, chunk.data(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size())), 0);
        if (n <= 0) return;
        take(chunk.data(), static_cast<std::size_t>(n));
      }
      const RawResponse response = handler_(request);
      const std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " +
                                response.reason + "\r\nContent-Type: " + response.contentType +
                                "\r\nContent-Length: " + std::to_string(response.body.size()) +
                                "\r\n" + response.headers + "\r\n" + response.body;
      request.rawReply = reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(reply.size()))
        return;
    }
  }

  Handler handler_;
  bool keepBodies_;
  int listener_ = -1;
  int port_ = 0;
  int accepted_ = 0;  // the server thread's own
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

// A handler that answers the challenge address with `challenge` and a
// session cookie, and everything else with `reply`.
inline RawHttpServer::Handler GatewayLike(std::string challenge, std::string reply) {
  return [challenge, reply](const RawRequest& request) {
    RawResponse response;
    if (request.target == "/sms/getMD5str/") {
      response.headers = "Set-Cookie: SID=u1; Path=/\r\n";
      response.body = challenge;
    } else {
      response.body = reply;
    }
    return response;
  };
}

// A handler that answers every request with `status` and `reason`, and no
// body.
inline RawHttpServer::Handler AnswersEveryRequestWith(int status, std::string reason) {
  return [status, reason](const RawRequest&) {
    RawResponse response;
    response.status = status;
    response.reason = reason;
    return response;
  };
}

}  // namespace testsupport
