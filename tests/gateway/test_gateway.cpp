// A gateway chosen at run time: its settings, its typed replies, the wire
// trace against what a recording peer received, cancel, code pages and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Gateway.h"
#include "Proxy.h"
#include "Trace.h"
#include "UntTavrel.h"
#include "support/LoopbackServer.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using UntTavrel::Gateway;
using UntTavrel::GatewaySettings;
using UntTavrel::Outcome;
using UntTavrel::TraceEntry;

constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";

std::string Refusal(GatewaySettings settings) {
  std::string error;
  return Gateway::Make(std::move(settings), &error) ? std::string("accepted") : error;
}

TEST(GatewaySettings, RefusedWhenMadeWithTheFieldAndValue) {
  struct Case {
    const char* address;
    const char* codePage;
    const char* expected;  // the refusal, or "accepted"
  } cases[] = {
      {"ftp://h", "", "gateway address \"ftp://h\": must start with http:// or https://"},
      {"127.0.0.1:8765", "", "gateway address \"127.0.0.1:8765\": must start with http://"},
      {"http://", "", "gateway address \"http://\": has no host"},
      {"http://u:p@h", "", "gateway address \"http://u:p@h\": must not hold a user name"},
      {"http://h/?a=1", "", "gateway address \"http://h/?a=1\": must not hold a query"},
      {"http://h#f", "", "gateway address \"http://h#f\": must not hold a query"},
      {"http://h:0", "", "gateway address \"http://h:0\": has a port that is not"},
      {"http://h:99999", "", "gateway address \"http://h:99999\": has a port that is not"},
      {"http://h x", "", "gateway address \"http://h x\": must not contain spaces"},
      {"http://[::1", "", "gateway address \"http://[::1\": has a malformed IPv6 host"},
      {"http://h", "no-such-page", "code page \"no-such-page\": iconv does not know it"},
      {"http://[::1]:8765/", "", "accepted"},
      {"HTTPS://gateway.example.com/api/", "GB18030", "accepted"},
      {"http://h", "UTF-8", "accepted"},
  };
  for (const Case& c : cases) {
    GatewaySettings s;
    s.baseAddress = c.address;
    s.codePage = c.codePage;
    EXPECT_EQ(Refusal(s).rfind(c.expected, 0), 0u) << c.address << ": " << Refusal(s);
  }
  GatewaySettings s;
  s.baseAddress = "http://h";
  s.stallTimeout = 0ms;
  EXPECT_EQ(Refusal(s), "stall time-out \"0 ms\": must be more than zero");
  s.stallTimeout = 1s;
  s.maxTime = -1ms;
  EXPECT_EQ(Refusal(s), "whole-transfer limit \"-1 ms\": must not be negative (0 is no limit)");
  s.maxTime = 0ms;
  EXPECT_EQ(Refusal(s), "accepted");
  s.caFile = "/nonexistent/ca.pem";
  EXPECT_EQ(Refusal(s), "CA file \"/nonexistent/ca.pem\": cannot be read");
  s.caFile.clear();
  s.proxy = "socks";
  EXPECT_EQ(Refusal(s).rfind("proxy \"socks\"", 0), 0u);

  s.proxy.clear();
  s.baseAddress = "http://[::1]:8765/prefix/";
  const auto made = Gateway::Make(s);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->BaseAddress(), "http://[::1]:8765/prefix");
  EXPECT_EQ(made->Host(), "[::1]");
  EXPECT_EQ(Gateway::BuildDefault().CodePage().Name(), "CP936");
}

// The free functions are the build's gateway: the same text as the member
// for each operation. The build's address is a fixed loopback port, so the
// test skips when something else holds it.
TEST(FreeFunctions, GiveTheTextOfTheMembers) {
  const std::string base = Gateway::BuildDefault().BaseAddress();
  const std::string prefix = "http://127.0.0.1:";
  if (base.rfind(prefix, 0) != 0) GTEST_SKIP() << "build address is not loopback: " << base;
  const int port = std::stoi(base.substr(prefix.size()));
  int n = 0;
  auto answer = [&n](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path + " " + std::to_string(n++), "text/plain; charset=utf-8");
  };
  testsupport::LoopbackServer fixed(port);
  if (!fixed.Bound()) GTEST_SKIP() << "port " << port << " is in use";
  fixed.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  fixed.server().Get("/sms/getReport/", answer);
  fixed.server().Get("/sms/getMo/", answer);
  fixed.server().Post("/sms/putMt/", answer);
  fixed.server().Post("/sms/FileUpLoad/", answer);
  fixed.Start();

  const Gateway& g = Gateway::BuildDefault();
  const UntTavrel::Credentials a{"1001", "demo", "pw"};
  UntTavrel::Submission m;
  m.Mobs = "13800138000";
  m.Msg = "hi";
  const std::string file = (fs::temp_directory_path() / "morvix-free.txt").string();
  std::ofstream(file) << "x";
  // Each pair asks the same twice, so the counter in the reply matches.
  EXPECT_EQ(UntTavrel::GetReport("1001", "demo", "pw"), "/sms/getReport/ 0");
  EXPECT_EQ(g.GetReport(a).text, "/sms/getReport/ 1");
  n = 0;
  EXPECT_EQ(UntTavrel::GetMo("1001", "demo", "pw", "2"), "/sms/getMo/ 0");
  EXPECT_EQ(g.GetMo(a, "2").text, "/sms/getMo/ 1");
  n = 0;
  EXPECT_EQ(UntTavrel::PutMt("1001", "demo", "pw", "2", "13800138000", "", "hi", "", "", ""),
            "/sms/putMt/ 0");
  EXPECT_EQ(g.PutMt(a, m).text, "/sms/putMt/ 1");
  n = 0;
  EXPECT_EQ(UntTavrel::UploadFile("1001", "demo", "pw", file), "/sms/FileUpLoad/ 0");
  EXPECT_EQ(g.UploadFile(a, file).text, "/sms/FileUpLoad/ 1");
  EXPECT_EQ(UntTavrel::UploadFile("1001", "demo", "pw", ""), g.UploadFile(a, "").text);
  fs::remove(file);
}

