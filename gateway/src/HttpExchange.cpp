#include "HttpExchange.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "CodePages.h"

namespace UntTavrel {

// The calls a token may have to wake: each registers its multi handle while
// it waits.
struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<CURLM*> waiting;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::~CancelToken() = default;

void CancelToken::Cancel() noexcept {
  state_->cancelled = true;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  for (CURLM* multi : state_->waiting) curl_multi_wakeup(multi);
}

bool CancelToken::Cancelled() const noexcept { return state_->cancelled; }

}  // namespace UntTavrel

namespace UntTavrel::detail {
namespace {

constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;
// A reply body that outgrows this gets room for its whole declared length,
// or the cap, at once: pages are only taken as bytes arrive, and no doubling
// copy ever holds the body twice.
constexpr std::size_t kSmallReplyBytes = 1u << 20;
constexpr char kReplyTooLarge[] = "The reply is larger than 64 MiB";
// A challenge goes back into the next request's address; one larger than
// this is not a challenge.
constexpr std::size_t kMaxChallengeBytes = 64u * 1024;
constexpr char kChallengeTooLarge[] = "The challenge is larger than 64 KiB";
// The trace keeps this much of any one body.
constexpr std::size_t kMaxTracedBody = 1u << 20;
// How often a waiting call looks at its progress; a cancel wakes it sooner.
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr char kUserAgent[] = "morvix/" MORVIX_VERSION;
constexpr char kCancelled[] = "Cancelled";
constexpr char kCancelledAfterSending[] =
    "Cancelled after the request was sent: the gateway may have acted on it";

// curl_global_init is not thread-safe; it runs once, before the first
// handle, and a thread that comes while it runs waits for it (a function's
// static).
CURLcode InitialiseCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

void EnsureCurlInitialised() {
  const CURLcode rc = InitialiseCurl();
  if (rc != CURLE_OK) throw ExchangeFailure(curl_easy_strerror(rc), Outcome::LocalFailure);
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

// Appends to a traced body up to the cap; counts what is left out.
void AppendCapped(std::string& body, std::uint64_t& omitted, std::string_view bytes) {
  const std::size_t room = body.size() < kMaxTracedBody ? kMaxTracedBody - body.size() : 0;
  const std::size_t taken = std::min(room, bytes.size());
  body.append(bytes.substr(0, taken));
  omitted += bytes.size() - taken;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Whether a cookie of the store (one line of CURLINFO_COOKIELIST: domain,
// tail match, path, secure, expiry, name, value) goes with a request to this
// scheme, host and path, by the rules libcurl's own engine follows.
bool CookieMatches(const std::vector<std::string_view>& f, std::string_view scheme,
                   std::string_view host, std::string_view path) {
  std::string_view domain = f[0];
  if (domain.rfind("#HttpOnly_", 0) == 0) domain.remove_prefix(10);
  const bool tail = f[1] == "TRUE";
  if (tail) {
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    const bool below = host.size() > domain.size() &&
                       EqualsNoCase(host.substr(host.size() - domain.size()), domain) &&
                       host[host.size() - domain.size() - 1] == '.';
    if (!EqualsNoCase(host, domain) && !below) return false;
  } else if (!EqualsNoCase(host, domain)) {
    return false;
  }
  const std::string_view cookiePath = f[2];
  if (path.rfind(cookiePath, 0) != 0) return false;
  if (path.size() > cookiePath.size() && !cookiePath.empty() && cookiePath.back() != '/' &&
      path[cookiePath.size()] != '/')
    return false;
  if (f[3] == "TRUE" && !EqualsNoCase(scheme, "https")) return false;
  const long long expires = std::atoll(std::string(f[4]).c_str());
  return expires == 0 || expires > static_cast<long long>(std::time(nullptr));
}

// The head with the value of each Proxy-Authorization line shown as
// "(hidden)": the proxy's credentials, in base64, are as good as the
// credentials themselves.
std::string HideProxyAuthorization(std::string_view head) {
  constexpr std::string_view kName = "proxy-authorization:";
  std::string shown;
  shown.reserve(head.size());
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    end = end == std::string_view::npos ? head.size() : end + 1;
    const std::string_view line = head.substr(0, end);
    if (StartsWithNoCase(line, kName)) {
      shown.append(line.substr(0, kName.size())).append(" (hidden)");
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
        shown.append("\r\n");
      } else if (line.back() == '\n') {
        shown.push_back('\n');
      }
    } else {
      shown.append(line);
    }
    head.remove_prefix(end);
  }
  return shown;
}

double Milliseconds(CURL* handle, CURLINFO info) {
  curl_off_t microseconds = 0;
  curl_easy_getinfo(handle, info, &microseconds);
  return static_cast<double>(microseconds) / 1000.0;
}

}  // namespace

namespace {

// The scheme, host (without an IPv6 address's brackets) and path of an
// address, as libcurl's own parser reads them.
struct AddressParts {
  std::string address;  // without its query
  std::string scheme, host, path;
};

// The parts of `url`, or null when libcurl cannot read it. An exchange asks
// its gateway's few fixed addresses, each time with another query: the
// last address read is kept, per thread, without the query (which has no
// part in the three).
const AddressParts* PartsOf(std::string_view url) {
  thread_local AddressParts last;
  const std::string_view address = url.substr(0, url.find('?'));
  if (!last.address.empty() && last.address == address) return &last;
  using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  const Url parsed(curl_url(), &curl_url_cleanup);
  const std::string text(address);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return nullptr;
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string copy;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value != nullptr) copy = value;
    curl_free(value);
    return copy;
  };
  AddressParts parts;
  parts.scheme = part(CURLUPART_SCHEME);
  parts.path = part(CURLUPART_PATH);
  parts.host = part(CURLUPART_HOST);
  if (parts.host.size() > 2 && parts.host.front() == '[')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.address = text;
  last = std::move(parts);
  return &last;
}

}  // namespace

