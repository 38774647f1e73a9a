// A gateway's settings, checked when it is made: the address, the code page,
// the time-outs and limits, the CA file and the proxy.
#include "Settings.h"

#include <fstream>

#include "Ascii.h"
#include "BuildSettings.h"
#include "GatewayImpl.h"

namespace UntTavrel {

namespace detail {

// Cuts the address into scheme, authority and path and checks each in turn. `checked` is written
// only on success, but `host` may already be set when a later check refuses, so callers must not
// use it then.
bool CheckBaseAddress(const std::string& address, std::string& checked, std::string& host,
                      std::string& error) {
  const auto refuse = [&](const std::string& why) {
    error = "gateway address \"" + address + "\": " + why;
    return false;
  };
  // Read as unsigned, so bytes from 0x80 up do not count as control characters. They are refused
  // later in a host, but may stand in the path.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return refuse("must not contain spaces or control characters");
  }
  const std::string lower = LowerAsciiLetters(address);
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
  // Without a slash, npos makes the whole rest the authority and leaves the path empty.
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string::npos)
    return refuse("must not hold a user name or password");
  std::string port;
  // A bracketed host is handled apart because its own colons must not be taken for the one before
  // the port. "[::1]:8080" gives host "[::1]" and port "8080"; "[]" is refused by close == 1.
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
    // Splits at the first colon, so "a:b:c" leaves "b:c" as the port, which the digit check below
    // refuses.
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
    // The order matters: at most five characters, all digits, is established before std::stoi
    // runs, so it can neither throw nor overflow. "65536" gets that far and is refused by its
    // value.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
      return refuse("has a port that is not a number from 1 to 65535");
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  checked = scheme + "://" + authority + path;
  return true;
}

}  // namespace detail

// Builds the Impl step by step and hands out a Gateway only when all checks have passed. The first
// refusal ends it, so the caller gets one reason at a time.
std::optional<Gateway> Gateway::Make(GatewaySettings settings, std::string* error) {
  std::string message;
  // The caller may pass no error string; the refusal is then only the empty optional.
  auto refuse = [&](std::string why) -> std::optional<Gateway> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  try {
    auto impl = std::make_shared<Impl>();
    // Empty fields are filled before the checks, so the build's own values are checked like any
    // others.
    if (settings.baseAddress.empty()) settings.baseAddress = detail::kBuildBaseAddress;
    if (settings.codePage.empty()) settings.codePage = detail::kBuildAnsiCodePage;
    std::string checked;
    if (!detail::CheckBaseAddress(settings.baseAddress, checked, impl->host, message))
      return refuse(message);
    // From here on the address has a lower-case scheme and no trailing slash; the https test below
    // relies on the former.
    settings.baseAddress = checked;
    auto page = CodePage::Open(settings.codePage);
    if (!page) return refuse("code page \"" + settings.codePage + "\": iconv does not know it");
    impl->codePage = *page;
    // Leaves its reason in `message`. With zeroOk, 0 passes and means no limit; a time-out of 0 is
    // refused.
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
    // Tried by opening the file, so a bad path is reported now and not at the first request. An
    // empty path skips the test.
    if (!settings.caFile.empty() && !std::ifstream(settings.caFile).good())
      return refuse("CA file \"" + settings.caFile + "\": cannot be read");
    const bool https = settings.baseAddress.rfind("https:", 0) == 0;
    if (!detail::ChooseProxyRoute(settings.proxy, https, impl->host, impl->proxy, message))
      return refuse(message);
    impl->addresses = detail::BuildAddresses(settings.baseAddress);
    // Comes last because the move empties `settings`, which the steps above still read.
    impl->settings = std::move(settings);
    return Gateway(std::move(impl));
  } catch (const std::exception& e) {
    // Running out of memory or another standard exception becomes a refusal too.
    return refuse(e.what());
  }
}

// Made at the first call and kept until the program ends; the language lets one thread build it
// while others wait. If building throws, the next call tries again.
const Gateway& Gateway::BuildDefault() {
  static const Gateway gateway = [] {
    std::string error;
    // If the build's settings are refused, there is still a Gateway to return: one that holds the
    // refusal, which Run turns into a LocalFailure on each call.
    if (auto made = Make({}, &error)) return *made;
    auto impl = std::make_shared<Impl>();
    impl->settings.baseAddress = detail::kBuildBaseAddress;
    impl->settings.codePage = detail::kBuildAnsiCodePage;
    impl->refusal = error;
    return Gateway(std::move(impl));
  }();
  return gateway;
}

// These four return references into the Impl, valid only as long as a Gateway still holds it.
const GatewaySettings& Gateway::Settings() const noexcept { return impl_->settings; }
const std::string& Gateway::BaseAddress() const noexcept { return impl_->settings.baseAddress; }
const std::string& Gateway::Host() const noexcept { return impl_->host; }
const CodePage& Gateway::CodePage() const noexcept { return impl_->codePage; }

}  // namespace UntTavrel
