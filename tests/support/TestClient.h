// The four operations with the free functions' signatures and texts, on a
// gateway made at run time for a test's own server, so that a test reads
// like a caller of UntTavrel.h and still reaches its loopback peer.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Gateway.h"

namespace testsupport {

// Builds a gateway for a given base address and wraps it in a client whose calls take plain string
// views. Each operation packs its three account arguments into credentials, calls the one stored
// gateway and hands back only the text of the reply. A gateway that cannot be made throws during
// construction, so a client that exists has one to call.
inline UntTavrel::Gateway MakeGateway(const std::string& base,
                                      UntTavrel::GatewaySettings settings = {}) {
  // Replaces any baseAddress the caller put in settings; the other settings pass through, and the
  // caller's own object is untouched because settings is a by-value copy.
  settings.baseAddress = base;
  std::string error;
  auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) throw std::runtime_error(error);
  return *gateway;
}

class TestClient {
 public:
  explicit TestClient(const std::string& base, UntTavrel::GatewaySettings settings = {})
      : gateway_(MakeGateway(base, std::move(settings))) {}

  // For tests that need the whole reply or other gateway calls; the reference is valid only while
  // this client lives.
  const UntTavrel::Gateway& gateway() const { return gateway_; }

  std::string GetReport(std::string_view CorpID, std::string_view LoginName,
                        std::string_view Password) const {
    return gateway_.GetReport(Account(CorpID, LoginName, Password)).text;
  }
  std::string GetMo(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                    std::string_view MsgFormat) const {
    return gateway_.GetMo(Account(CorpID, LoginName, Password), MsgFormat).text;
  }
  std::string PutMt(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                    std::string_view MsgFormat, std::string_view Mobs, std::string_view MmsTitle,
                    std::string_view Msg, std::string_view MTLevel, std::string_view SubNumber,
                    std::string_view LinkID) const {
    // Filled by field name, since the neighbouring arguments share one type and a swapped pair
    // would still compile.
    UntTavrel::Submission m;
    m.MsgFormat = MsgFormat;
    m.Mobs = Mobs;
    m.MmsTitle = MmsTitle;
    m.Msg = Msg;
    m.MTLevel = MTLevel;
    m.SubNumber = SubNumber;
    m.LinkID = LinkID;
    return gateway_.PutMt(Account(CorpID, LoginName, Password), m).text;
  }
  std::string UploadFile(std::string_view CorpID, std::string_view LoginName,
                         std::string_view Password, std::string_view FileName) const {
    return gateway_.UploadFile(Account(CorpID, LoginName, Password), FileName).text;
  }

 private:
  static UntTavrel::Credentials Account(std::string_view c, std::string_view l,
                                        std::string_view p) {
    // The conversions are spelled out because a string_view does not turn into a std::string
    // implicitly.
    return {std::string(c), std::string(l), std::string(p)};
  }
  UntTavrel::Gateway gateway_;
};

}  // namespace testsupport