// Keeps a multi handle on the token's list while a call waits on it.
class CancelWait {
 public:
  CancelWait(const CancelToken* token, CURLM* multi) : multi_(multi) {
    if (token == nullptr) return;
    state_ = token->state_.get();
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->waiting.push_back(multi_);
  }
  ~CancelWait() {
    if (state_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    auto& list = state_->waiting;
    list.erase(std::remove(list.begin(), list.end(), multi_), list.end());
  }
  CancelWait(const CancelWait&) = delete;
  CancelWait& operator=(const CancelWait&) = delete;

 private:
  CancelToken::State* state_ = nullptr;
  CURLM* multi_;
};

namespace {

// The multi handle a thread's exchanges run on, one after the other. A
// multi handle costs a socket pair for its wake-up and hash tables for its
// connections and names; made once per thread instead of once per
// exchange, a bulk run's workers save them on every row. No connection
// passes from one exchange to the next: each exchange's last request
// closes its own (CURLOPT_FORBID_REUSE), and an exchange that ends with a
// connection still open takes the handle, and the connection, with it.
struct ThreadMulti {
  MultiHandle handle{nullptr, &curl_multi_cleanup};
  bool busy = false;  // an exchange of this thread runs on it
};

ThreadMulti& ThisThreadsMulti() {
  thread_local ThreadMulti multi;
  return multi;
}

}  // namespace

TransportKind TransportKindOf(CURLcode code, bool connected, bool throughProxy, long tunnelStatus) {
  if (throughProxy && tunnelStatus != 0 && tunnelStatus != 200) return TransportKind::Proxy;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return TransportKind::Proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportKind::NameNotFound;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy the only connection made is the one to the proxy.
      return throughProxy ? TransportKind::Proxy : TransportKind::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      if (connected) return TransportKind::StallTimeout;
      return throughProxy && tunnelStatus == 0 ? TransportKind::Proxy
                                               : TransportKind::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return TransportKind::Tls;
    default:
      return TransportKind::Other;
  }
}