TEST(Replies, SayWhatKindOfEndingItWas) {
  RawHttpServer server([](const RawRequest& r) {
    RawResponse response;
    if (r.target == "/sms/getMD5str/") {
      response.body = kChallenge;
    } else if (r.target.rfind("/sms/getMo/", 0) == 0) {
      response.status = 503;
      response.reason = "Service Unavailable";
    } else {
      response.body = "203 wrong password digest";
    }
    return response;
  });
  const Gateway g = MakeGateway(server.BaseAddress());
  const UntTavrel::Reply report = g.GetReport({"1", "a", "p"});
  EXPECT_EQ(report.outcome, Outcome::Replied);
  EXPECT_EQ(report.code, "203");
  EXPECT_TRUE(report.requestSent);
  const UntTavrel::Reply mo = g.GetMo({"1", "a", "p"}, "2");
  EXPECT_EQ(mo.outcome, Outcome::HttpError);
  EXPECT_EQ(mo.httpStatus, 503);
  EXPECT_EQ(mo.text, "HTTP/1.1 503 Service Unavailable");
  const UntTavrel::Reply upload = g.UploadFile({"1", "a", "p"}, "/nonexistent/x.png");
  EXPECT_EQ(upload.outcome, Outcome::LocalFailure);
  EXPECT_FALSE(upload.requestSent);
  const UntTavrel::Reply refused =
      MakeGateway("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort())).GetReport({});
  EXPECT_EQ(refused.outcome, Outcome::Transport);
  EXPECT_EQ(refused.curlCode, 7);  // CURLE_COULDNT_CONNECT
}

// A transport failure says its kind; the text stays curl's. The kinds that
// end a call before it reached the gateway leave requestSent false.
TEST(Replies, SayWhatKindOfTransportFailureEndedThem) {
  using UntTavrel::TransportKind;
  RawHttpServer plain(GatewayLike(kChallenge, "100 plain"));
  // A proxy that refuses every tunnel it is asked for.
  RawHttpServer refusingProxy(AnswersEveryRequestWith(407, "Proxy Authentication Required"));
  FullBacklogListener backlog;
  // A TLS peer whose certificate no system CA signed.
  const std::string tls = MORVIX_TEST_DATA "/tls/";
  httplib::SSLServer selfSigned((tls + "server.pem").c_str(), (tls + "server-key.pem").c_str());
  const int selfSignedPort = selfSigned.bind_to_any_port("127.0.0.1");
  std::thread selfSignedThread([&] { selfSigned.listen_after_bind(); });
  while (!selfSigned.is_running()) std::this_thread::sleep_for(1ms);
  const std::string unused = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  struct Case {
    const char* name;
    std::string base;
    std::string proxy;
    TransportKind kind;
    // The reply text starts with curl's words; for a connect that times
    // out, curl words it one of two ways, by where the time ran out.
    std::vector<std::string> texts;
    // Name look-ups and TLS handshakes count against it: only the cases
    // that wait for it to pass make it short.
    std::chrono::milliseconds connectTimeout = 10s;
  };
  const Case cases[] = {
      {"nothing listening",
       "http://" + unused,
       "none",
       TransportKind::Refused,
       {"Failed to connect to 127.0.0.1"}},
      {"a name that does not resolve",
       "http://gateway.invalid",
       "none",
       TransportKind::NameNotFound,
       {"Could not resolve host: gateway.invalid"}},
      {"a connect that never completes",
       backlog.BaseAddress(),
       "none",
       TransportKind::ConnectTimeout,
       {"Failed to connect to 127.0.0.1", "Connection timeout after"},
       300ms},
      // A TLS handshake that gets no answer is a connect that never completes.
      {"https to a peer that speaks plain http",
       "https" + plain.BaseAddress().substr(4),
       "none",
       TransportKind::ConnectTimeout,
       {"SSL connection timeout"},
       300ms},
      {"a certificate that is not trusted",
       "https://127.0.0.1:" + std::to_string(selfSignedPort),
       "none",
       TransportKind::Tls,
       {"SSL certificate problem"}},
      {"a proxy with nothing listening",
       "http://gateway.invalid",
       "http://" + unused,
       TransportKind::Proxy,
       {"Failed to connect to 127.0.0.1"}},
      {"a proxy whose name does not resolve",
       "http://gateway.invalid",
       "http://proxy.invalid:3128",
       TransportKind::Proxy,
       {"Could not resolve proxy: proxy.invalid"}},
      {"a proxy that refuses the tunnel",
       "https://gateway.invalid",
       refusingProxy.BaseAddress(),
       TransportKind::Proxy,
       {"CONNECT tunnel failed, response 407"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySettings settings;
    settings.proxy = c.proxy;
    settings.connectTimeout = c.connectTimeout;
    const UntTavrel::Reply reply = MakeGateway(c.base, settings).GetReport({"1", "a", "p"});
    EXPECT_EQ(reply.outcome, Outcome::Transport) << reply.text;
    EXPECT_EQ(UntTavrel::TransportKindName(reply.transport), UntTavrel::TransportKindName(c.kind))
        << reply.text;
    EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(), [&](const std::string& t) {
      return reply.text.rfind(t, 0) == 0;
    })) << reply.text;
    EXPECT_FALSE(reply.requestSent);
    EXPECT_FALSE(reply.MayHaveBeenAccepted());
  }
  selfSigned.stop();
  selfSignedThread.join();
  // Every other outcome is of no transport kind.
  EXPECT_EQ(MakeGateway(plain.BaseAddress()).GetReport({"1", "a", "p"}).transport,
            TransportKind::None);
  EXPECT_EQ(MakeGateway(plain.BaseAddress()).UploadFile({"1", "a", "p"}, "/nonexistent").transport,
            TransportKind::None);
}

// ---- the trace against the recording peer ------------------------------------

std::vector<const TraceEntry*> Of(const std::vector<TraceEntry>& entries, TraceEntry::Kind kind) {
  std::vector<const TraceEntry*> out;
  for (const TraceEntry& e : entries) {
    if (e.kind == kind) out.push_back(&e);
  }
  return out;
}

TEST(Trace, IsWhatThePeerReceivedByteForByte) {
  RawHttpServer server(GatewayLike(kChallenge, "100 7"));
  const Gateway g = MakeGateway(server.BaseAddress());
  const fs::path file = fs::temp_directory_path() / "morvix-trace.png";
  const std::string fileBytes = "\x89PNG\r\n\x1a\n-the picture-";
  std::ofstream(file, std::ios::binary) << fileBytes;

  UntTavrel::Submission m;
  m.Mobs = "13800138000";
  m.Msg = "Tom & Jerry 测试";
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  ASSERT_EQ(g.GetReport({"1001", "demo", "pw"}, hooks).text, "100 7");
  ASSERT_EQ(g.PutMt({"1001", "demo", "pw"}, m, hooks).text, "100 7");
  ASSERT_EQ(g.UploadFile({"1001", "demo", "pw"}, file.string(), hooks).text, "100 7");

  const auto requests = Of(trace.Entries(), TraceEntry::Kind::Request);
  const auto replies = Of(trace.Entries(), TraceEntry::Kind::Reply);
  const auto received = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  ASSERT_EQ(replies.size(), 6u);
  ASSERT_EQ(received.size(), 6u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(requests[i]->request.head, received[i].rawHead) << i;
    EXPECT_EQ(requests[i]->request.url, server.BaseAddress() + received[i].target) << i;
    EXPECT_EQ(replies[i]->reply.head + replies[i]->reply.body, received[i].rawReply) << i;
  }
  EXPECT_EQ(requests[3]->request.body, received[3].body);  // the submit's form bytes
  // The upload: its framing exactly, the file's bytes as one placeholder.
  std::string expected = received[5].body;
  const std::size_t at = expected.find(fileBytes);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, fileBytes.size(),
                   "<" + std::to_string(fileBytes.size()) + " bytes from " + file.string() + ">");
  EXPECT_EQ(requests[5]->request.body, expected);
  EXPECT_EQ(replies[5]->reply.charset, "utf-8");
  EXPECT_EQ(replies[5]->reply.text, "100 7");

  const auto digests = Of(trace.Entries(), TraceEntry::Kind::Digest);
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[0]->digest.upperLogin, "DEMO");
  EXPECT_EQ(digests[0]->digest.md5str, kChallenge);
  EXPECT_EQ(digests[0]->digest.digest,
            UntTavrel::MakePasswordDigest("1001", "demo", "pw", kChallenge));
  EXPECT_EQ(Of(trace.Entries(), TraceEntry::Kind::End).size(), 3u);

  // Copy as curl reads the trace: one command per request, the cookie kept.
  const auto commands = UntTavrel::CopyAsCurl(trace.Entries());
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_NE(commands[3].find("-X POST " + server.BaseAddress() + "/sms/putMt/"), std::string::npos)
      << commands[3];
  EXPECT_NE(commands[3].find("-H $'Cookie: SID=u1'"), std::string::npos) << commands[3];
  EXPECT_NE(commands[3].find("--data-binary $'CorpID=1001&"), std::string::npos) << commands[3];
  EXPECT_NE(commands[3].find("single-use"), std::string::npos);
  fs::remove(file);
}

