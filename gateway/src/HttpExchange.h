// One gateway exchange on one libcurl easy handle: the challenge GET and the
// operation's own request share the handle, and with it the cookie store.
// The exchange runs its requests on its thread's multi handle, so that a
// cancel from another thread wakes it at once; the multi handle also keeps
// the challenge's connection for the request after it (but a submit's or
// an upload's, which go on a new one). No connection outlives its exchange.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Gateway.h"
#include "Proxy.h"

namespace UntTavrel::detail {

// A failure that ends an exchange; its message becomes the reply's text. A
// transport failure given no kind is of kind Other.
class ExchangeFailure : public std::runtime_error {
 public:
  explicit ExchangeFailure(const std::string& message, Outcome outcome = Outcome::Transport,
                           int httpStatus = 0, int curlCode = 0,
                           TransportKind kind = TransportKind::None)
      : std::runtime_error(message),
        outcome_(outcome),
        httpStatus_(httpStatus),
        curlCode_(curlCode),
        kind_(outcome == Outcome::Transport && kind == TransportKind::None ? TransportKind::Other
                                                                           : kind) {}
  Outcome outcome() const noexcept { return outcome_; }
  int httpStatus() const noexcept { return httpStatus_; }
  int curlCode() const noexcept { return curlCode_; }
  TransportKind transport() const noexcept { return kind_; }
  // Whether the operation's own request had gone out whole when it failed.
  bool requestSent() const noexcept { return requestSent_; }
  void SetRequestSent(bool sent) noexcept { requestSent_ = sent; }
  // The address of the request that failed, without its query (Reply::address).
  const std::string& address() const noexcept { return address_; }
  ExchangeFailure& At(std::string address) {
    address_ = std::move(address);
    return *this;
  }

 private:
  Outcome outcome_;
  bool requestSent_ = false;
  std::string address_;
  int httpStatus_;
  int curlCode_;
  TransportKind kind_;
};

// The kind of a transfer that ended with `code` (not CURLE_OK). `connected`:
// the connection, TLS and any proxy tunnel included, was up before it ended
// (CURLINFO_PRETRANSFER_TIME_T); `throughProxy`: the request went to a
// proxy; `tunnelStatus`: the proxy's answer to CONNECT, 0 when none came
// (CURLINFO_HTTP_CONNECTCODE).
TransportKind TransportKindOf(CURLcode code, bool connected, bool throughProxy, long tunnelStatus);

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Appends one header line; throws ExchangeFailure when libcurl cannot.
HeaderList AppendHeader(HeaderList list, const std::string& line);

// The bytes of a streamed request body, read while the request is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total length, known before the first byte is sent.
  virtual std::uint64_t Size() const = 0;
  // Copies up to `capacity` bytes into `buffer`; 0 at the end. On a read
  // error gives kReadFailed and keeps a message for Error().
  virtual std::size_t Read(char* buffer, std::size_t capacity) noexcept = 0;
  // Goes back to `offset` (a redirect that repeats the body); false when it
  // cannot.
  virtual bool Seek(std::uint64_t offset) noexcept = 0;
  virtual std::string Error() const = 0;

  // A stretch of the body that is a file's bytes, which the trace shows as
  // a placeholder instead.
  struct FileRange {
    std::uint64_t begin = 0, end = 0;
    std::string fileName;
  };
  virtual std::vector<FileRange> FileRanges() const { return {}; }

  static constexpr std::size_t kReadFailed = static_cast<std::size_t>(-1);
};

// What an exchange is made with: the checked settings, and the call's hooks.
struct ExchangeConfig {
  const GatewaySettings* settings = nullptr;
  const ProxyRoute* proxy = nullptr;
  const CallHooks* hooks = nullptr;
};

class GatewayExchange {
 public:
  // A new handle with redirects, an in-memory cookie store and the given
  // request content type on every request.
  GatewayExchange(const ExchangeConfig& config, std::string_view requestContentType);
  ~GatewayExchange();
  GatewayExchange(const GatewayExchange&) = delete;
  GatewayExchange& operator=(const GatewayExchange&) = delete;