struct GatewayExchange::Leg {
  TracedRequest request;
  TracedReply reply;
  bool requestGiven = false;
  bool replyStarted = false;
  std::uint64_t sentOffset = 0;  // body bytes sent so far on this leg
  std::size_t nextRange = 0;     // first file range not yet passed
};

HeaderList AppendHeader(HeaderList list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw ExchangeFailure("Out of memory", Outcome::LocalFailure);
  (void)list.release();  // grown is the same list, or a new one when list was empty
  return HeaderList(grown, &curl_slist_free_all);
}

template <typename T>
void GatewayExchange::SetOption(CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
  if (rc != CURLE_OK) throw ExchangeFailure(curl_easy_strerror(rc), Outcome::LocalFailure);
}

GatewayExchange::GatewayExchange(const ExchangeConfig& config, std::string_view requestContentType)
    : config_(config),
      observer_(config.hooks != nullptr ? config.hooks->observer : nullptr),
      multi_(nullptr, &curl_multi_cleanup),
      handle_(nullptr, &curl_easy_cleanup),
      headers_(nullptr, &curl_slist_free_all),
      requestContentType_(requestContentType),
      maxReplyBytes_(kMaxReplyBytes),
      tooLargeMessage_(kReplyTooLarge) {
  EnsureCurlInitialised();
  handle_.reset(curl_easy_init());
  if (!handle_) throw ExchangeFailure("Cannot create an HTTP client", Outcome::LocalFailure);
  const GatewaySettings& s = *config.settings;

  SetOption(CURLOPT_ERRORBUFFER, errorBuffer_);
  // No signals: time-outs must not rely on SIGALRM in a program with threads.
  SetOption(CURLOPT_NOSIGNAL, 1L);
  SetOption(CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(CURLOPT_MAXREDIRS, s.maxRedirects);
  // An empty cookie file switches the cookie engine on, in memory only; the
  // store dies with the handle.
  SetOption(CURLOPT_COOKIEFILE, "");
  SetOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  // The stall time-out: less than one byte a second for this long ends it,
  // however long a transfer that keeps moving takes.
  SetOption(CURLOPT_LOW_SPEED_LIMIT, 1L);
  SetOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>((s.stallTimeout.count() + 999) / 1000));
  if (s.maxTime.count() > 0) SetOption(CURLOPT_TIMEOUT_MS, static_cast<long>(s.maxTime.count()));
  SetOption(CURLOPT_USERAGENT, kUserAgent);
  // HTTP/1.1 over TLS too: an HTTP/2 reply has no reason phrase, and an
  // error's result is its status line.
  SetOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects stay in the address's scheme family: an http gateway may move
  // to https, an https gateway never down to http.
  const char* protocols = StartsWithNoCase(s.baseAddress, "https:") ? "https" : "http,https";
  SetOption(CURLOPT_PROTOCOLS_STR, protocols);
  SetOption(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!s.caFile.empty()) SetOption(CURLOPT_CAINFO, s.caFile.c_str());
  if (s.insecure) {
    SetOption(CURLOPT_SSL_VERIFYPEER, 0L);
    SetOption(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const ProxyRoute& proxy = *config.proxy;
  if (!proxy.fromEnvironment) SetOption(CURLOPT_PROXY, proxy.proxy.c_str());
  // Overrides no_proxy from the environment, so it carries that list too.
  SetOption(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  SetOption(CURLOPT_WRITEFUNCTION, &GatewayExchange::OnBody);
  SetOption(CURLOPT_WRITEDATA, this);
  SetOption(CURLOPT_HEADERFUNCTION, &GatewayExchange::OnHeader);
  SetOption(CURLOPT_HEADERDATA, this);
  if (config.hooks != nullptr && config.hooks->progress) {
    SetOption(CURLOPT_NOPROGRESS, 0L);
    SetOption(CURLOPT_XFERINFOFUNCTION, &GatewayExchange::OnProgress);
    SetOption(CURLOPT_XFERINFODATA, this);
  }
  if (observer_ != nullptr) {
    // The trace is taken from what libcurl hands to the wire, not from a
    // copy made before sending.
    SetOption(CURLOPT_DEBUGFUNCTION, &GatewayExchange::OnDebug);
    SetOption(CURLOPT_DEBUGDATA, this);
    SetOption(CURLOPT_VERBOSE, 1L);
  }
}

GatewayExchange::~GatewayExchange() {
  if (!onThreadMulti_) return;
  ThreadMulti& shared = ThisThreadsMulti();
  // An open connection (a challenge whose request never came) goes with
  // the handle, so that no later exchange may find it.
  if (keepsConnection_) shared.handle.reset();
  shared.busy = false;
}

void GatewayExchange::SetHeaders(const std::string& url, std::string_view contentType,
                                 bool noExpect) {
  HeaderList headers(nullptr, &curl_slist_free_all);
  headers = AppendHeader(std::move(headers), "Content-Type: " + std::string(contentType));
  // We stream the body ourselves; do not stop and wait for "100 Continue".
  if (noExpect) headers = AppendHeader(std::move(headers), "Expect:");
  const std::string cookies = TakeCookiesFor(url);
  if (!cookies.empty()) headers = AppendHeader(std::move(headers), "Cookie: " + cookies);
  SetOption(CURLOPT_HTTPHEADER, headers.get());
  headers_ = std::move(headers);  // libcurl does not copy the list: keep it alive
}

// libcurl 7.88 leaves out the stored cookies of a request whose head passes
// 8 KiB, and the bare "Cookie: " it writes instead swallows the next header
// line; a query's address carries the challenge and may be that long. So
// the cookies that match the request's address leave the store and go as a
// header of our own, which has no such limit (and which libcurl drops on a
// redirect to another host, as it would its own). Cookies set by the replies
// of this request still go to its later legs through the store.
std::string GatewayExchange::TakeCookiesFor(const std::string& url) {
  // A new handle's store is empty until a reply sets a cookie.
  if (!replied_) return {};
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK || list == nullptr)
    return {};
  const HeaderList owned(list, &curl_slist_free_all);
  const AddressParts* address = PartsOf(url);
  if (address == nullptr) return {};
  const std::string& scheme = address->scheme;
  const std::string& host = address->host;
  const std::string& path = address->path;

  std::string cookies;
  for (const curl_slist* line = owned.get(); line != nullptr; line = line->next) {
    std::vector<std::string_view> fields;
    std::string_view rest(line->data);
    while (fields.size() < 6) {
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    if (fields.size() != 7 || !CookieMatches(fields, scheme, host, path)) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies.append(fields[5]).append("=").append(fields[6]);
  }
  // The store's cookies have served: empty it, so that libcurl does not
  // add them again (or a bare "Cookie: ").
  SetOption(CURLOPT_COOKIELIST, "ALL");
  return cookies;
}

std::string GatewayExchange::Get(const std::string& url) {
  SetHeaders(url, requestContentType_, false);
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_HTTPGET, 1L);
  return Perform(0);
}

std::string GatewayExchange::GetChallenge(const std::string& url, bool thenSubmit) {
  maxReplyBytes_ = kMaxChallengeBytes;
  tooLargeMessage_ = kChallengeTooLarge;
  inChallenge_ = true;
  // libcurl sends a request again, unasked, when the reused connection it
  // went on closes before any reply: a submit sent twice is two messages. A
  // submit's challenge closes its connection, so the submit goes on a new
  // one, where a failure comes back as it is.
  // Any other challenge keeps its connection for the request that follows.
  lastRequest_ = thenSubmit;
  std::string challenge = Get(url);
  lastRequest_ = true;
  maxReplyBytes_ = kMaxReplyBytes;
  tooLargeMessage_ = kReplyTooLarge;
  inChallenge_ = false;
  return challenge;
}

std::string GatewayExchange::Post(const std::string& url, std::string body) {
  postBody_ = std::move(body);
  SetHeaders(url, requestContentType_, false);
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_POST, 1L);
  SetOption(CURLOPT_POSTFIELDS, postBody_.data());
  SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody_.size()));
  return Perform(postBody_.size());
}

