// The four gateway operations, each one exchange: challenge, digest, request.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Addresses.h"
#include "Ascii.h"
#include "BuildSettings.h"
#include "Gateway.h"
#include "HttpExchange.h"
#include "Multipart.h"
#include "UntTavrel.h"

namespace UntTavrel {

struct Gateway::Impl {
  GatewaySettings settings;
  std::string host;
  UntTavrel::CodePage codePage = UntTavrel::CodePage::BuildDefault();
  detail::GatewayAddresses addresses;
  std::string proxy;  // CURLOPT_PROXY when not from the environment
  bool proxyFromEnvironment = true;
  std::string noProxy;
  std::string proxyForTrace;
  // Set only for the build's defaults when they do not pass the checks:
  // every call then gives this as a local failure.
  std::string refusal;

  template <typename Operation>
  Reply Run(const CallHooks& hooks, std::string_view contentType,
            Operation&& operation) const noexcept;
  std::string FormValue(std::string_view text) const {
    return EncodeFormValue(codePage.Encode(text));
  }
};

namespace {

using detail::ExchangeFailure;
using detail::FillTemplate;
using detail::GatewayExchange;

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr char kMultipartContentType[] = "multipart/form-data";
constexpr char kLoopbackHosts[] = "localhost,127.0.0.0/8,::1";

// The run of digits a gateway reply starts with ("100", "203").
std::string LeadingCode(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The variable in lower case, else in upper case, as curl reads them.
std::string GetenvEitherCase(const char* lower, const char* upper) {
  std::string value = Getenv(lower);
  return value.empty() ? Getenv(upper) : value;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsLoopbackHost(const std::string& host) {
  const std::string h = Lower(host);
  return h == "localhost" || h == "[::1]" || h == "::1" || h.rfind("127.", 0) == 0;
}

// Whether no_proxy (as curl reads it: names, domain suffixes, "*") lists
// the host.
bool ListedInNoProxy(const std::string& noProxy, const std::string& host) {
  const std::string h = Lower(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = Lower(noProxy.substr(start, end - start));
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    if (!entry.empty() &&
        (h == entry ||
         (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
          h[h.size() - entry.size() - 1] == '.')))
      return true;
    start = end + 1;
  }
  return false;
}

struct Challenge {
  std::string md5str;  // exactly as the gateway sent it
  std::string digest;  // of the raw credentials with it
};

// `thenSubmit`: the request that follows acts on the gateway (a submit, an
// upload) and must not be sent twice.
Challenge FetchChallenge(GatewayExchange& exchange, const std::string& address,
                         const Credentials& account, bool thenSubmit = false) {
  Challenge challenge;
  challenge.md5str = exchange.GetChallenge(address, thenSubmit);
  challenge.digest =
      MakePasswordDigest(account.CorpID, account.LoginName, account.Password, challenge.md5str);
  if (WireObserver* observer = exchange.observer()) {
    DigestSteps steps;
    steps.corpId = account.CorpID;
    steps.upperLogin = detail::UpperAsciiLetters(account.LoginName);
    steps.md5str = challenge.md5str;
    steps.md5strHex = detail::HexOf(challenge.md5str, ' ');
    steps.digest = challenge.digest;
    observer->OnDigest(steps);
  }
  return challenge;
}

// The operation's own request: a failure says whether it had gone out whole.
template <typename Request>
std::string FinalRequest(GatewayExchange& exchange, Request&& request) {
  try {
    return request();
  } catch (ExchangeFailure& failure) {
    failure.SetRequestSent(exchange.LastRequestSent());
    throw;
  }
}

// Refuses an address that is not http(s)://host[:port][/prefix]; gives it
// without its trailing "/" and its host.
bool CheckBaseAddress(const std::string& address, std::string& checked, std::string& host,
                      std::string& error) {
  const auto refuse = [&](const std::string& why) {
    error = "gateway address \"" + address + "\": " + why;
    return false;
  };
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return refuse("must not contain spaces or control characters");
  }
  const std::string lower = Lower(address);
  std::string scheme;
  if (lower.rfind("http://", 0) == 0) {
    scheme = "http";
  } else if (lower.rfind("https://", 0) == 0) {
    scheme = "https";
  } else {
    return refuse("must start with http:// or https://");
  }
  std::string rest = address.substr(scheme.size() + 3);
  if (rest.find_first_of("?#") != std::string::npos)
    return refuse("must not hold a query or a fragment");
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string::npos)
    return refuse("must not hold a user name or password");
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close == 1) return refuse("has a malformed IPv6 host");
    host = authority.substr(0, close + 1);
    const std::string inner = authority.substr(1, close - 1);
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return refuse("has a malformed IPv6 host");
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("has a malformed IPv6 host");
      port = after.substr(1);
      if (port.empty()) return refuse("has an empty port");
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return refuse("has an empty port");
    }
  }
  if (host.empty()) return refuse("has no host");
  if (host.front() != '[' &&
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
          std::string::npos)
    return refuse("has a host that is not a name or an address");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
      return refuse("has a port that is not a number from 1 to 65535");
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  checked = scheme + "://" + authority + path;
  return true;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Replied:
      return "replied";
    case Outcome::HttpError:
      return "http-error";
    case Outcome::Transport:
      return "transport";
    case Outcome::LocalFailure:
      return "local-failure";
    case Outcome::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::optional<Gateway> Gateway::Make(GatewaySettings settings, std::string* error) {
  std::string message;
  auto refuse = [&](std::string why) -> std::optional<Gateway> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  try {
    auto impl = std::make_shared<Impl>();
    if (settings.baseAddress.empty()) settings.baseAddress = detail::kBuildBaseAddress;
    if (settings.codePage.empty()) settings.codePage = detail::kBuildAnsiCodePage;
    std::string checked;
    if (!CheckBaseAddress(settings.baseAddress, checked, impl->host, message))
      return refuse(message);
    settings.baseAddress = checked;
    auto page = CodePage::Open(settings.codePage);
    if (!page) return refuse("code page \"" + settings.codePage + "\": iconv does not know it");
    impl->codePage = *page;
    const auto positive = [&](const char* field, std::chrono::milliseconds value, bool zeroOk) {
      if (value.count() > 0 || (zeroOk && value.count() == 0)) return true;
      message = std::string(field) + " \"" + std::to_string(value.count()) +
                (zeroOk ? " ms\": must not be negative (0 is no limit)"
                        : " ms\": must be more than zero");
      return false;
    };
    if (!positive("connect time-out", settings.connectTimeout, false) ||
        !positive("stall time-out", settings.stallTimeout, false) ||
        !positive("whole-transfer limit", settings.maxTime, true))
      return refuse(message);
    if (settings.maxRedirects < 0 || settings.maxRedirects > 100) {
      return refuse("redirect limit \"" + std::to_string(settings.maxRedirects) +
                    "\": must be from 0 to 100");
    }
    if (!settings.caFile.empty() && !std::ifstream(settings.caFile).good())
      return refuse("CA file \"" + settings.caFile + "\": cannot be read");

    // The proxy: loopback never goes through one.
    impl->noProxy = kLoopbackHosts;
    const bool https = settings.baseAddress.rfind("https:", 0) == 0;
    if (settings.proxy.empty()) {
      const std::string envNoProxy = GetenvEitherCase("no_proxy", "NO_PROXY");
      if (!envNoProxy.empty()) impl->noProxy = envNoProxy + "," + kLoopbackHosts;
      // curl reads http_proxy in lower case only; the others in either case.
      std::string fromEnvironment =
          https ? GetenvEitherCase("https_proxy", "HTTPS_PROXY") : Getenv("http_proxy");
      if (fromEnvironment.empty()) fromEnvironment = GetenvEitherCase("all_proxy", "ALL_PROXY");
      std::string bare = impl->host;
      if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      if (!IsLoopbackHost(impl->host) && !ListedInNoProxy(envNoProxy, bare))
        impl->proxyForTrace = fromEnvironment;
    } else if (Lower(settings.proxy) == "none") {
      impl->proxyFromEnvironment = false;
    } else {
      std::string checkedProxy, proxyHost;
      std::string proxyError;
      if (!CheckBaseAddress(settings.proxy, checkedProxy, proxyHost, proxyError))
        return refuse("proxy \"" + settings.proxy + "\": must be http://host:port or https://...");
      impl->proxyFromEnvironment = false;
      impl->proxy = settings.proxy;
      if (!IsLoopbackHost(impl->host)) impl->proxyForTrace = settings.proxy;
    }
    impl->addresses = detail::BuildAddresses(settings.baseAddress);
    impl->settings = std::move(settings);
    return Gateway(std::move(impl));
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

const Gateway& Gateway::BuildDefault() {
  static const Gateway gateway = [] {
    std::string error;
    if (auto made = Make({}, &error)) return *made;
    auto impl = std::make_shared<Impl>();
    impl->settings.baseAddress = detail::kBuildBaseAddress;
    impl->settings.codePage = detail::kBuildAnsiCodePage;
    impl->refusal = error;
    return Gateway(std::move(impl));
  }();
  return gateway;
}

const GatewaySettings& Gateway::Settings() const noexcept { return impl_->settings; }
const std::string& Gateway::BaseAddress() const noexcept { return impl_->settings.baseAddress; }
const std::string& Gateway::Host() const noexcept { return impl_->host; }
const CodePage& Gateway::CodePage() const noexcept { return impl_->codePage; }

template <typename Operation>
Reply Gateway::Impl::Run(const CallHooks& hooks, std::string_view contentType,
                         Operation&& operation) const noexcept {
  Reply reply = detail::Guarded([&] {
    if (!refusal.empty()) throw ExchangeFailure(refusal, Outcome::LocalFailure);
    detail::ExchangeConfig config;
    config.settings = &settings;
    config.proxy = proxy;
    config.proxyFromEnvironment = proxyFromEnvironment;
    config.noProxy = noProxy;
    config.proxyForTrace = proxyForTrace;
    config.hooks = &hooks;
    GatewayExchange exchange(config, contentType);
    Reply done;
    done.text = operation(exchange);
    done.code = LeadingCode(done.text);
    done.httpStatus = static_cast<int>(exchange.LastStatus());
    done.requestSent = true;
    return done;
  });
  if (hooks.observer != nullptr) hooks.observer->OnEnd(reply);
  return reply;
}

Reply Gateway::GetReport(const Credentials& a, const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a);
    const std::string url =
        FillTemplate(g.addresses.report, {g.FormValue(a.CorpID), g.FormValue(a.LoginName),
                                          g.FormValue(c.digest), g.FormValue(c.md5str)});
    return FinalRequest(exchange, [&] { return exchange.Get(url); });
  });
}

