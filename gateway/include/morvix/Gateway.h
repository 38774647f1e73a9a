// Gateway: the gateway's protocol against an address chosen at run time.
//
// A Gateway is made once from GatewaySettings, which are checked when it is
// made (a bad address or code page is refused then, with a message that
// names the field and the value, never at the first request). It is
// immutable after and safe to share between threads; every call makes its
// own HTTP client, cookie store and request, as the free functions of
// UntTavrel.h do (they are thin calls on a Gateway made from the build's
// defaults).
//
// Each call gives a Reply: the text the free functions give (the gateway's
// reply body decoded as text, or the message of the failure that took its
// place) and what kind of ending it was. A call may be watched (the wire
// trace, upload progress) and stopped (a CancelToken) through CallHooks.
// Nothing is thrown to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodePage.h"

namespace UntTavrel {

// ---- Settings ---------------------------------------------------------------

struct GatewaySettings {
  // "http://host[:port][/prefix]" or "https://..."; an IPv6 host in
  // brackets. A trailing "/" is dropped; no user name, password, query or
  // fragment. "" means the build's address (GATEWAY_BASE_ADDRESS).
  std::string baseAddress;
  // The iconv name of the gateway's code page. "" means the build's
  // (ANSI_CODEPAGE).
  std::string codePage;
  std::chrono::milliseconds connectTimeout{15'000};
  // The exchange ends when no byte has moved for this long (whole seconds,
  // rounded up).
  std::chrono::milliseconds stallTimeout{30'000};
  // A limit on a whole transfer; zero means none.
  std::chrono::milliseconds maxTime{0};
  long maxRedirects = 10;
  // TLS: the peer is verified against the system's CA store, or against
  // this file when it is given. `insecure` turns verification off; the
  // trace marks every request made so.
  std::string caFile;
  bool insecure = false;
  // "" takes the proxy from the environment (http_proxy, https_proxy,
  // no_proxy, as curl does); "none" uses none; anything else is the proxy's
  // address. Loopback addresses never go through a proxy.
  std::string proxy;
};

// ---- Calls --------------------------------------------------------------------

// The account's credentials, already trimmed by the caller.
struct Credentials {
  std::string CorpID;
  std::string LoginName;
  std::string Password;
};

// The fields of a submit after the credentials, in the order they travel.
struct Submission {
  std::string MsgFormat = "2";
  std::string Mobs;
  std::string MmsTitle;
  std::string Msg;
  std::string MTLevel;
  std::string SubNumber;
  std::string LinkID;
};

enum class Outcome {
  Replied,       // the gateway answered with a 2xx status; text is its body
  HttpError,     // a status outside 2xx; text is the status line
  Transport,     // refused, time-out, TLS, name look-up, ...; text is curl's
  LocalFailure,  // a file that cannot be read, a settings refusal
  Cancelled,     // stopped through the CancelToken
};

// "replied", "http-error", "transport", "local-failure", "cancelled".
std::string_view OutcomeName(Outcome outcome);

// What kind of transport failure ended a call. The first five kinds end it
// before a connection to the gateway was made: nothing was sent, and the
// call is safe to try again. After StallTimeout and Other, `requestSent`
// says whether the operation's own request had gone out whole.
enum class TransportKind {
  None,            // not a transport failure
  Refused,         // the connection was refused (no one listening, no route)
  NameNotFound,    // the host's name did not resolve
  ConnectTimeout,  // no connection within the connect time-out
  Tls,             // the TLS handshake failed, or the peer's certificate
  Proxy,           // the proxy could not be reached or refused to connect us
  // Connected, then no byte moved for the stall time-out, or the
  // whole-transfer limit passed.
  StallTimeout,
  Other,  // a reset, an empty or cut reply, too many redirects, a reply too large
};

// "none", "refused", "name-not-found", "connect-timeout", "tls", "proxy",
// "stall-timeout", "other".
std::string_view TransportKindName(TransportKind kind);

struct Reply {
  Outcome outcome = Outcome::Replied;
  // What the free functions give: the reply text or the failure's message.
  std::string text;
  // The gateway's reply code: the run of digits at the start of a reply
  // ("100", "203"); "" when there is none or the gateway did not reply.
  std::string code;
  int httpStatus = 0;  // the last status received, 0 when none
  int curlCode = 0;    // libcurl's CURLcode for a transport failure
  // For a transport failure, its kind; None for every other outcome.
  TransportKind transport = TransportKind::None;
  // The operation's own request (not the challenge) went out whole. A
  // submit that then failed or was cancelled may have been accepted.
  bool requestSent = false;
  // For an HTTP status outside 2xx or a transport failure: the address of
  // the request it ended (the challenge's or the operation's own, after any
  // redirect), without its query; "" for every other outcome.
  std::string address;

  bool Succeeded() const noexcept { return outcome == Outcome::Replied; }
  // Sent whole, and no reply came: the gateway may have acted on it.
  bool MayHaveBeenAccepted() const noexcept {
    return requestSent && (outcome == Outcome::Transport || outcome == Outcome::Cancelled);
  }
};

namespace detail {
class CancelWait;
}  // namespace detail

// Stops the calls it is given to, from any thread, within 200 ms: a
// stalled connect and a stalled reply included. One token may serve several
// calls one after another (a multimedia command's uploads and submit); once
// cancelled it stays cancelled.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel() noexcept;
  bool Cancelled() const noexcept;

 private:
  friend class detail::CancelWait;  // a call that waits registers with the token
  struct State;
  std::shared_ptr<State> state_;
};

// ---- The wire trace ---------------------------------------------------------

// The digest's public steps. The password and the first stage,
// md5hex(CorpID + LOGIN + Password), are never given: they are as good as
// the password to anyone who reads them.
struct DigestSteps {
  std::string corpId;
  std::string upperLogin;  // the login name after upper-casing (a-z only)
  // What is hashed of the login: upperLogin as ASCII, "?" for each other
  // character ("测试员" is hashed as "???").
  std::string hashedLogin;
  std::string md5str;     // the challenge exactly as received
  std::string md5strHex;  // its bytes in hex, two digits each, spaced
  std::string digest;     // the final 32 digits, as sent
  // One sentence for each of the CorpID, the login name and the password
  // that holds characters outside ASCII, which the digest takes as "?" (for
  // the password only that it does, never which).
  std::vector<std::string> warnings;
};

// The steps of the digest of these credentials for the challenge; the
// password is used for the digest and kept nowhere in what is given back.
DigestSteps ExplainDigest(const Credentials& account, std::string_view md5str);

// The login as the digest steps show it: "DEMO", or what was typed beside
// what is hashed when they differ beyond upper-casing ("测试员 → ???").
std::string ShownLogin(const DigestSteps& steps);

// One request as it crossed the wire.
struct TracedRequest {
  std::string method;
  std::string url;  // exactly as sent
  // The request line and every header line, CR LF kept; the value of a
  // Proxy-Authorization line shown as "(hidden)".
  std::string head;
  // The body bytes as sent, except that each file of a multipart body
  // stands as "<N bytes from FILE>"; at most 1 MiB kept.
  std::string body;
  std::uint64_t bodyOmitted = 0;  // bytes past the 1 MiB kept
  bool insecure = false;          // sent with TLS verification off
  // The proxy it went through, its user name and password shown as
  // "(hidden)"; "" none.
  std::string proxy;
};

// One reply as it crossed the wire.
struct TracedReply {
  std::string statusLine;  // without its line end
  std::string head;        // the status line and every header line, CR LF kept
  std::string body;        // raw bytes, at most 1 MiB kept
  std::uint64_t bodyOmitted = 0;
  // For the reply whose body became text: the charset it was read in
  // ("" when it named none: ISO-8859-1) and the text.
  std::string charset;
  std::string text;
};

// libcurl's timings of one request, in milliseconds from its start.
struct TracedTimings {
  double nameLookup = 0, connect = 0, tls = 0, firstByte = 0, total = 0;
  long redirects = 0;
};

// Watches one call. Every member has a no-op default; they are called on
// the calling thread, in the order things happen, and must not throw.
class WireObserver {
 public:
  virtual ~WireObserver() = default;
  virtual void OnDigest(const DigestSteps&) noexcept {}
  virtual void OnRequest(const TracedRequest&) noexcept {}
  virtual void OnReply(const TracedReply&) noexcept {}
  virtual void OnTimings(const TracedTimings&) noexcept {}
  // The call's result, a failure included; always the last thing called.
  virtual void OnEnd(const Reply&) noexcept {}
};

struct CallHooks {
  WireObserver* observer = nullptr;
  // Upload progress of a streamed body, at least every 100 ms while it is
  // sent: bytes sent and the body's length.
  std::function<void(std::uint64_t sent, std::uint64_t total)> progress;
  const CancelToken* cancel = nullptr;
  // Called once the challenge is in, just before the operation's own
  // request goes (a submit's form, an upload's file), on the calling
  // thread: a text given back keeps the request from going, and the call
  // ends as a LocalFailure with that text, nothing sent; "" lets it go. A
  // bulk run waits here for the journal's commit of the rows as sending,
  // which it started before the challenge.
  std::function<std::string()> beforeRequest;
};

// Runs the HTTP client's one-time set-up (libcurl's, its TLS library's
// with it: most of a first exchange's own start-up), which the first
// exchange otherwise runs itself. For a program that has other start-up
// work to do meanwhile (opening the journal) and calls this on a thread of
// its own; an exchange that starts while it runs waits for it. Safe from
// any thread and more than once; a set-up that fails is reported by the
// first exchange.
void PrepareExchanges() noexcept;

// ---- The gateway ------------------------------------------------------------

class Gateway {
 public:
  // Checks the settings; on refusal gives nullopt and a message in *error
  // that names the field and the value.
  static std::optional<Gateway> Make(GatewaySettings settings, std::string* error = nullptr);

  // The build's defaults (GATEWAY_BASE_ADDRESS, ANSI_CODEPAGE).
  static const Gateway& BuildDefault();

  // The settings as checked: the address without its trailing "/", the code
  // page's name filled in.
  const GatewaySettings& Settings() const noexcept;
  const std::string& BaseAddress() const noexcept;
  // The host of the address ("127.0.0.1", "[::1]", "gateway.example.com").
  const std::string& Host() const noexcept;
  const UntTavrel::CodePage& CodePage() const noexcept;

  // The operations of UntTavrel.h, with their reply texts.
  Reply GetReport(const Credentials& account, const CallHooks& hooks = {}) const noexcept;
  Reply GetMo(const Credentials& account, std::string_view MsgFormat,
              const CallHooks& hooks = {}) const noexcept;
  Reply PutMt(const Credentials& account, const Submission& message,
              const CallHooks& hooks = {}) const noexcept;
  Reply UploadFile(const Credentials& account, std::string_view FileName,
                   const CallHooks& hooks = {}) const noexcept;

 private:
  struct Impl;
  explicit Gateway(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace UntTavrel
