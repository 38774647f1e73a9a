// What one client can make the simulator hold: the recipients and parts of
// one submit, the dashboard's state whatever the store holds, and the
// throttle's bookkeeping for accounts a request only claims.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
using json = nlohmann::json;

const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

// COUNT numbers clear of the built-in magic ones (13800000001 to 13800000007).
std::string Numbers(int count) {
  std::string mobs;
  for (int i = 0; i < count; ++i) mobs += (i ? "," : "") + std::to_string(13900000000LL + i);
  return mobs;
}

// A long message of GSM-7 letters goes in parts of 153 (a 7-byte header
// leaves 153 of the 160 septets): 153 * N letters are N parts, one more
// letter N + 1.
TEST(SubmitLimits, RecipientsAndPartsOverTheLimitsAreRefusedAndNothingIsKept) {
  struct Case {
    const char* what;
    std::size_t maxRecipients, maxParts;  // 0: the defaults
    int recipients;
    std::size_t letters;
    const char* linkId;
    const char* reply;  // "" : accepted
  };
  const Case cases[] = {
      {"3 recipients of 3", 3, 2, 3, 10, "", ""},
      {"4 recipients of 3", 3, 2, 4, 10, "", "302 invalid field Mobs: more than 3 recipients"},
      {"2 parts of 2", 3, 2, 1, 2 * 153, "2000", ""},
      {"3 parts of 2", 3, 2, 1, 2 * 153 + 1, "2000", "302 invalid field Msg: more than 2 parts"},
      // A normal message is one report whatever its length.
      {"a normal message as long", 3, 2, 1, 2 * 153 + 1, "", ""},
      {"10,000 recipients", 0, 0, 10'000, 10, "", ""},
      {"10,001 recipients", 0, 0, 10'001, 10, "",
       "302 invalid field Mobs: more than 10000 recipients"},
      {"255 parts", 0, 0, 1, 255 * 153, "2000", ""},
      {"256 parts", 0, 0, 1, 255 * 153 + 1, "2000", "302 invalid field Msg: more than 255 parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gatewaysim::Options options = TestOptions();
    if (c.maxRecipients != 0) options.maxRecipients = c.maxRecipients;
    if (c.maxParts != 0) options.maxParts = c.maxParts;
    auto simulator = StartSimulatorWith(options);
    const auto gateway = MakeGateway(simulator->BaseAddress());
    const auto reply =
        Submit(gateway, Numbers(c.recipients), std::string(c.letters, 'a'), c.linkId);
    if (std::string_view(c.reply).empty()) {
      EXPECT_EQ(reply.text, "100 1");
      EXPECT_EQ(simulator->store().Messages().size(), 1u);
    } else {
      EXPECT_EQ(reply.text, c.reply);
      EXPECT_TRUE(simulator->store().Messages().empty());
    }
  }
}

json State(const std::string& base) {
  httplib::Client client(base);
  auto res = client.Get("/sim/state");
  if (!res) return json();
  return json::parse(res->body);
}

// The store may hold what no dashboard can show (a database written before
// the limits, or a simulator run with large ones): the state shows the
// newest messages, each with its first recipients and their first reports,
// and says how many there are.
TEST(DashboardBounds, TheStateShowsAPageOfEachMessage) {
  gatewaysim::Options options = TestOptions();
  options.maxRecipients = 1000;
  auto simulator = StartSimulatorWith(options);
  const std::string base = simulator->BaseAddress();
  const auto gateway = MakeGateway(base);
  // 1,000 recipients of a long message in 40 parts: 40,000 reports.
  ASSERT_EQ(Submit(gateway, Numbers(1000), std::string(40 * 153, 'a'), "2000").text, "100 1");
  // A normal message of 100,000 letters and a title as long.
  UntTavrel::Submission big;
  big.Mobs = "13800138000";
  big.Msg = std::string(100'000, 'b');
  big.MmsTitle = std::string(100'000, 't');
  big.SubNumber = std::string(100'000, '9');
  ASSERT_EQ(gateway.PutMt(kDemo, big).text, "100 2");

  const json state = State(base);
  ASSERT_TRUE(state.is_object());
  ASSERT_EQ(state["messages"].size(), 2u);
  const json& normal = state["messages"][0];
  EXPECT_EQ(normal["textBytes"], 100'000);
  EXPECT_EQ(normal["textCut"], true);
  EXPECT_LT(normal["text"].get<std::string>().size(), 100'000u);
  EXPECT_EQ(normal["text"].get<std::string>().find_first_not_of('b'), std::string::npos);
  EXPECT_LT(normal["title"].get<std::string>().size(), 1000u);
  EXPECT_LT(normal["subNumber"].get<std::string>().size(), 1000u);
  // The check needs the whole text.
  EXPECT_TRUE(normal["check"].is_null());

  const json& many = state["messages"][1];
  EXPECT_EQ(many["recipientCount"], 1000);
  const json& shown = many["recipients"];
  ASSERT_FALSE(shown.empty());
  EXPECT_LT(shown.size(), 1000u);
  EXPECT_EQ(shown[0]["mobile"], "13900000000");
  EXPECT_EQ(shown[1]["mobile"], "13900000001");
  EXPECT_EQ(shown[0]["reportCount"], 40);
  const json& reports = shown[0]["reports"];
  ASSERT_FALSE(reports.empty());
  EXPECT_LT(reports.size(), 40u);
  EXPECT_EQ(reports[0]["part"], 1);
  EXPECT_EQ(reports[1]["part"], 2);
  // The long message is within the limits: its text and check are whole.
  EXPECT_EQ(many["textCut"], false);
  EXPECT_EQ(many["text"].get<std::string>().size(), 40u * 153);
  EXPECT_EQ(many["check"]["parts"], 40);
  // Well within what 40,000 reports would take.
  EXPECT_LT(state.dump().size(), 400'000u);
}

// A throttle counts each account's requests. A request counts only when
// its digest is right for an account of the simulator: claiming a new
// account in each request grows nothing.
TEST(ThrottleBounds, OnlyVerifiedAccountsAreCounted) {
  gatewaysim::Options options = TestOptions();
  options.faults.push_back(*gatewaysim::ParseFault("report:throttle=2", nullptr));
  options.faults.push_back(*gatewaysim::ParseFault("upload:throttle=1", nullptr));
  auto simulator = StartSimulatorWith(options);
  httplib::Client client(simulator->BaseAddress());
  client.set_keep_alive(true);
  const RawChallenge c = FetchRawChallenge(client);
  for (int i = 0; i < 2000; ++i) {
    // Unknown accounts, and the demo account with a wrong digest.
    const std::string corp = i % 2 ? std::to_string(5000 + i) : std::string(kDemoCorp);
    auto res = client.Get("/sms/getReport/?" +
                          CredentialFields(c, corp, "login" + std::to_string(i), "wrong") +
                          "&MsgFormat=2");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body.substr(0, 1), "2") << res->body;  // refused, not throttled
  }
  EXPECT_EQ(simulator->faults().ThrottledAccounts(), 0u);

  // The demo account, verified, is counted and throttled.
  const auto gateway = MakeGateway(simulator->BaseAddress());
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(gateway.GetReport(kDemo).code);
  EXPECT_EQ(codes, (std::vector<std::string>{"101", "101", "310"}));
  EXPECT_EQ(simulator->faults().ThrottledAccounts(), 1u);
  // An upload's credentials are read from its parts.
  EXPECT_EQ(UploadAs(client, "a.gif", "image/gif", "GIF89a").substr(0, 4), "100 ");
  EXPECT_EQ(UploadAs(client, "a.gif", "image/gif", "GIF89a").substr(0, 4), "310 ");
  EXPECT_EQ(simulator->faults().ThrottledAccounts(), 2u);
}

}  // namespace
