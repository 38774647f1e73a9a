// Runs the gateway simulator in-process on an ephemeral loopback port with
// the demo accounts; ClientFor() reaches it.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "Simulator.h"
#include "UntTavrel.h"
#include "support/TestClient.h"

namespace testsupport {

inline constexpr char kDemoCorp[] = "1001";
inline constexpr char kDemoLogin[] = "demo";
inline constexpr char kDemoPassword[] = "demo123";

// Options of a test simulator: any free loopback port, no request log.
inline gatewaysim::Options TestOptions() {
  gatewaysim::Options options;
  options.port = 0;
  options.logRequests = false;
  return options;
}

// A simulator with these options and accounts (the demo ones by default),
// started and serving.
inline std::unique_ptr<gatewaysim::Simulator> StartSimulatorWith(
    const gatewaysim::Options& options,
    std::vector<gatewaysim::Account> accounts = gatewaysim::LoadAccounts(MORVIX_DEMO_ACCOUNTS)) {
  auto simulator = std::make_unique<gatewaysim::Simulator>(options, std::move(accounts));
  simulator->Start();
  return simulator;
}

inline std::unique_ptr<gatewaysim::Simulator> StartSimulator(
    const std::string& databasePath = "", double reportDelay = 0, std::size_t maxBody = 10u << 20,
    std::shared_ptr<const gatewaysim::Clock> clock = nullptr) {
  gatewaysim::Options options = TestOptions();
  options.databasePath = databasePath;
  options.reportDelaySeconds = reportDelay;
  options.maxBodyBytes = maxBody;
  options.clock = std::move(clock);
  auto simulator = StartSimulatorWith(options);
  return simulator;
}

// A text submit of the demo account through the client library.
inline UntTavrel::Reply Submit(const UntTavrel::Gateway& gateway, const std::string& mobs,
                               const std::string& text, const std::string& linkId = "") {
  UntTavrel::Submission message;
  message.Mobs = mobs;
  message.Msg = text;
  message.LinkID = linkId;
  return gateway.PutMt({kDemoCorp, kDemoLogin, kDemoPassword}, message);
}

inline TestClient ClientFor(const gatewaysim::Simulator& simulator) {
  return TestClient(simulator.BaseAddress());
}

// A challenge fetched over raw HTTP, with the session cookie that binds it.
struct RawChallenge {
  std::string md5str;
  std::string cookie;  // "MORVIXSID=..."
};

inline RawChallenge FetchRawChallenge(httplib::Client& client) {
  auto res = client.Get("/sms/getMD5str/");
  RawChallenge challenge;
  if (!res) return challenge;
  challenge.md5str = res->body;
  const std::string setCookie = res->get_header_value("Set-Cookie");
  challenge.cookie = setCookie.substr(0, setCookie.find(';'));
  return challenge;
}

// A form value the way the client library writes it.
inline std::string Form(const std::string& text) {
  return UntTavrel::EncodeFormValue(UntTavrel::ToAnsiBytes(text));
}

// The demo account's credential fields with a fresh challenge, ready to
// start a query or a submit body.
inline std::string CredentialFields(const RawChallenge& c, const std::string& corp = kDemoCorp,
                                    const std::string& login = kDemoLogin,
                                    const std::string& password = kDemoPassword) {
  return "CorpID=" + Form(corp) + "&LoginName=" + Form(login) +
         "&Password=" + UntTavrel::MakePasswordDigest(corp, login, password, c.md5str) +
         "&MD5str=" + c.md5str;
}

// An upload through multipart with the type the uploader chose; the reply
// body, or "no reply".
inline std::string UploadAs(httplib::Client& client, const std::string& fileName,
                            const std::string& type, const std::string& bytes,
                            const std::string& corp = kDemoCorp,
                            const std::string& login = kDemoLogin,
                            const std::string& password = kDemoPassword) {
  const RawChallenge c = FetchRawChallenge(client);
  httplib::MultipartFormDataItems items{
      {"CorpID", corp, "", ""},
      {"LoginName", UntTavrel::ToAsciiBytes(login), "", ""},
      {"Password", UntTavrel::MakePasswordDigest(corp, login, password, c.md5str), "", ""},
      {"MD5Str", c.md5str, "", ""},
      {"F", bytes, fileName, type}};
  auto res = client.Post("/sms/FileUpLoad/", {{"Cookie", c.cookie}}, items);
  return res ? res->body : "no reply";
}

}  // namespace testsupport