// A peer on a raw socket: answers the challenge, then sends `second` and
// closes, or holds the connection open without answering (reading what
// comes, unless `drain` is false).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string second, bool stallChallenge = false, bool drain = true)
      : second_(std::move(second)), stallChallenge_(stallChallenge), drain_(drain) {
    const testsupport::LoopbackListener listener = testsupport::ListenOnLoopback(8);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t Received() const { return received_; }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buffer[65536];
    auto readHead = [&] {
      while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        in.append(buffer, static_cast<std::size_t>(n));
        received_ += static_cast<std::uint64_t>(n);
      }
      return !stop_;
    };
    if (!stallChallenge_ && readHead()) {
      in.erase(0, in.find("\r\n\r\n") + 4);
      const std::string challenge =
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 32\r\n\r\n") + kChallenge;
      ::send(fd, challenge.data(), challenge.size(), MSG_NOSIGNAL);
      if (readHead() && !second_.empty()) {
        ::send(fd, second_.data(), second_.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // Hold the connection, reading whatever comes, until the test ends.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (!drain_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_ += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  }
  std::string second_;
  bool stallChallenge_;
  bool drain_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

TEST(Trace, AReplyCutHalfWayKeepsWhatCameAndTheFailure) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n100 cut");
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  const UntTavrel::Reply reply = MakeGateway(peer.Base()).GetReport({"1", "a", "p"}, hooks);
  EXPECT_EQ(reply.outcome, Outcome::Transport);
  EXPECT_TRUE(reply.requestSent);
  const auto replies = Of(trace.Entries(), TraceEntry::Kind::Reply);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]->reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[1]->reply.body, "100 cut");
  ASSERT_EQ(trace.Entries().back().kind, TraceEntry::Kind::End);
  EXPECT_EQ(trace.Entries().back().end.text, reply.text);
  EXPECT_NE(UntTavrel::RenderTrace(trace.Entries()).find("< HTTP/1.1 200 OK\\r\\n"),
            std::string::npos);
}

