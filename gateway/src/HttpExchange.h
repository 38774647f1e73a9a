// One gateway exchange on one libcurl easy handle: the challenge GET and the
// operation's own request share the handle, and with it the cookie store.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace UntTavrel::detail {

// A failure that ends an exchange; its message becomes the operation's result.
class ExchangeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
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
  virtual std::string Error() const = 0;
  static constexpr std::size_t kReadFailed = static_cast<std::size_t>(-1);
};

class GatewayExchange {
 public:
  // A new handle with redirects, an in-memory cookie store and the given
  // request content type on every request.
  explicit GatewayExchange(std::string_view requestContentType);
  GatewayExchange(const GatewayExchange&) = delete;
  GatewayExchange& operator=(const GatewayExchange&) = delete;

  // Each gives the reply body decoded as text, or throws ExchangeFailure with
  // curl's message or, for a status outside 2xx, the reply's status line.
  std::string Get(const std::string& url);
  // The challenge: a GET whose reply may hold at most 64 KiB.
  std::string GetChallenge(const std::string& url);
  std::string Post(const std::string& url, std::string body);
  std::string PostStream(const std::string& url, BodySource& body, std::string_view contentType);

 private:
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* source);
  template <typename T>
  void SetOption(CURLoption option, T value);
  std::string Perform();

  CurlHandle handle_;
  HeaderList headers_;
  std::string postBody_;
  BodySource* source_ = nullptr;
  std::string body_;
  std::string statusLine_;
  std::string contentType_;
  std::size_t maxReplyBytes_ = 0;
  const char* tooLargeMessage_ = "";
  bool bodyTooLarge_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Runs an operation and gives its text, or the message of whatever it threw.
// This is the one place where the library's operations catch.
template <typename Operation>
std::string Guarded(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    try {
      return "Out of memory";
    } catch (...) {
      return {};
    }
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return {};
    }
  } catch (...) {
    return {};
  }
}

}  // namespace UntTavrel::detail
