// What a Gateway holds: its checked settings and what was derived from them
// when it was made (Settings.cpp); the operations (Operations.cpp) read it.
#pragma once

#include <string>
#include <string_view>

#include "Addresses.h"
#include "Gateway.h"
#include "Proxy.h"
#include "UntTavrel.h"

namespace UntTavrel {

namespace detail {
class GatewayExchange;
}  // namespace detail

struct Gateway::Impl {
  GatewaySettings settings;
  std::string host;
  UntTavrel::CodePage codePage = UntTavrel::CodePage::BuildDefault();
  detail::GatewayAddresses addresses;
  detail::ProxyRoute proxy;
  // Set only for the build's defaults when they do not pass the checks:
  // every call then gives this as a local failure.
  std::string refusal;

  // Runs one exchange: `operation` gets it and gives the reply text.
  template <typename Operation>
  Reply Run(const CallHooks& hooks, std::string_view contentType,
            Operation&& operation) const noexcept;
  std::string FormValue(std::string_view text) const {
    return EncodeFormValue(codePage.Encode(text));
  }
};

}  // namespace UntTavrel
