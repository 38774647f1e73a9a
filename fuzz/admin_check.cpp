// The admin addresses' check of who is asking: the peer's address, the Host
// and, for a POST, the Origin. Two halves from each input:
//  - a request built from parts whose answer is known from how it was made
//    (a loopback or another peer; a loopback name or address in any case,
//    or a name that only looks like one; an Origin of this simulator, of
//    another port or of another site) must get that answer;
//  - a request with the input's own bytes as Host and Origin is let
//    through only when its Host is "localhost", an address of 127/8 or an
//    IPv6 address (then perhaps a port), never another name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>

#include "FuzzCheck.h"
#include "control/Admin.h"
#include "store/Store.h"

namespace {

constexpr int kPort = 8765;

gatewaysim::Admin& TheAdmin() {
  static gatewaysim::Store store("");
  static gatewaysim::ManualClock clock;
  static gatewaysim::Admin admin = [] {
    gatewaysim::Admin made(store, clock, {}, [](const gatewaysim::StoredUpload&) { return ""; });
    made.SetPort(kPort);
    return made;
  }();
  return admin;
}

bool Allowed(const std::string& method, const std::string& remote, const std::string& host,
             const std::optional<std::string>& origin) {
  gatewaysim::HttpRequest request;
  request.method = method;
  request.remoteAddress = remote;
  request.headers.emplace_back("Host", host);
  if (origin) request.headers.emplace_back("Origin", *origin);
  const auto refusal = TheAdmin().Refusal(request);
  if (refusal) FUZZ_CHECK(refusal->status == 403);
  return !refusal;
}

bool AllOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A host name or address of this machine's loopback, as a browser may
// write it in a Host or an Origin.
std::string LoopbackHost(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      std::string name = "localhost";
      for (char& c : name) {
        if (in.ConsumeBool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return name;
    }
    case 1:
      return "127." + std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
             std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
             std::to_string(in.ConsumeIntegral<std::uint8_t>());
    default:
      return "[::1]";
  }
}

// A name or address elsewhere, some made to look like loopback.
std::string OtherHost(FuzzedDataProvider& in) {
  static const char* const kOthers[] = {
      "evil.example",
      "localhost.evil.example",
      "127.0.0.1.evil.example",
      "localhost.",
      "10.0.0.1",
      "[::2]",
      "[fe80::1]",
      "0.0.0.0",
      "128.0.0.1",
      "localhost_",
      "xlocalhost",
      "[::1",
      "127.0.0",
      "127.0.0.1.",
      "[::1]x",
      "",
  };
  return kOthers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOthers) - 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  const bool post = in.ConsumeBool();
  const bool loopbackPeer = in.ConsumeBool();
  static const char* const kLoopbackPeers[] = {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"};
  static const char* const kOtherPeers[] = {"10.0.0.1", "192.168.1.7", "::ffff:10.0.0.1",
                                            "2001:db8::1", "128.0.0.1"};
  const std::string peer = loopbackPeer ? kLoopbackPeers[in.ConsumeIntegralInRange(0, 3)]
                                        : kOtherPeers[in.ConsumeIntegralInRange(0, 4)];
  const bool loopbackHost = in.ConsumeBool();
  std::string host = loopbackHost ? LoopbackHost(in) : OtherHost(in);
  if (in.ConsumeBool()) host += ":" + std::to_string(in.ConsumeIntegralInRange(0, 65535));

  // An Origin: none, this simulator (its port), another port, or elsewhere.
  std::optional<std::string> origin;
  bool ownOrigin = true;
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      break;
    case 1:
      origin = "http://" + LoopbackHost(in) + ":" + std::to_string(kPort);
      break;
    case 2: {
      int port = in.ConsumeIntegralInRange(0, 65535);
      if (port == kPort) ++port;
      origin = "http://" + LoopbackHost(in) + ":" + std::to_string(port);
      ownOrigin = false;
      break;
    }
    case 3:
      origin = "https://" + LoopbackHost(in) + ":" + std::to_string(kPort);
      ownOrigin = false;
      break;
    default:
      origin = "http://" + OtherHost(in) + ":" + std::to_string(kPort);
      ownOrigin = false;
      break;
  }
  const bool expected = loopbackPeer && loopbackHost && (!post || !origin || ownOrigin);
  FUZZ_CHECK(Allowed(post ? "POST" : "GET", peer, host, origin) == expected);

  // The input's own bytes as Host and Origin.
  const std::string rawHost = in.ConsumeRandomLengthString(300);
  const std::string rawOrigin = in.ConsumeRemainingBytesAsString();
  if (Allowed(post ? "POST" : "GET", "127.0.0.1", rawHost, rawOrigin)) {
    // Let through: the Host names no machine but this one by its name, an
    // address of 127/8, or an IPv6 address, then a port perhaps.
    const std::string lower = Lower(rawHost);
    const std::size_t close = lower.starts_with('[') ? lower.find(']') : std::string::npos;
    const std::string name =
        close != std::string::npos ? lower.substr(0, close + 1) : lower.substr(0, lower.find(':'));
    const std::string port = lower.substr(name.size());
    FUZZ_CHECK(name == "localhost" || (name.starts_with("127.") && AllOf(name, "0123456789.")) ||
               (name.size() > 2 && name.ends_with(']') &&
                AllOf(name.substr(1, name.size() - 2), "0123456789abcdef:.")));
    FUZZ_CHECK(port.empty() || (port[0] == ':' && AllOf(port.substr(1), "0123456789")));
    if (post && !rawOrigin.empty()) {
      FUZZ_CHECK(rawOrigin.starts_with("http://"));
      FUZZ_CHECK(rawOrigin.ends_with(":" + std::to_string(kPort)));
    }
  }
  return 0;
}
