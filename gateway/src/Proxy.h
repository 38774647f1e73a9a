// Which proxy, if any, a gateway's requests go through: the setting, the
// environment as curl reads it (http_proxy, https_proxy, all_proxy,
// no_proxy), and the rule that loopback never goes through one.
#pragma once

#include <string>

namespace UntTavrel::detail {

// What curl is told, and what the trace says, for one gateway.
struct ProxyRoute {
  // curl reads the proxy variables of the environment itself.
  bool fromEnvironment = true;
  std::string proxy;    // CURLOPT_PROXY when not from the environment
  std::string noProxy;  // CURLOPT_NOPROXY: the loopback hosts always listed
  // The proxy the gateway's requests go through, as the trace shows it
  // (its credentials hidden); "" when they go direct.
  std::string forTrace;
};

// A proxy's address with the user name and password it may hold shown as
// "(hidden)": "http://user:pw@host:3128" gives "http://(hidden)@host:3128".
// Everything before the last "@" after the scheme is taken as credentials.
std::string HideProxyCredentials(const std::string& address);

// The route to `host` (as CheckBaseAddress gives it) for the setting
// `proxy`: "" the environment, "none" (any case) none, else a proxy's
// address, which is checked. `https`: the gateway's address is https. On a
// refused proxy address gives false with a message naming it in `error`.
bool ChooseProxyRoute(const std::string& proxy, bool https, const std::string& host,
                      ProxyRoute& route, std::string& error);

}  // namespace UntTavrel::detail
