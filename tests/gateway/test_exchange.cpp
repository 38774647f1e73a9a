// The gateway exchange and the two queries against a recording loopback peer.
#include <gtest/gtest.h>

#include "UntTavrel.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

namespace {

using testsupport::LoopbackServer;

constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";

class ExchangeTest : public ::testing::Test {
 protected:
  // A peer whose challenge address answers `challenge` with a session cookie
  // and whose query addresses answer `reply`.
  void StartPeer(std::string challenge = kChallenge, std::string reply = "100 ok") {
    challenge_ = std::move(challenge);
    reply_ = std::move(reply);
    server_.server().Get("/sms/getMD5str/",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_header("Set-Cookie", "SID=s1; Path=/; HttpOnly");
                           res.set_content(challenge_, "text/plain");
                         });
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply_, "text/plain; charset=utf-8");
    };
    server_.server().Get("/sms/getReport/", answer);
    server_.server().Get("/sms/getMo/", answer);
    Start();
  }
  void Start() {
    server_.Start();
    client_.emplace(server_.BaseAddress());
  }

  LoopbackServer server_;
  std::optional<testsupport::TestClient> client_;
  std::string challenge_;
  std::string reply_;
};

TEST_F(ExchangeTest, GetReportFetchesChallengeThenSendsTheExactQuery) {
  StartPeer();
  EXPECT_EQ(client_->GetReport("1001", "admin", "secret"), "100 ok");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/sms/getMD5str/");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("User-Agent").rfind("morvix/", 0), 0u);

  // Digest: md5(md5("1001ADMINsecret") + challenge), computed with md5sum.
  const std::string digest = UntTavrel::MakePasswordDigest("1001", "admin", "secret", kChallenge);
  EXPECT_EQ(requests[1].target, "/sms/getReport/?CorpID=1001&LoginName=admin&Password=" + digest +
                                    "&MD5str=" + kChallenge);
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].Header("Cookie"), "SID=s1");
}

TEST_F(ExchangeTest, GetMoSendsMsgFormatLast) {
  StartPeer();
  EXPECT_EQ(client_->GetMo("1001", "admin", "secret", "2"), "100 ok");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string digest = UntTavrel::MakePasswordDigest("1001", "admin", "secret", kChallenge);
  EXPECT_EQ(requests[1].target, "/sms/getMo/?CorpID=1001&LoginName=admin&Password=" + digest +
                                    "&MD5str=" + kChallenge + "&MsgFormat=2");
}

TEST_F(ExchangeTest, EveryQueryValueReadsBackExactly) {
  // A challenge ending in CR LF, a login with space, underscore, Chinese and
  // the form delimiters: each value is its ANSI bytes, escaped, and the
  // peer's own form decoder gives back the original; the digest uses the
  // raw values.
  StartPeer("abc\r\n");
  const std::string login = "Tom _测&x=+#";
  client_->GetMo("10 01", login, "pw", "2&3");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string target = requests[1].target;
  EXPECT_NE(target.find("CorpID=10%2001&"), std::string::npos) << target;
  EXPECT_NE(target.find("LoginName=Tom%20%5F%B2%E2%26x%3D%2B%23&"), std::string::npos) << target;
  EXPECT_NE(target.find("MD5str=abc%0D%0A&"), std::string::npos) << target;
  EXPECT_NE(target.find("MsgFormat=2%263"), std::string::npos) << target;
  const std::string digest = UntTavrel::MakePasswordDigest("10 01", login, "pw", "abc\r\n");
  EXPECT_NE(target.find("Password=" + digest + "&"), std::string::npos) << target;
}

TEST_F(ExchangeTest, FailedChallengeSendsNothingMore) {
  server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  Start();
  EXPECT_EQ(client_->GetReport("1001", "admin", "secret"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ExchangeTest, ErrorStatusGivesTheStatusLineNotTheBody) {
  server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  Start();  // no query handler: 404
  EXPECT_EQ(client_->GetMo("1001", "admin", "secret", "2"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ExchangeTest, RedirectsAreFollowedWithTheCookie) {
  server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "SID=r1; Path=/");
    res.set_redirect("/elsewhere/challenge");
  });
  server_.server().Get("/elsewhere/challenge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  server_.server().Get("/sms/getReport/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("cookie:" + req.get_header_value("Cookie"), "text/plain");
  });
  Start();
  EXPECT_EQ(client_->GetReport("1001", "admin", "secret"), "cookie:SID=r1");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/elsewhere/challenge");
  EXPECT_NE(requests[2].target.find("MD5str=" + std::string(kChallenge)), std::string::npos);
}

TEST_F(ExchangeTest, RedirectWithoutLocationGivesItsStatusLine) {
  server_.server().Get("/sms/getMD5str/",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  Start();
  EXPECT_EQ(client_->GetReport("1001", "admin", "secret"), "HTTP/1.1 302 Found");
}

TEST_F(ExchangeTest, ReplyIsDecodedByItsCharset) {
  server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  server_.server().Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xb2\xe2\xca\xd4", "text/plain; charset=GBK");
  });
  server_.server().Get("/sms/getMo/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\x80\xe9\xff", "text/plain");
  });
  Start();
  EXPECT_EQ(client_->GetReport("1", "a", "p"), "测试");
  // No charset: each byte is the character of the same value.
  EXPECT_EQ(client_->GetMo("1", "a", "p", "2"), "\xc2\x80\xc3\xa9\xc3\xbf");
}

TEST_F(ExchangeTest, HostileChallengesEndTheExchangeCleanly) {
  // A challenge in a charset whose decoder eats a final shift byte once
  // crashed the client; a huge one is refused with a message of its own.
  server_.server().Get("/sms/getMD5str/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("big")) return;
    res.set_content("ab\x0e", "text/plain; charset=ISO-2022-CN-EXT");
  });
  server_.server().Get("/big/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(50u << 20, 'a'), "text/plain");
  });
  server_.server().Get("/sms/getReport/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("MD5str=" + req.get_param_value("MD5str"), "text/plain; charset=utf-8");
  });
  Start();
  // The query went out with the challenge as decoded ("ab" and one U+FFFD,
  // which the code page sends as "?").
  EXPECT_EQ(client_->GetReport("1", "a", "p").rfind("MD5str=ab", 0), 0u);
  EXPECT_NE(server_.Requests().at(1).target.find("&MD5str=ab?"), std::string::npos);

  const testsupport::TestClient big(server_.BaseAddress() + "/big");
  EXPECT_EQ(big.GetReport("1", "a", "p"), "The challenge is larger than 64 KiB");
  EXPECT_EQ(server_.Requests().size(), 3u);  // nothing after the big challenge
}

TEST(Exchange, NothingListeningGivesCurlsMessage) {
  const int port = testsupport::UnusedLoopbackPort();
  const testsupport::TestClient client("http://127.0.0.1:" + std::to_string(port));
  const std::string result = client.GetReport("1001", "admin", "secret");
  EXPECT_NE(result.find("Failed to connect"), std::string::npos) << result;
}

}  // namespace
