/*
 * Turns the proxy setting into the options curl is given and the line the trace shows. With an
 * empty setting curl itself picks the proxy from the environment, and ChooseProxyRoute repeats
 * that look-up only to fill forTrace, so the two must follow the same rules. With an address,
 * CheckBaseAddress has to accept it before it enters the route. Wherever an address may be shown,
 * it passes through HideProxyCredentials first.
 */
#include "Proxy.h"

#include <cstdlib>

#include "Ascii.h"
#include "Settings.h"

namespace UntTavrel::detail {
namespace {

constexpr char kLoopbackHosts[] = "localhost,127.0.0.0/8,::1";

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The variable in lower case, else in upper case, as curl reads them.
std::string GetenvEitherCase(const char* lower, const char* upper) {
  std::string value = Getenv(lower);
  return value.empty() ? Getenv(upper) : value;
}

bool IsLoopbackHost(const std::string& host) {
  const std::string h = LowerAsciiLetters(host);
  return h == "localhost" || h == "[::1]" || h == "::1" || h.rfind("127.", 0) == 0;
}

// Whether no_proxy (as curl reads it: names, domain suffixes, "*") lists
// the host.
bool ListedInNoProxy(const std::string& noProxy, const std::string& host) {
  const std::string h = LowerAsciiLetters(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = LowerAsciiLetters(noProxy.substr(start, end - start));
    // For an entry of blanks only, the search gives npos and everything is erased; the next line
    // then erases from 0, which is valid on an empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    // A suffix counts only after a dot: "example.com" covers "api.example.com" but not
    // "badexample.com".
    if (!entry.empty() &&
        (h == entry ||
         (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
          h[h.size() - entry.size() - 1] == '.')))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string HideProxyCredentials(const std::string& address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos || at < start) return address;
  return address.substr(0, start) + "(hidden)" + address.substr(at);
}

bool ChooseProxyRoute(const std::string& proxy, bool https, const std::string& host,
                      ProxyRoute& route, std::string& error) {
  route = ProxyRoute{};
  // Loopback never goes through a proxy.
  route.noProxy = kLoopbackHosts;
  if (proxy.empty()) {
    const std::string envNoProxy = GetenvEitherCase("no_proxy", "NO_PROXY");
    // Setting CURLOPT_NOPROXY makes curl ignore the no_proxy variable, so its entries are carried
    // over here.
    if (!envNoProxy.empty()) route.noProxy = envNoProxy + "," + kLoopbackHosts;
    // curl reads http_proxy in lower case only; the others in either case.
    std::string fromEnvironment =
        https ? GetenvEitherCase("https_proxy", "HTTPS_PROXY") : Getenv("http_proxy");
    if (fromEnvironment.empty()) fromEnvironment = GetenvEitherCase("all_proxy", "ALL_PROXY");
    std::string bare = host;
    // no_proxy entries are written without brackets: "[::1]" becomes "::1".
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    if (!IsLoopbackHost(host) && !ListedInNoProxy(envNoProxy, bare))
      route.forTrace = HideProxyCredentials(fromEnvironment);
    return true;
  }
  if (LowerAsciiLetters(proxy) == "none") {
    route.fromEnvironment = false;
    return true;
  }
  std::string checked, proxyHost, ignored;
  // The checker's own message speaks of a gateway address and quotes it whole, so it is dropped
  // for one that fits a proxy and hides credentials.
  if (!CheckBaseAddress(proxy, checked, proxyHost, ignored)) {
    error = "proxy \"" + HideProxyCredentials(proxy) +
            "\": must be http://host:port or https://..., with no user name or password";
    return false;
  }
  route.fromEnvironment = false;
  route.proxy = proxy;
  if (!IsLoopbackHost(host)) route.forTrace = HideProxyCredentials(proxy);
  return true;
}

}  // namespace UntTavrel::detail