Reply Gateway::GetMo(const Credentials& a, std::string_view MsgFormat,
                     const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a);
    const std::string url = FillTemplate(
        g.addresses.mo, {g.FormValue(a.CorpID), g.FormValue(a.LoginName), g.FormValue(c.digest),
                         g.FormValue(c.md5str), g.FormValue(MsgFormat)});
    return FinalRequest(exchange, [&] { return exchange.Get(url); });
  });
}

Reply Gateway::PutMt(const Credentials& a, const Submission& m,
                     const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a, true);
    // Each value is already code-page bytes, escaped; the template is ASCII.
    std::string body =
        FillTemplate(g.addresses.submitBody,
                     {g.FormValue(a.CorpID), g.FormValue(a.LoginName), g.FormValue(c.digest),
                      g.FormValue(c.md5str), g.FormValue(m.MsgFormat), g.FormValue(m.Mobs),
                      g.FormValue(m.MmsTitle), g.FormValue(m.Msg), g.FormValue(m.MTLevel),
                      g.FormValue(m.SubNumber), g.FormValue(m.LinkID)});
    return FinalRequest(exchange,
                        [&] { return exchange.Post(g.addresses.submit, std::move(body)); });
  });
}

Reply Gateway::UploadFile(const Credentials& a, std::string_view FileName,
                          const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kMultipartContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a, true);
    detail::MultipartBody body(detail::MakeBoundary());
    body.AddText("CorpID", a.CorpID);
    body.AddText("LoginName", a.LoginName);
    body.AddText("Password", c.digest);
    body.AddText("MD5Str", c.md5str);
    body.AddFile("F", FileName);
    body.Finish();
    return FinalRequest(exchange, [&] {
      return exchange.PostStream(g.addresses.upload, body, body.ContentType());
    });
  });
}