// Every form a secret could take in the trace: the password with & and 中,
// its ASCII form, the first stage md5hex("1001DEMOp&?w") (from md5sum), in
// text, hex and percent-encoded.
TEST(Trace, NeverHoldsThePasswordOrTheFirstStage) {
  RawHttpServer server(GatewayLike(kChallenge, "100 1"));
  const Gateway g = MakeGateway(server.BaseAddress());
  const UntTavrel::Credentials a{"1001", "demo", "p&中w"};
  const fs::path file = fs::temp_directory_path() / "morvix-secret.txt";
  std::ofstream(file) << "x";
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  UntTavrel::Submission m;
  m.Mobs = "13800138000";
  g.GetReport(a, hooks);
  g.GetMo(a, "2", hooks);
  g.PutMt(a, m, hooks);
  g.UploadFile(a, file.string(), hooks);
  fs::remove(file);

  std::string everything = UntTavrel::RenderTrace(trace.Entries());
  for (const std::string& c : UntTavrel::CopyAsCurl(trace.Entries())) everything += c;
  for (const TraceEntry& e : trace.Entries()) {
    everything += e.digest.corpId + e.digest.upperLogin + e.digest.md5str + e.digest.md5strHex +
                  e.digest.digest + e.request.head + e.request.body + e.reply.head + e.reply.body +
                  e.reply.text + e.end.text;
  }
  const std::string firstStage = "7c4fdb8b73a1268c17f5b3f4f9eaec81";
  std::string firstStageSpaced;
  for (std::size_t i = 0; i < firstStage.size(); i += 2)
    firstStageSpaced += (i ? " " : "") + firstStage.substr(i, 2);
  for (const std::string& secret :
       {std::string("p&中w"), std::string("p&?w"), std::string("p%26"), std::string("70 26"),
        std::string("702665"), firstStage, firstStageSpaced, std::string("7C4FDB8B")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(everything.find("(hidden)"), std::string::npos);
  EXPECT_EQ(Of(trace.Entries(), TraceEntry::Kind::Request).size(), 8u);
}

// ---- cancel -----------------------------------------------------------------

// Cancels after `after` from another thread and gives how long the call
// took to end after the cancel.
template <typename Call>
std::chrono::milliseconds CancelAfter(std::chrono::milliseconds after, Call&& call) {
  UntTavrel::CancelToken token;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(after);
    cancelledAt = std::chrono::steady_clock::now();
    token.Cancel();
  });
  call(token);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt);
}

TEST(Cancel, EndsAStalledExchangeAtOnce) {
  struct Case {
    const char* name;
    bool stallChallenge;
    bool submit;
    bool expectSent;
  } cases[] = {
      {"stalled challenge", true, false, false},
      {"submit sent whole, no reply", false, true, true},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer("", c.stallChallenge);
    const Gateway g = MakeGateway(peer.Base());
    UntTavrel::Reply reply;
    const auto took = CancelAfter(300ms, [&](const UntTavrel::CancelToken& token) {
      UntTavrel::CallHooks hooks;
      hooks.cancel = &token;
      UntTavrel::Submission m;
      m.Mobs = "13800138000";
      reply = c.submit ? g.PutMt({"1", "a", "p"}, m, hooks) : g.GetReport({"1", "a", "p"}, hooks);
    });
    EXPECT_LT(took, 200ms) << c.name;
    EXPECT_EQ(reply.outcome, Outcome::Cancelled) << c.name;
    EXPECT_EQ(reply.requestSent, c.expectSent) << c.name;
    EXPECT_EQ(reply.MayHaveBeenAccepted(), c.expectSent) << c.name;
  }
}