std::string GatewayExchange::PostStream(const std::string& url, BodySource& body,
                                        std::string_view contentType) {
  SetHeaders(url, contentType, true);
  source_ = &body;
  if (observer_ != nullptr) fileRanges_ = body.FileRanges();
  SetOption(CURLOPT_URL, url.c_str());
  SetOption(CURLOPT_POST, 1L);
  SetOption(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  SetOption(CURLOPT_READFUNCTION, &GatewayExchange::OnRead);
  SetOption(CURLOPT_READDATA, &body);
  // A 307 or 308 sends the body again from its start.
  SetOption(CURLOPT_SEEKFUNCTION, &GatewayExchange::OnSeek);
  SetOption(CURLOPT_SEEKDATA, &body);
  SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size()));
  std::string reply = Perform(body.Size());
  source_ = nullptr;
  return reply;
}

void GatewayExchange::BeforeRequest() const {
  if (config_.hooks == nullptr || !config_.hooks->beforeRequest) return;
  const std::string why = config_.hooks->beforeRequest();
  if (!why.empty()) throw ExchangeFailure(why, Outcome::LocalFailure);
}

bool GatewayExchange::Cancelled() const noexcept {
  return config_.hooks != nullptr && config_.hooks->cancel != nullptr &&
         config_.hooks->cancel->Cancelled();
}