// ---- The free functions: the build's gateway ----------------------------------

namespace {
Credentials Account(std::string_view CorpID, std::string_view LoginName,
                    std::string_view Password) {
  return {std::string(CorpID), std::string(LoginName), std::string(Password)};
}
}  // namespace

std::string GetReport(std::string_view CorpID, std::string_view LoginName,
                      std::string_view Password) {
  try {
    return Gateway::BuildDefault().GetReport(Account(CorpID, LoginName, Password)).text;
  } catch (...) {
    return {};
  }
}

std::string GetMo(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat) {
  try {
    return Gateway::BuildDefault().GetMo(Account(CorpID, LoginName, Password), MsgFormat).text;
  } catch (...) {
    return {};
  }
}

std::string PutMt(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat, std::string_view Mobs, std::string_view MmsTitle,
                  std::string_view Msg, std::string_view MTLevel, std::string_view SubNumber,
                  std::string_view LinkID) {
  try {
    Submission m;
    m.MsgFormat = MsgFormat;
    m.Mobs = Mobs;
    m.MmsTitle = MmsTitle;
    m.Msg = Msg;
    m.MTLevel = MTLevel;
    m.SubNumber = SubNumber;
    m.LinkID = LinkID;
    return Gateway::BuildDefault().PutMt(Account(CorpID, LoginName, Password), m).text;
  } catch (...) {
    return {};
  }
}

std::string UploadFile(std::string_view CorpID, std::string_view LoginName,
                       std::string_view Password, std::string_view FileName) {
  try {
    return Gateway::BuildDefault().UploadFile(Account(CorpID, LoginName, Password), FileName).text;
  } catch (...) {
    return {};
  }
}

}  // namespace UntTavrel