TEST(Cancel, EndsAStalledConnect) {
  // A listener whose backlog is full and never accepts: the next connect
  // waits for its SYN to be answered.
  const testsupport::FullBacklogListener listener;
  const Gateway g = MakeGateway(listener.BaseAddress());
  UntTavrel::Reply reply;
  const auto took = CancelAfter(300ms, [&](const UntTavrel::CancelToken& token) {
    UntTavrel::CallHooks hooks;
    hooks.cancel = &token;
    reply = g.GetReport({"1", "a", "p"}, hooks);
  });
  EXPECT_LT(took, 200ms);
  EXPECT_EQ(reply.outcome, Outcome::Cancelled) << reply.text;
}

TEST(Cancel, StopsAnUploadThatReportsItsProgress) {
  // The peer stops reading after the challenge: the upload fills the
  // socket's buffers and stalls; progress is reported while it waits.
  ScriptedPeer peer("", false, false);
  const fs::path file = fs::temp_directory_path() / "morvix-cancel.bin";
  std::ofstream(file, std::ios::binary) << std::string(64u << 20, 'x');
  const Gateway g = MakeGateway(peer.Base());
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> lastTotal{0};
  UntTavrel::Reply reply;
  const auto took = CancelAfter(600ms, [&](const UntTavrel::CancelToken& token) {
    UntTavrel::CallHooks hooks;
    hooks.cancel = &token;
    hooks.progress = [&](std::uint64_t, std::uint64_t total) {
      ++calls;
      lastTotal = total;
    };
    reply = g.UploadFile({"1", "a", "p"}, file.string(), hooks);
  });
  fs::remove(file);
  EXPECT_LT(took, 200ms);
  EXPECT_EQ(reply.outcome, Outcome::Cancelled) << reply.text;
  EXPECT_FALSE(reply.requestSent);
  EXPECT_GE(calls.load(), 3);  // at least every 100 ms over 600 ms
  EXPECT_GT(lastTotal.load(), 64u << 20);
}

TEST(Cancel, ReachesASubmitAfterOtherExchangesOfTheSameThread) {
  // The third exchange's submit is held by the peer, its reply never
  // written until the test lets it go. A cancel that missed the call would
  // leave it to the stall time-out (a transport failure), not a cancel.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int submits = 0;
    bool held = false, released = false;
  } hold;
  RawHttpServer peer([&](const RawRequest& request) {
    RawResponse response;
    if (request.target == "/sms/getMD5str/") {
      response.body = kChallenge;
      return response;
    }
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (request.target == "/sms/putMt/" && ++hold.submits == 2) {
      hold.held = true;
      hold.changed.notify_all();
      hold.changed.wait(lock, [&] { return hold.released; });
    }
    response.body = "100 1";
    return response;
  });
  const Gateway g = MakeGateway(peer.BaseAddress());
  UntTavrel::CancelToken token;
  UntTavrel::CallHooks hooks;
  hooks.cancel = &token;
  UntTavrel::Submission m;
  m.Mobs = "13800138000";
  const UntTavrel::Reply first = g.PutMt({"1", "a", "p"}, m, hooks);
  const UntTavrel::Reply second = g.GetReport({"1", "a", "p"}, hooks);
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(hold.mutex);
    hold.changed.wait_for(lock, 60s, [&] { return hold.held; });
    token.Cancel();
  });
  const UntTavrel::Reply third = g.PutMt({"1", "a", "p"}, m, hooks);
  canceller.join();
  {
    const std::lock_guard<std::mutex> lock(hold.mutex);
    hold.released = true;
  }
  hold.changed.notify_all();
  EXPECT_EQ(first.text, "100 1");
  EXPECT_EQ(second.text, "100 1");
  EXPECT_EQ(third.outcome, Outcome::Cancelled) << third.text;
  EXPECT_TRUE(third.requestSent);
  EXPECT_EQ(third.text, "Cancelled after the request was sent: the gateway may have acted on it");
}

// ---- connections ------------------------------------------------------------