CURLM* GatewayExchange::Multi() {
  if (multi_) return multi_.get();
  ThreadMulti& shared = ThisThreadsMulti();
  if (!onThreadMulti_ && !shared.busy) {
    if (!shared.handle) shared.handle.reset(curl_multi_init());
    if (!shared.handle)
      throw ExchangeFailure("Cannot create an HTTP client", Outcome::LocalFailure);
    shared.busy = true;
    onThreadMulti_ = true;
  }
  if (onThreadMulti_) return shared.handle.get();
  // An exchange started from inside another one's hook, on the same
  // thread: a handle of its own, gone with it.
  multi_.reset(curl_multi_init());
  if (!multi_) throw ExchangeFailure("Cannot create an HTTP client", Outcome::LocalFailure);
  return multi_.get();
}

CURLcode GatewayExchange::RunOnMulti() {
  CURLM* multi = Multi();
  if (curl_multi_add_handle(multi, handle_.get()) != CURLM_OK)
    throw ExchangeFailure("Cannot start the request", Outcome::LocalFailure);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, handle_.get()};
  const CancelWait waiting(config_.hooks != nullptr ? config_.hooks->cancel : nullptr, multi);

  while (!Cancelled()) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw ExchangeFailure(curl_multi_strerror(mc), Outcome::Transport);
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
      }
      return CURLE_OK;
    }
    ReportProgress(false);
    // Wakes for traffic, libcurl's own timers, the poll interval, or a
    // cancel from another thread (curl_multi_wakeup).
    const CURLMcode pc =
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    if (pc != CURLM_OK) throw ExchangeFailure(curl_multi_strerror(pc), Outcome::Transport);
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

void GatewayExchange::ReportProgress(bool force) {
  if (config_.hooks == nullptr || !config_.hooks->progress || source_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastProgress_ < kPollInterval) return;
  lastProgress_ = now;
  config_.hooks->progress(uploadNow_, source_->Size());
}