  // Each gives the reply body decoded as text, or throws ExchangeFailure with
  // curl's message or, for a status outside 2xx, the reply's status line.
  std::string Get(const std::string& url);
  // The challenge: a GET whose reply may hold at most 64 KiB. With
  // `thenSubmit` its connection is closed after it, so that the request
  // that follows (a submit or an upload) goes on a new one.
  std::string GetChallenge(const std::string& url, bool thenSubmit = false);
  std::string Post(const std::string& url, std::string body);
  std::string PostStream(const std::string& url, BodySource& body, std::string_view contentType);

  // After the last request: whether it went out whole, and its status.
  bool LastRequestSent() const noexcept { return lastRequestSent_; }
  long LastStatus() const noexcept { return lastStatus_; }

  WireObserver* observer() const noexcept { return observer_; }
  // Runs the call's beforeRequest hook, if any; throws a LocalFailure with
  // its text when it keeps the request from going.
  void BeforeRequest() const;

 private:
  struct Leg;  // one request and its reply, as the trace sees them
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* source);
  static int OnSeek(void* source, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
  static int OnDebug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* self);
  template <typename T>
  void SetOption(CURLoption option, T value);
  void SetHeaders(const std::string& url, std::string_view contentType, bool noExpect);
  std::string TakeCookiesFor(const std::string& url);
  std::string Perform(std::uint64_t bodySize);
  // The multi handle this exchange's requests run on: its thread's, or one
  // of its own when the thread's is taken.
  CURLM* Multi();
  CURLcode RunOnMulti();
  void ReportProgress(bool force);
  bool Cancelled() const noexcept;
  void FlushLeg() noexcept;
  void TraceDebug(curl_infotype type, std::string_view data) noexcept;

  const ExchangeConfig& config_;
  WireObserver* observer_;
  MultiHandle multi_;
  CurlHandle handle_;
  HeaderList headers_;
  std::string requestContentType_;
  std::string postBody_;
  BodySource* source_ = nullptr;
  std::string body_;
  std::string statusLine_;
  std::string contentType_;
  std::size_t maxReplyBytes_;
  const char* tooLargeMessage_;
  bool bodyTooLarge_ = false;
  bool inChallenge_ = false;
  bool lastRequest_ = true;       // the next request is the exchange's last
  bool keepsConnection_ = false;  // the last request left its connection open
  bool onThreadMulti_ = false;    // this exchange holds its thread's multi handle
  bool replied_ = false;          // a request of this exchange has been made
  bool lastRequestSent_ = false;
  long lastStatus_ = 0;
  std::uint64_t uploadNow_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::unique_ptr<Leg> leg_;
  std::vector<BodySource::FileRange> fileRanges_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Runs an operation and gives its reply, or the failure it threw as a
// reply. This is the one place where the library's operations catch.
template <typename Operation>
Reply Guarded(Operation&& operation) noexcept {
  Reply reply;
  try {
    reply = operation();
    return reply;
  } catch (const ExchangeFailure& e) {
    try {
      reply.outcome = e.outcome();
      reply.httpStatus = e.httpStatus();
      reply.curlCode = e.curlCode();
      reply.transport = e.transport();
      reply.requestSent = e.requestSent();
      reply.address = e.address();
      reply.text = e.what();
    } catch (...) {
    }
  } catch (const std::bad_alloc&) {
    reply.outcome = Outcome::LocalFailure;
    try {
      reply.text = "Out of memory";
    } catch (...) {
    }
  } catch (const std::exception& e) {
    reply.outcome = Outcome::LocalFailure;
    try {
      reply.text = e.what();
    } catch (...) {
    }
  } catch (...) {
    reply.outcome = Outcome::LocalFailure;
  }
  return reply;
}

}  // namespace UntTavrel::detail