// The peer serves one connection at a time, so a connection left open by
// one exchange would hold up the next until its stall time-out.
TEST(Connections, NoneIsSharedBetweenExchangesOfOneThread) {
  RawHttpServer peer(GatewayLike(kChallenge, "101 no reports"));
  GatewaySettings settings;
  settings.stallTimeout = 10s;
  const Gateway g = MakeGateway(peer.BaseAddress(), settings);
  const UntTavrel::Credentials a{"1", "a", "p"};
  UntTavrel::CancelToken token;  // a token on every call, as a bulk run passes one
  UntTavrel::CallHooks hooks;
  hooks.cancel = &token;
  UntTavrel::CallHooks refusing = hooks;
  refusing.beforeRequest = [] { return std::string("held back"); };
  UntTavrel::Submission m;
  m.Mobs = "13800138000";

  std::vector<UntTavrel::Reply> replies;
  replies.push_back(g.GetReport(a, hooks));
  replies.push_back(g.PutMt(a, m, hooks));
  replies.push_back(g.GetReport(a, refusing));  // its challenge's connection is left unused
  replies.push_back(g.GetMo(a, "1", hooks));
  replies.push_back(g.PutMt(a, m));  // no hooks at all
  replies.push_back(g.GetReport(a, hooks));
  const char* expected[] = {"101 no reports", "101 no reports", "held back",
                            "101 no reports", "101 no reports", "101 no reports"};
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].text, expected[i]) << i;

  // A challenge and the query after it share a connection; a submit goes
  // on one of its own; each exchange starts on a new one.
  const std::vector<std::pair<std::string, int>> wire = {
      {"/sms/getMD5str/", 0}, {"/sms/getReport/", 0}, {"/sms/getMD5str/", 1},
      {"/sms/putMt/", 2},     {"/sms/getMD5str/", 3}, {"/sms/getMD5str/", 4},
      {"/sms/getMo/", 4},     {"/sms/getMD5str/", 5}, {"/sms/putMt/", 6},
      {"/sms/getMD5str/", 7}, {"/sms/getReport/", 7}};
  std::vector<std::pair<std::string, int>> seen;
  for (const RawRequest& r : peer.Requests())
    seen.emplace_back(r.target.substr(0, r.target.find('?')), r.connection);
  EXPECT_EQ(seen, wire);
}

TEST(Connections, AnExchangeStartedFromAnotherOnesHookRunsBesideIt) {
  RawHttpServer outerPeer(GatewayLike(kChallenge, "101 outer"));
  RawHttpServer innerPeer(GatewayLike(kChallenge, "101 inner"));
  const Gateway outer = MakeGateway(outerPeer.BaseAddress());
  const Gateway inner = MakeGateway(innerPeer.BaseAddress());
  UntTavrel::CancelToken token;
  UntTavrel::CallHooks innerHooks;
  innerHooks.cancel = &token;
  UntTavrel::Reply innerReply;
  UntTavrel::CallHooks outerHooks;
  outerHooks.cancel = &token;
  outerHooks.beforeRequest = [&] {
    innerReply = inner.GetReport({"1", "a", "p"}, innerHooks);
    return std::string();
  };
  EXPECT_EQ(outer.GetReport({"1", "a", "p"}, outerHooks).text, "101 outer");
  EXPECT_EQ(innerReply.text, "101 inner");
  EXPECT_EQ(outer.GetReport({"1", "a", "p"}, innerHooks).text, "101 outer");
  std::vector<int> connections;
  for (const RawRequest& r : outerPeer.Requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<int>{0, 0, 1, 1}));
}

// ---- code pages and TLS ---------------------------------------------------

TEST(CodePages, GatewaysOfOtherCodePagesGetTheirOwnBytes) {
  // Bytes of 中文€ from `printf 中文€ | iconv -t CODEPAGE | xxd -p`.
  struct Case {
    const char* codePage;
    const char* escaped;
  } cases[] = {
      {"GB18030", "%D6%D0%CE%C4%A2%E3"},
      {"UTF-8", "%E4%B8%AD%E6%96%87%E2%82%AC"},
      {"CP936", "%D6%D0%CE%C4%80"},
  };
  for (const Case& c : cases) {
    RawHttpServer server(GatewayLike(kChallenge, "100 1"));
    GatewaySettings s;
    s.codePage = c.codePage;
    const Gateway g = MakeGateway(server.BaseAddress(), s);
    UntTavrel::Submission m;
    m.Msg = "中文€";
    ASSERT_EQ(g.PutMt({"1", "a", "p"}, m).text, "100 1");
    EXPECT_NE(server.Requests().at(1).body.find("&Msg=" + std::string(c.escaped) + "&"),
              std::string::npos)
        << c.codePage << ": " << server.Requests().at(1).body;
  }
}

TEST(Tls, SelfSignedPeerRefusedByDefaultAcceptedWithItsCa) {
  const std::string dir = MORVIX_TEST_DATA "/tls/";
  httplib::SSLServer server((dir + "server.pem").c_str(), (dir + "server-key.pem").c_str());
  server.Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  server.Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("100 over tls", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  const UntTavrel::Reply refused = MakeGateway(base).GetReport({"1", "a", "p"});
  EXPECT_EQ(refused.outcome, Outcome::Transport) << refused.text;
  GatewaySettings withCa;
  withCa.caFile = dir + "ca.pem";
  EXPECT_EQ(MakeGateway(base, withCa).GetReport({"1", "a", "p"}).text, "100 over tls");
  GatewaySettings insecure;
  insecure.insecure = true;
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  EXPECT_EQ(MakeGateway(base, insecure).GetReport({"1", "a", "p"}, hooks).text, "100 over tls");
  const auto requests = Of(trace.Entries(), TraceEntry::Kind::Request);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]->request.insecure && requests[1]->request.insecure);
  EXPECT_NE(UntTavrel::RenderTrace(trace.Entries()).find("TLS verification is OFF"),
            std::string::npos);
  server.stop();
  thread.join();
}