std::string GatewayExchange::Perform(std::uint64_t bodySize) {
  body_.clear();
  statusLine_.clear();
  contentType_.clear();
  bodyTooLarge_ = false;
  lastRequestSent_ = false;
  lastStatus_ = 0;
  uploadNow_ = 0;
  errorBuffer_[0] = '\0';
  if (Cancelled()) throw ExchangeFailure(kCancelled, Outcome::Cancelled);
  // A reply that declares a length over the cap is refused before its body.
  SetOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes_));
  // The exchange's last request closes its connection when it ends.
  SetOption(CURLOPT_FORBID_REUSE, lastRequest_ ? 1L : 0L);
  keepsConnection_ = !lastRequest_;

  const CURLcode rc = RunOnMulti();
  replied_ = true;  // or at least tried: the store may hold a cookie now
  const bool cancelled = Cancelled();
  if (source_ != nullptr) ReportProgress(true);

  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  lastStatus_ = status;
  long requestSize = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &requestSize);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
  lastRequestSent_ = requestSize > 0 && static_cast<std::uint64_t>(uploaded) >= bodySize;

  const bool success = rc == CURLE_OK && !cancelled && status >= 200 && status <= 299;
  std::string text;
  if (success) {
    const std::string charset = CharsetOf(contentType_);
    text = CodePageToUtf8(body_, charset);
    if (leg_) {
      leg_->reply.charset = charset;
      leg_->reply.text = text;
    }
  }
  if (observer_ != nullptr) {
    // The request and its reply first, then how long they took.
    FlushLeg();
    TracedTimings timings;
    timings.nameLookup = Milliseconds(handle_.get(), CURLINFO_NAMELOOKUP_TIME_T);
    timings.connect = Milliseconds(handle_.get(), CURLINFO_CONNECT_TIME_T);
    timings.tls = Milliseconds(handle_.get(), CURLINFO_APPCONNECT_TIME_T);
    timings.firstByte = Milliseconds(handle_.get(), CURLINFO_STARTTRANSFER_TIME_T);
    timings.total = Milliseconds(handle_.get(), CURLINFO_TOTAL_TIME_T);
    curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_COUNT, &timings.redirects);
    observer_->OnTimings(timings);
  }
  if (success) return text;

  if (cancelled) {
    // The challenge has no effect on the gateway: only the operation's own
    // request may have been acted on.
    throw ExchangeFailure(lastRequestSent_ && !inChallenge_ ? kCancelledAfterSending : kCancelled,
                          Outcome::Cancelled, static_cast<int>(status));
  }
  // The address the failure is told with: the last one asked, after any
  // redirect, without the query (a query's digest says nothing of where).
  char* effective = nullptr;
  curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effective);
  std::string address = effective != nullptr ? effective : "";
  address = address.substr(0, address.find('?'));
  if (rc != CURLE_OK) {
    if ((rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR) && source_ != nullptr &&
        !source_->Error().empty()) {
      throw ExchangeFailure(source_->Error(), Outcome::LocalFailure, 0, rc);
    }
    if (bodyTooLarge_ || rc == CURLE_FILESIZE_EXCEEDED)
      throw ExchangeFailure(tooLargeMessage_, Outcome::Transport, 0, rc).At(address);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    long tunnelStatus = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    throw ExchangeFailure(
        errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc), Outcome::Transport,
        static_cast<int>(status), rc,
        TransportKindOf(rc, pretransfer > 0, !config_.proxy->forTrace.empty(), tunnelStatus))
        .At(address);
  }
  throw ExchangeFailure(statusLine_.empty() ? "HTTP status " + std::to_string(status) : statusLine_,
                        Outcome::HttpError, static_cast<int>(status))
      .At(address);
}

void GatewayExchange::FlushLeg() noexcept {
  if (!leg_ || observer_ == nullptr) return;
  if (!leg_->requestGiven) observer_->OnRequest(leg_->request);
  if (leg_->replyStarted) observer_->OnReply(leg_->reply);
  leg_.reset();
}

int GatewayExchange::OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  static_cast<GatewayExchange*>(self)->TraceDebug(type, std::string_view(data, size));
  return 0;
}

