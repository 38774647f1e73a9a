// A trace as HAR: what the trace leaves out stays out (a proxy's user and
// password, credential headers), a request that got no reply is an entry
// without a response, and each entry's phases add up to its time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TraceHar.h"

namespace {

using Kind = UntTavrel::TraceEntry::Kind;

UntTavrel::TraceEntry Entry(Kind kind) {
  UntTavrel::TraceEntry e;
  e.kind = kind;
  return e;
}

TEST(TraceHar, ProxyCredentialsAreHiddenAndAFailedRequestHasNoResponse) {
  std::vector<UntTavrel::TraceEntry> trace;
  auto request = Entry(Kind::Request);
  request.request.method = "GET";
  request.request.url = "http://gw.example/sms/getReport/?CorpID=1001&LoginName=demo%5Fx";
  request.request.head =
      "GET /sms/getReport/?CorpID=1001&LoginName=demo%5Fx HTTP/1.1\r\nHost: gw.example\r\n"
      "Proxy-Authorization: Basic dXNlcjpwcm94eS1zZWNyZXQ=\r\nAuthorization: Basic "
      "dTpwdw==\r\n\r\n";
  request.request.proxy = "http://user:proxy-secret@proxy.example:3128";
  trace.push_back(request);
  auto timings = Entry(Kind::Timings);
  // Cumulative, as libcurl gives them: look-up 1, connected 3, TLS done 7,
  // first byte 12, done 20 ms after the start.
  timings.timings = {1, 3, 7, 12, 20, 0};
  trace.push_back(timings);
  auto end = Entry(Kind::End);
  end.end.outcome = UntTavrel::Outcome::Transport;
  end.end.text = "Empty reply from server";
  trace.push_back(end);

  const std::string text =
      compose::TraceAsHar(trace, *UntTavrel::CodePage::Open("CP936"), "morvix", "1.0.0");
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("dXNlcjpwcm94eS1zZWNyZXQ="), std::string::npos) << text;
  EXPECT_EQ(text.find("dTpwdw=="), std::string::npos) << text;
  const auto har = nlohmann::json::parse(text);
  const auto& entry = har["log"]["entries"].at(0);
  EXPECT_EQ(entry["_proxy"], "http://(hidden)@proxy.example:3128");
  EXPECT_EQ(entry["request"]["headers"][1]["value"], "(hidden)");
  EXPECT_EQ(entry["request"]["headers"][2]["value"], "(hidden)");
  EXPECT_EQ(entry["request"]["queryString"][1]["value"], "demo_x");
  EXPECT_EQ(entry["response"]["status"], 0);
  EXPECT_EQ(entry["_error"], "Empty reply from server");
  // dns 1, connect 6 (TLS included), ssl 4, wait 5, receive 8: 20 in all.
  const auto& t = entry["timings"];
  EXPECT_EQ(t["dns"], 1.0);
  EXPECT_EQ(t["connect"], 6.0);
  EXPECT_EQ(t["ssl"], 4.0);
  EXPECT_EQ(t["wait"], 5.0);
  EXPECT_EQ(t["receive"], 8.0);
  EXPECT_EQ(entry["time"], 20.0);
  EXPECT_EQ(har["log"]["version"], "1.2");
  EXPECT_EQ(har["log"]["creator"]["name"], "morvix");
}

}  // namespace