TEST(Redirects, AnHttpGatewayMayMoveToHttpsNeverTheOtherWay) {
  const std::string dir = MORVIX_TEST_DATA "/tls/";
  httplib::SSLServer secure((dir + "server.pem").c_str(), (dir + "server-key.pem").c_str());
  LoopbackServer plain;
  const int securePort = secure.bind_to_any_port("127.0.0.1");
  const std::string secureBase = "https://127.0.0.1:" + std::to_string(securePort);
  secure.Get("/sms/getMD5str/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.BaseAddress() + "/sms/getMD5str/");
  });
  plain.server().Get("/sms/getMD5str/", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("up")) return res.set_redirect(secureBase + "/c");
    res.set_content(kChallenge, "text/plain");
  });
  secure.Get("/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChallenge, "text/plain");
  });
  secure.Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("100 secure", "text/plain");
  });
  plain.server().Get("/up/sms/getMD5str/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secureBase + "/c");
  });
  plain.server().Get("/up/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("100 plain", "text/plain");
  });
  std::thread thread([&] { secure.listen_after_bind(); });
  while (!secure.is_running()) std::this_thread::sleep_for(1ms);
  plain.Start();
  GatewaySettings ca;
  ca.caFile = dir + "ca.pem";
  // http -> https: followed.
  EXPECT_EQ(MakeGateway(plain.BaseAddress() + "/up", ca).GetReport({"1", "a", "p"}).text,
            "100 plain");
  // https -> http: refused.
  const UntTavrel::Reply down = MakeGateway(secureBase, ca).GetReport({"1", "a", "p"});
  EXPECT_EQ(down.outcome, Outcome::Transport) << down.text;
  secure.stop();
  thread.join();
}

}  // namespace