void GatewayExchange::TraceDebug(curl_infotype type, std::string_view data) noexcept {
  try {
    switch (type) {
      case CURLINFO_HEADER_OUT: {
        FlushLeg();  // a redirect: the leg before it is complete
        leg_ = std::make_unique<Leg>();
        TracedRequest& request = leg_->request;
        request.head = HideProxyAuthorization(data);
        request.method = std::string(data.substr(0, data.find(' ')));
        char* url = nullptr;
        curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &url);
        if (url != nullptr) request.url = url;
        request.insecure = config_.settings->insecure;
        request.proxy = config_.proxy->forTrace;
        break;
      }
      case CURLINFO_DATA_OUT: {
        if (!leg_) break;
        // File bytes stand as one placeholder per file.
        const std::uint64_t begin = leg_->sentOffset, end = begin + data.size();
        std::uint64_t at = begin;
        while (at < end) {
          std::size_t& next = leg_->nextRange;
          while (next < fileRanges_.size() && fileRanges_[next].end <= at) ++next;
          if (next < fileRanges_.size() && fileRanges_[next].begin <= at) {
            const auto& range = fileRanges_[next];
            if (at == range.begin) {
              // Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
              // on "literal" + std::string in optimised builds.
              AppendCapped(leg_->request.body, leg_->request.bodyOmitted,
                           std::string("<")
                               .append(std::to_string(range.end - range.begin))
                               .append(" bytes from ")
                               .append(range.fileName)
                               .append(">"));
            }
            at = std::min(end, range.end);
            continue;
          }
          const std::uint64_t stop =
              next < fileRanges_.size() ? std::min(end, fileRanges_[next].begin) : end;
          AppendCapped(leg_->request.body, leg_->request.bodyOmitted,
                       data.substr(static_cast<std::size_t>(at - begin),
                                   static_cast<std::size_t>(stop - at)));
          at = stop;
        }
        leg_->sentOffset = end;
        break;
      }
      case CURLINFO_HEADER_IN: {
        if (!leg_) break;
        if (!leg_->requestGiven) {
          observer_->OnRequest(leg_->request);
          leg_->requestGiven = true;
        }
        TracedReply& reply = leg_->reply;
        if (data.rfind("HTTP/", 0) == 0) {
          // An interim reply (100 Continue) came before: start over.
          reply = TracedReply{};
          reply.statusLine = std::string(TrimLine(data));
        }
        leg_->replyStarted = true;
        reply.head.append(data);
        break;
      }
      case CURLINFO_DATA_IN:
        if (leg_) AppendCapped(leg_->reply.body, leg_->reply.bodyOmitted, data);
        break;
      default:
        break;
    }
  } catch (...) {
    // The trace is lost, never the exchange.
  }
}

std::size_t GatewayExchange::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<GatewayExchange*>(self);
  const std::size_t bytes = size * count;
  if (exchange->body_.size() + bytes > exchange->maxReplyBytes_) {
    exchange->bodyTooLarge_ = true;
    return 0;  // aborts the transfer
  }
  try {
    std::string& body = exchange->body_;
    if (body.size() + bytes > body.capacity() && body.size() + bytes > kSmallReplyBytes) {
      curl_off_t declared = -1;
      curl_easy_getinfo(exchange->handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      const std::size_t room =
          declared >= 0 && static_cast<std::uint64_t>(declared) <= exchange->maxReplyBytes_
              ? static_cast<std::size_t>(declared)
              : exchange->maxReplyBytes_;
      body.reserve(std::max(room, body.size() + bytes));
    }
    body.append(data, bytes);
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

int GatewayExchange::OnSeek(void* source, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<BodySource*>(source)->Seek(static_cast<std::uint64_t>(offset))
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
}

int GatewayExchange::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* exchange = static_cast<GatewayExchange*>(self);
  exchange->uploadNow_ = static_cast<std::uint64_t>(ulnow);
  return exchange->Cancelled() ? 1 : 0;
}

}  // namespace UntTavrel::detail

namespace UntTavrel {

void PrepareExchanges() noexcept { detail::InitialiseCurl(); }

}  // namespace UntTavrel
