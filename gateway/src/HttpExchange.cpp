#include "HttpExchange.h"

#include <chrono>

#include "CodePages.h"

namespace UntTavrel::detail {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{15'000};
constexpr std::chrono::milliseconds kTransferTimeout{60'000};
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;
constexpr char kReplyTooLarge[] = "The reply is larger than 64 MiB";
// A challenge goes back into the next request's address; one larger than
// this is not a challenge.
constexpr std::size_t kMaxChallengeBytes = 64u * 1024;
constexpr char kChallengeTooLarge[] = "The challenge is larger than 64 KiB";
constexpr char kUserAgent[] = "morvix-demo/" MORVIX_VERSION;

void EnsureCurlInitialised() {
  // curl_global_init is not thread-safe; do it once, before the first handle.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw ExchangeFailure(curl_easy_strerror(rc));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

HeaderList AppendHeader(HeaderList list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw ExchangeFailure("Out of memory");
  (void)list.release();  // grown is the same list, or a new one when list was empty
  return HeaderList(grown, &curl_slist_free_all);
}

template <typename T>
void GatewayExchange::SetOption(CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
  if (rc != CURLE_OK) throw ExchangeFailure(curl_easy_strerror(rc));
}

GatewayExchange::GatewayExchange(std::string_view requestContentType)
    : handle_(nullptr, &curl_easy_cleanup),
      headers_(nullptr, &curl_slist_free_all),
      maxReplyBytes_(kMaxReplyBytes),
      tooLargeMessage_(kReplyTooLarge) {
  EnsureCurlInitialised();
  handle_.reset(curl_easy_init());
  if (!handle_) throw ExchangeFailure("Cannot create an HTTP client");
  headers_ = AppendHeader(std::move(headers_), "Content-Type: " + std::string(requestContentType));

  SetOption(CURLOPT_ERRORBUFFER, errorBuffer_);
  // No signals: time-outs must not rely on SIGALRM in a program with a GUI.
  SetOption(CURLOPT_NOSIGNAL, 1L);
  SetOption(CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty cookie file switches the cookie engine on, in memory only; the
  // store dies with the handle.
  SetOption(CURLOPT_COOKIEFILE, "");
  SetOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  SetOption(CURLOPT_TIMEOUT_MS, static_cast<long>(kTransferTimeout.count()));
  SetOption(CURLOPT_USERAGENT, kUserAgent);
  // The gateway speaks plain HTTP; a redirect may go to HTTPS but nowhere else.
  SetOption(CURLOPT_PROTOCOLS_STR, "http");
  SetOption(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOption(CURLOPT_HTTPHEADER, headers_.get());
  SetOption(CURLOPT_WRITEFUNCTION, &GatewayExchange::OnBody);
  SetOption(CURLOPT_WRITEDATA, this);
  SetOption(CURLOPT_HEADERFUNCTION, &GatewayExchange::OnHeader);
  SetOption(CURLOPT_HEADERDATA, this);
}

std::string GatewayExchange::Get(const std::string& url) {
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_HTTPGET, 1L);
  return Perform();
}

std::string GatewayExchange::GetChallenge(const std::string& url) {
  maxReplyBytes_ = kMaxChallengeBytes;
  tooLargeMessage_ = kChallengeTooLarge;
  std::string challenge = Get(url);
  maxReplyBytes_ = kMaxReplyBytes;
  tooLargeMessage_ = kReplyTooLarge;
  return challenge;
}

std::string GatewayExchange::Post(const std::string& url, std::string body) {
  postBody_ = std::move(body);
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_POST, 1L);
  SetOption(CURLOPT_POSTFIELDS, postBody_.data());
  SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody_.size()));
  return Perform();
}

std::string GatewayExchange::PostStream(const std::string& url, BodySource& body,
                                        std::string_view contentType) {
  HeaderList headers(nullptr, &curl_slist_free_all);
  headers = AppendHeader(std::move(headers), "Content-Type: " + std::string(contentType));
  // We stream the body ourselves; do not stop and wait for "100 Continue".
  headers = AppendHeader(std::move(headers), "Expect:");
  SetOption(CURLOPT_HTTPHEADER, headers.get());
  headers_ = std::move(headers);  // libcurl does not copy the list: keep it alive

  source_ = &body;
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_POST, 1L);
  SetOption(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  SetOption(CURLOPT_READFUNCTION, &GatewayExchange::OnRead);
  SetOption(CURLOPT_READDATA, &body);
  SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size()));
  std::string reply = Perform();
  source_ = nullptr;
  return reply;
}

std::string GatewayExchange::Perform() {
  body_.clear();
  statusLine_.clear();
  contentType_.clear();
  bodyTooLarge_ = false;
  errorBuffer_[0] = '\0';

  const CURLcode rc = curl_easy_perform(handle_.get());
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && source_ != nullptr)
      throw ExchangeFailure(source_->Error());
    if (bodyTooLarge_) throw ExchangeFailure(tooLargeMessage_);
    throw ExchangeFailure(errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw ExchangeFailure(statusLine_.empty() ? "HTTP status " + std::to_string(status)
                                              : statusLine_);
  }
  return CodePageToUtf8(body_, CharsetOf(contentType_));
}

std::size_t GatewayExchange::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<GatewayExchange*>(self);
  const std::size_t bytes = size * count;
  if (exchange->body_.size() + bytes > exchange->maxReplyBytes_) {
    exchange->bodyTooLarge_ = true;
    return 0;  // aborts the transfer
  }
  try {
    exchange->body_.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

std::size_t GatewayExchange::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<GatewayExchange*>(self);
  const std::size_t bytes = size * count;
  try {
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply (a redirect or an interim reply came before): start over.
      exchange->statusLine_ = std::string(TrimLine(line));
      exchange->contentType_.clear();
    } else if (StartsWithNoCase(line, "content-type:")) {
      exchange->contentType_ = std::string(TrimLine(line.substr(13)));
    }
  } catch (...) {
    return 0;
  }
  return bytes;
}

std::size_t GatewayExchange::OnRead(char* buffer, std::size_t size, std::size_t count,
                                    void* source) {
  const std::size_t got = static_cast<BodySource*>(source)->Read(buffer, size * count);
  return got == BodySource::kReadFailed ? CURL_READFUNC_ABORT : got;
}

}  // namespace UntTavrel::detail