namespace {

// The proxy: one given is used (the peer sees the absolute address), the
// environment's is used as curl would, and loopback never goes through one.
TEST(Proxy, GivenFromTheEnvironmentAndNeverForLoopback) {
  RawHttpServer proxy(GatewayLike(kChallenge, "100 via proxy"));
  const UntTavrel::Credentials a{"1", "a", "p"};
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;

  GatewaySettings given;
  given.proxy = proxy.BaseAddress();
  EXPECT_EQ(MakeGateway("http://gateway.invalid", given).GetReport(a, hooks).text, "100 via proxy");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://gateway.invalid/sms/getMD5str/");
  EXPECT_EQ(Of(trace.Entries(), TraceEntry::Kind::Request).at(0)->request.proxy,
            proxy.BaseAddress());

  ::setenv("http_proxy", proxy.BaseAddress().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  EXPECT_EQ(MakeGateway("http://gateway.invalid").GetReport(a).text, "100 via proxy");
  EXPECT_EQ(proxy.Requests().size(), 4u);
  GatewaySettings none;
  none.proxy = "none";
  EXPECT_EQ(MakeGateway("http://gateway.invalid", none).GetReport(a).outcome,
            Outcome::Transport);  // no proxy: the name does not resolve

  // A loopback gateway goes direct although http_proxy names a proxy.
  RawHttpServer direct(GatewayLike(kChallenge, "100 direct"));
  trace.Clear();
  EXPECT_EQ(MakeGateway(direct.BaseAddress()).GetReport(a, hooks).text, "100 direct");
  EXPECT_EQ(proxy.Requests().size(), 4u);
  EXPECT_EQ(Of(trace.Entries(), TraceEntry::Kind::Request).at(0)->request.proxy, "");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

// Credentials in the proxy's address (only the environment's may hold
// them) are used, and neither they nor the Proxy-Authorization made of them
// reach the trace, its rendering or the curl commands: not for a plain
// request, not for the CONNECT of a tunnel.
TEST(Proxy, CredentialsAreUsedAndNeverTraced) {
  RawHttpServer proxy([](const RawRequest& r) {
    RawResponse response;
    if (r.method == "CONNECT") {
      response.status = 407;
      response.reason = "Proxy Authentication Required";
    } else {
      response.body = r.target.find("getMD5str") != std::string::npos ? kChallenge : "100 ok";
    }
    return response;
  });
  const std::string port = proxy.BaseAddress().substr(proxy.BaseAddress().rfind(':') + 1);
  ::setenv("http_proxy", ("http://proxyuser:pr0xy-s3cret@127.0.0.1:" + port).c_str(), 1);
  ::setenv("https_proxy", ("http://proxyuser:pr0xy-s3cret@127.0.0.1:" + port).c_str(), 1);
  ::setenv("no_proxy", "", 1);
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  EXPECT_EQ(MakeGateway("http://gateway.invalid").GetReport({"1", "a", "p"}, hooks).text, "100 ok");
  const UntTavrel::Reply tunnel =
      MakeGateway("https://gateway.invalid").GetReport({"1", "a", "p"}, hooks);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(tunnel.transport, UntTavrel::TransportKind::Proxy) << tunnel.text;

  // printf 'proxyuser:pr0xy-s3cret' | base64
  const std::string basic = "cHJveHl1c2VyOnByMHh5LXMzY3JldA==";
  ASSERT_EQ(proxy.Requests().size(), 3u);
  for (const RawRequest& request : proxy.Requests())
    EXPECT_EQ(request.Header("proxy-authorization"), "Basic " + basic) << request.target;
  const auto requests = Of(trace.Entries(), TraceEntry::Kind::Request);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]->request.method, "CONNECT");
  std::string everything = UntTavrel::RenderTrace(trace.Entries());
  for (const std::string& command : UntTavrel::CopyAsCurl(trace.Entries())) everything += command;
  for (const TraceEntry* e : requests) {
    EXPECT_EQ(e->request.proxy, "http://(hidden)@127.0.0.1:" + port);
    EXPECT_NE(e->request.head.find("\r\nProxy-Authorization: (hidden)\r\n"), std::string::npos)
        << e->request.head;
    everything += e->request.head + e->request.url + e->request.proxy;
  }
  for (const std::string& secret : {std::string("pr0xy-s3cret"), std::string("proxyuser"), basic})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
}

// The proxy's address shown with its credentials hidden; an address without
// any as it is.
TEST(Proxy, CredentialsHiddenInTheAddressShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@proxy.example:3128", "http://(hidden)@proxy.example:3128"},
      {"user:pw@proxy.example:3128", "(hidden)@proxy.example:3128"},
      {"http://user@proxy.example", "http://(hidden)@proxy.example"},
      // A password holding "@" or "/" unescaped: all of it hidden.
      {"http://user:p@ss/w@proxy.example:3128", "http://(hidden)@proxy.example:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases)
    EXPECT_EQ(UntTavrel::detail::HideProxyCredentials(address), shown) << address;
  EXPECT_EQ(Refusal([] {
              GatewaySettings s;
              s.proxy = "http://user:pr0xy-s3cret@proxy.example:3128";
              return s;
            }())
                .find("pr0xy-s3cret"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(Trace, KeepsAtMostOneMebibyteOfABodyAndSaysHowMuchItLeftOut) {
  RawHttpServer server(GatewayLike(kChallenge, "100 1"));
  UntTavrel::Submission m;
  m.Msg = std::string(3u << 20, 'a');  // 3 MiB of letters, sent as they are
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  ASSERT_EQ(MakeGateway(server.BaseAddress()).PutMt({"1", "a", "p"}, m, hooks).text, "100 1");
  const auto requests = Of(trace.Entries(), TraceEntry::Kind::Request);
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = server.Requests().at(1).body;
  EXPECT_EQ(requests[1]->request.body.size(), 1u << 20);
  EXPECT_EQ(requests[1]->request.bodyOmitted, sent.size() - (1u << 20));
  EXPECT_EQ(requests[1]->request.body, sent.substr(0, 1u << 20));
  EXPECT_NE(UntTavrel::RenderTrace(trace.Entries())
                .find("(" + std::to_string(sent.size() - (1u << 20)) + " more bytes not kept)"),
            std::string::npos);
}

// The beforeRequest hook runs between the challenge and the operation's
// own request: the text it gives keeps a submit or an upload from going
// (only the challenge reached the peer; the call is a LocalFailure with
// that text, nothing sent), "" lets it go.
TEST(BeforeRequest, ARefusalKeepsTheOperationsRequestFromGoing) {
  RawHttpServer server(GatewayLike(kChallenge, "100 7"));
  const Gateway g = MakeGateway(server.BaseAddress());
  const fs::path file = fs::temp_directory_path() / "morvix-before-request.txt";
  std::ofstream(file, std::ios::binary) << "a file";
  UntTavrel::Submission m;
  m.Mobs = "13800138000";
  m.Msg = "hi";
  struct Case {
    const char* name;
    std::string answer;  // what the hook gives back
    std::size_t requests;
  };
  const Case cases[] = {{"refused", "the journal could not be written", 1}, {"let go", "", 2}};
  for (const Case& c : cases) {
    for (const bool upload : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (upload ? ", upload" : ", submit"));
      const std::size_t before = server.Requests().size();
      int calls = 0;
      UntTavrel::CallHooks hooks;
      hooks.beforeRequest = [&] {
        ++calls;
        // The challenge is in by now, and nothing else.
        EXPECT_EQ(server.Requests().size(), before + 1);
        return c.answer;
      };
      const UntTavrel::Reply reply =
          upload ? g.UploadFile({"1001", "demo", "pw"}, file.string(), hooks)
                 : g.PutMt({"1001", "demo", "pw"}, m, hooks);
      EXPECT_EQ(calls, 1);
      const auto received = server.Requests();
      ASSERT_EQ(received.size(), before + c.requests);
      EXPECT_EQ(received[before].method, "GET");
      if (c.answer.empty()) {
        EXPECT_EQ(reply.outcome, Outcome::Replied);
        EXPECT_EQ(reply.text, "100 7");
        EXPECT_EQ(received.back().method, "POST");
      } else {
        EXPECT_EQ(reply.outcome, Outcome::LocalFailure);
        EXPECT_EQ(reply.text, c.answer);
        EXPECT_FALSE(reply.requestSent);
      }
    }
  }
}

}  // namespace
