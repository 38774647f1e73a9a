// PutMt's form body on the wire, byte for byte, against a recording peer.
#include <gtest/gtest.h>

#include "UntTavrel.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;

// Runs PutMt against a local recording peer and compares the requests it received with literal
// text. A call makes two requests: a GET that fetches the challenge, then a form POST that carries
// it back with a digest and the session cookie. The cases cover ordinary and awkward values, all
// values empty, and a failed GET, which must end the call before the POST.
constexpr char kChallenge[] = "fedcba9876543210fedcba9876543210";

struct SubmitCase {
  const char* name;
  // In PutMt's order, so args[3] becomes MsgFormat, args[8] SubNumber and args[9] LinkID.
  std::vector<std::string> args;         // the ten parameters
  // Commas, colons and slashes stay as they are, while a space becomes %20 and "1+1=2" becomes
  // 1%2B1%3D2. An "&LinkID=4000" typed into the message must arrive as %26LinkID%3D4000, or it
  // would read as a second field.
  std::string expectedAfterCredentials;  // the body from "&MsgFormat=" on
};

TEST(PutMt, BodyCarriesEveryValueExactly) {
  const SubmitCase cases[] = {
      {"normal",
       {"1001", "demo", "pw", "2", "13800138000", "", "hello", "", "", ""},
       "&MsgFormat=2&Mobs=13800138000&MmsTitle=&Msg=hello&MTLevel=&SubNumber=&LinkID="},
      {"long",
       {"1001", "demo", "pw", "2", "13800138000,13900139000", "", "hi", "", "88", "2000"},
       "&MsgFormat=2&Mobs=13800138000,13900139000&MmsTitle=&Msg=hi&MTLevel=&SubNumber=88&LinkID="
       "2000"},
      {"push",
       {"1001", "demo", "pw", "2", "13800138000", "", "hi", "", "", "4000"},
       "&MsgFormat=2&Mobs=13800138000&MmsTitle=&Msg=hi&MTLevel=&SubNumber=&LinkID=4000"},
      // & = + % # and Chinese (CP936 bytes of 测试: B2 E2 CA D4, by iconv).
      {"delimiters and Chinese",
       {"1001", "demo", "pw", "2", "13800138000", "", "Tom & Jerry 1+1=2 100% #1 测试&LinkID=4000",
        "", "", ""},
       "&MsgFormat=2&Mobs=13800138000&MmsTitle=&Msg=Tom%20%26%20Jerry%201%2B1%3D2%20100%25%20%231%"
       "20"
       "%B2%E2%CA%D4%26LinkID%3D4000&MTLevel=&SubNumber=&LinkID="},
      {"multi-line",
       {"1001", "demo", "pw", "2", "13800138000\r\n13900139000", "", "line 1\r\nline 2", "", "",
        ""},
       "&MsgFormat=2&Mobs=13800138000%0D%0A13900139000&MmsTitle=&Msg=line%201%0D%0Aline%202&"
       "MTLevel=&"
       "SubNumber=&LinkID="},
      {"multimedia title",
       {"1001", "demo", "pw", "2", "13800138000", "彩信测试", "http://h/files/a/b.ini", "", "",
        "3000"},
       "&MsgFormat=2&Mobs=13800138000&MmsTitle=%B2%CA%D0%C5%B2%E2%CA%D4&Msg=http://h/files/a/b.ini&"
       "MTLevel=&SubNumber=&LinkID=3000"},
  };
  for (const SubmitCase& c : cases) {
    // A new peer for each row keeps its request list to this call, so the count of two below
    // holds.
    RawHttpServer server(GatewayLike(kChallenge, "100 7"));
    const TestClient client(server.BaseAddress());
    const auto& a = c.args;
    EXPECT_EQ(client.PutMt(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]), "100 7")
        << c.name;

    const auto requests = server.Requests();
    // Stops the test here, remaining rows included, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[0].method, "GET") << c.name;
    EXPECT_EQ(requests[0].Header("content-type"), "application/x-www-form-urlencoded") << c.name;
    EXPECT_EQ(requests[1].method, "POST") << c.name;
    EXPECT_EQ(requests[1].target, "/sms/putMt/") << c.name;
    EXPECT_EQ(requests[1].Header("content-type"), "application/x-www-form-urlencoded") << c.name;
    EXPECT_EQ(requests[1].Header("cookie"), "SID=u1") << c.name;
    const std::string digest = UntTavrel::MakePasswordDigest(a[0], a[1], a[2], kChallenge);
    // The account and login are literals, so every row must use 1001 and demo.
    EXPECT_EQ(requests[1].body, "CorpID=1001&LoginName=demo&Password=" + digest +
                                    "&MD5str=" + kChallenge + c.expectedAfterCredentials)
        << c.name;
  }
}

// Password is still filled in, since the digest of empty input is itself 32 hex digits.
TEST(PutMt, EveryFieldEmptyStillNamesAllEleven) {
  RawHttpServer server(GatewayLike("", "100 1"));
  const TestClient client(server.BaseAddress());
  client.PutMt("", "", "", "", "", "", "", "", "", "");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // md5(md5("") + "") computed with md5sum.
  EXPECT_EQ(requests[1].body,
            "CorpID=&LoginName=&Password=749a96d69c842f04cd2bce422a4710ba&MD5str=&MsgFormat=&Mobs=&"
            "MmsTitle=&Msg=&MTLevel=&SubNumber=&LinkID=");
}

TEST(PutMt, FailedChallengeSendsNoPost) {
  RawHttpServer server(AnswersEveryRequestWith(500, "Internal Server Error"));
  const TestClient client(server.BaseAddress());
  // The status line becomes the returned text when the challenge request fails.
  EXPECT_EQ(client.PutMt("1001", "demo", "pw", "2", "13800138000", "", "hi", "", "", ""),
            "HTTP/1.1 500 Internal Server Error");
  // One recorded request, the GET, shows that the message never left the client.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
}

}  // namespace
