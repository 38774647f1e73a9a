// Requests and replies as the simulator's handlers see them, apart from the
// HTTP front that reads and writes them on the socket (HttpFront.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatewaysim {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query, still percent-encoded
  std::string path;    // the target's path, percent-decoded
  std::string query;   // after "?", still encoded; "" when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // whole, within the front's body limit
  std::string remoteAddress;  // the peer's IP address as text

  // The first header of this name (ASCII case ignored); "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides the type
  std::string body;

  // A protocol reply: "CODE text" in the reply type.
  static HttpResponse Reply(int code, const std::string& text, int status = 200);
};

// What the front hands each complete request to. Handle() may be called on
// many threads at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Whether handling this request may block (database work): it then runs
  // on a worker thread, and never holds up the threads that serve sockets.
  virtual bool MayBlock(const HttpRequest& request) const = 0;
  // Never throws: every failure is a reply.
  virtual HttpResponse Handle(HttpRequest& request) noexcept = 0;
};

}  // namespace gatewaysim
