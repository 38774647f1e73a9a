// The client against every fault a gateway or the network can throw at it,
// one behaviour of a socket-level peer per case: what kind of ending the
// call reports, its text, and exactly which requests reached the peer (so
// that nothing is sent after a fault that should end the exchange).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Gateway.h"
#include "Trace.h"
#include "support/FaultServer.h"
#include "support/LoopbackServer.h"

// Each case names only the fields it needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultPeer;
using testsupport::FaultRequest;
using testsupport::FaultServer;
using UntTavrel::Outcome;
using After = FaultServer::After;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";
const UntTavrel::Credentials kAccount{"1001", "admin", "secret"};
// md5hex(md5hex("1001ADMINsecret") + challenge), by md5sum:
//   f=$(printf '1001ADMINsecret' | md5sum | cut -c1-32)
//   printf '%s' "${f}0123456789abcdef0123456789abcdef" | md5sum
constexpr char kDigest[] = "c1b5cea567610dd5074369d8a1d203bf";
//   printf '%s' "$f" | md5sum   (the empty challenge)
constexpr char kDigestOfEmpty[] = "2e950a2370db4708ff13dee280e0f38e";
//   printf '%s' "$f$(python3 -c "print('0123456789abcdef'*640, end='')")" | md5sum
constexpr char kDigestOf10K[] = "5f3913292f21f8df8d4e921c88264036";

std::string TenKilobyteChallenge() {
  std::string text;
  for (int i = 0; i < 640; ++i) text += "0123456789abcdef";
  return text;
}

constexpr char kChallengePath[] = "/sms/getMD5str/";
constexpr char kReportPath[] = "/sms/getReport/";
constexpr char kSubmitPath[] = "/sms/putMt/";
constexpr char kUploadPath[] = "/sms/FileUpLoad/";
constexpr char kMovedUploadPath[] = "/sms/moved/FileUpLoad/";

constexpr char kCookie[] = "Set-Cookie: SID=f1; Path=/\r\n";
constexpr char kText[] = "Content-Type: text/plain\r\n";

// The challenge as a well-behaved gateway gives it.
After AnswerChallenge(FaultPeer& peer, std::string_view challenge = kChallenge) {
  peer.Reply(200, "OK", std::string(kText) + kCookie, challenge);
  return After::KeepAlive;
}

// A behaviour that answers the challenge normally and hands every other
// request to `rest`.
FaultServer::Behaviour AfterChallenge(std::function<After(const FaultRequest&, FaultPeer&)> rest) {
  return [rest](const FaultRequest& request, std::size_t, FaultPeer& peer) {
    if (request.Path() == kChallengePath) return AnswerChallenge(peer);
    return rest(request, peer);
  };
}

// Peak resident memory of this process, from the last reset, in bytes.
std::uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t ResetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return PeakResident();
}

// Streams `total` bytes of reply body, chunked or with its length declared,
// until the client stops reading.
After StreamHugeReply(FaultPeer& peer, std::uint64_t total, bool chunked) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  if (!peer.Send(head)) return After::Close;
  const std::string block(1u << 20, '7');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", block.size());
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
    if (chunked && !peer.Send(size)) return After::Close;
    if (!peer.Send(block)) return After::Close;
    if (chunked && !peer.Send("\r\n")) return After::Close;
  }
  if (chunked) peer.Send("0\r\n\r\n");
  return After::Close;
}

enum class Operation { Report, Submit, Upload };

struct FaultCase {
  const char* name;
  // nullptr: nothing listening at all. The address "full backlog" case is
  // marked by `fullBacklog`.
  FaultServer::Behaviour behaviour;
  Operation operation = Operation::Report;
  Outcome outcome;
  // The kind of a transport failure; None for every other outcome.
  UntTavrel::TransportKind transport = UntTavrel::TransportKind::None;
  std::string text;  // a regular expression the whole text must match
  // The path of every request the peer received, in order.
  std::vector<std::string> received;
  bool requestSent = false;
  std::chrono::milliseconds cancelAfter{0};  // 0: no cancel
  bool fullBacklog = false;
  // The call ends within [minimum, maximum] of its start.
  std::chrono::milliseconds minimum{0};
  std::chrono::milliseconds maximum{3000};
  // Peak resident memory may grow at most this much during the call; 0: not
  // measured.
  std::uint64_t maxGrowth = 0;
  // Further checks on the reply, the requests and the trace.
  std::function<void(const UntTavrel::Reply&, const std::vector<FaultRequest>&,
                     const UntTavrel::TraceRecorder&)>
      check;
  int httpStatus = -1;  // -1: not checked
};

const std::vector<std::string> kChallengeOnly{kChallengePath};
const std::vector<std::string> kBoth{kChallengePath, kReportPath};

// Sent whole, no whole reply: the gateway may have acted.
void MayHaveBeenAccepted(const UntTavrel::Reply& reply, const std::vector<FaultRequest>&,
                         const UntTavrel::TraceRecorder&) {
  EXPECT_TRUE(reply.MayHaveBeenAccepted());
}

// The query that follows the challenge carries it, and the digest made from
// it, exactly.
auto QueryCarries(std::string challenge, std::string digest) {
  return [challenge, digest](const UntTavrel::Reply&, const std::vector<FaultRequest>& requests,
                             const UntTavrel::TraceRecorder&) {
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, std::string(kReportPath) + "?CorpID=1001&LoginName=admin" +
                                      "&Password=" + digest + "&MD5str=" + challenge);
    EXPECT_EQ(requests[1].Header("cookie"), "SID=f1");
  };
}

std::vector<FaultCase> Cases() {
  std::vector<FaultCase> cases;
  const std::string refused =
      "Failed to connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: (Connection refused|Couldn't "
      "connect to server)";
  const std::string stalled =
      "Operation too slow\\. Less than 1 bytes/sec transferred the last 1 seconds";

  cases.push_back({.name = "refused",
                   .behaviour = nullptr,
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Refused,
                   .text = refused,
                   .received = {},
                   .maximum = 1000ms});

  cases.push_back(
      {.name = "reset_before_the_reply",
       .behaviour = [](const FaultRequest&, std::size_t, FaultPeer&) { return After::Reset; },
       .outcome = Outcome::Transport,
       .transport = UntTavrel::TransportKind::Other,
       .text = "Recv failure: Connection reset by peer",
       .received = kChallengeOnly});

  cases.push_back({.name = "reset_half_way_through_the_reply",
                   .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer& peer) {
                     peer.Send(
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
                         "\r\n100 first twenty byt");
                     std::this_thread::sleep_for(20ms);  // the head arrives before the reset
                     return After::Reset;
                   }),
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Other,
                   .text = "Recv failure: Connection reset by peer",
                   .received = kBoth,
                   .requestSent = true,
                   .check = MayHaveBeenAccepted,
                   .httpStatus = 200});

  cases.push_back(
      {.name = "reset_before_the_submit_reply",
       .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer&) { return After::Reset; }),
       .operation = Operation::Submit,
       .outcome = Outcome::Transport,
       .transport = UntTavrel::TransportKind::Other,
       .text = "Recv failure: Connection reset by peer",
       .received = {kChallengePath, kSubmitPath},
       .requestSent = true,
       .check = MayHaveBeenAccepted});

  const auto stallAfterHead = AfterChallenge([](const FaultRequest&, FaultPeer& peer) {
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n");
    return After::Silence;
  });
  const auto stallBeforeHead = [](const FaultRequest&, std::size_t, FaultPeer&) {
    return After::Silence;
  };
  cases.push_back({.name = "stalled_after_the_headers",
                   .behaviour = stallAfterHead,
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::StallTimeout,
                   .text = stalled,
                   .received = kBoth,
                   .requestSent = true,
                   .minimum = 900ms,
                   .maximum = 2500ms,
                   .httpStatus = 200});
  cases.push_back({.name = "stalled_before_the_headers",
                   .behaviour = stallBeforeHead,
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::StallTimeout,
                   .text = stalled,
                   .received = kChallengeOnly,
                   .minimum = 900ms,
                   .maximum = 2500ms});
  cases.push_back({.name = "stalled_after_the_headers_cancelled",
                   .behaviour = stallAfterHead,
                   .outcome = Outcome::Cancelled,
                   .text = "Cancelled after the request was sent: the gateway may have acted on it",
                   .received = kBoth,
                   .requestSent = true,
                   .cancelAfter = 300ms});
  cases.push_back({.name = "stalled_before_the_headers_cancelled",
                   .behaviour = stallBeforeHead,
                   .outcome = Outcome::Cancelled,
                   .text = "Cancelled",
                   .received = kChallengeOnly,
                   .cancelAfter = 300ms});
  cases.push_back({.name = "stalled_connect_cancelled",
                   .behaviour = nullptr,
                   .outcome = Outcome::Cancelled,
                   .text = "Cancelled",
                   .received = {},
                   .cancelAfter = 300ms,
                   .fullBacklog = true});

  cases.push_back({.name = "status_500_with_a_body",
                   .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer& peer) {
                     peer.Reply(500, "Internal Server Error", kText, "500 the database is gone");
                     return After::KeepAlive;
                   }),
                   .outcome = Outcome::HttpError,
                   .text = "HTTP/1\\.1 500 Internal Server Error",
                   .received = kBoth,
                   .requestSent = true,
                   .httpStatus = 500});

  // The challenge address sends the client back to itself: the limit (10)
  // ends it after the first request and ten more.
  cases.push_back({.name = "redirect_loop",
                   .behaviour =
                       [](const FaultRequest& request, std::size_t, FaultPeer& peer) {
                         peer.Reply(302, "Found", "Location: " + request.target + "\r\n", "");
                         return After::KeepAlive;
                       },
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Other,
                   .text = "Maximum \\(10\\) redirects followed",
                   .received = std::vector<std::string>(11, kChallengePath),
                   .httpStatus = 302});

  // A reply far over the 64 MiB cap: its declared length is refused before a
  // byte of the body is kept; without a length it is read up to the cap.
  // Either way the memory used is the cap's at most, not the reply's.
  cases.push_back({.name = "reply_of_100_MB_declared",
                   .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer& peer) {
                     return StreamHugeReply(peer, 100'000'000, false);
                   }),
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Other,
                   .text = "The reply is larger than 64 MiB",
                   .received = kBoth,
                   .requestSent = true,
                   .maxGrowth = 8u << 20});
  cases.push_back({.name = "reply_of_100_MB_chunked",
                   .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer& peer) {
                     return StreamHugeReply(peer, 100'000'000, true);
                   }),
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Other,
                   .text = "The reply is larger than 64 MiB",
                   .received = kBoth,
                   .requestSent = true,
                   // The cap's 64 MiB, and AddressSanitizer's shadow of it
                   // in a sanitized build (83 MiB measured there).
                   .maxGrowth = 90u << 20});

  // Charsets: the text is always well-formed UTF-8 (expected bytes by
  // Python's decoders).
  const auto answerWith = [](std::string contentType, std::string body) {
    return AfterChallenge([contentType, body](const FaultRequest&, FaultPeer& peer) {
      peer.Reply(200, "OK", "Content-Type: " + contentType + "\r\n", body);
      return After::KeepAlive;
    });
  };
  // b'100 caf\xe9'.decode('latin-1')
  cases.push_back({.name = "unknown_charset",
                   .behaviour = answerWith("text/plain; charset=x-no-such-charset", "100 caf\xe9"),
                   .outcome = Outcome::Replied,
                   .text = "100 caf\xc3\xa9",
                   .received = kBoth,
                   .requestSent = true,
                   .httpStatus = 200});
  cases.push_back({.name = "missing_charset",
                   .behaviour = answerWith("text/plain", "100 caf\xe9"),
                   .outcome = Outcome::Replied,
                   .text = "100 caf\xc3\xa9",
                   .received = kBoth,
                   .requestSent = true});
  // b'100 \xff\xfe ok'.decode('utf-8', 'replace')
  cases.push_back({.name = "invalid_bytes_in_utf8",
                   .behaviour = answerWith("text/plain; charset=UTF-8", "100 \xff\xfe ok"),
                   .outcome = Outcome::Replied,
                   .text = "100 \xef\xbf\xbd\xef\xbf\xbd ok",
                   .received = kBoth,
                   .requestSent = true});
  // b'\xb2\xe2\xca\xd4 \xb2\xe2\xff'.decode('gbk', 'replace')
  cases.push_back(
      {.name = "invalid_bytes_in_gbk",
       .behaviour = answerWith("text/plain; charset=GBK", "\xb2\xe2\xca\xd4 \xb2\xe2\xff"),
       .outcome = Outcome::Replied,
       .text = "\xe6\xb5\x8b\xe8\xaf\x95 \xe6\xb5\x8b\xef\xbf\xbd",
       .received = kBoth,
       .requestSent = true});

  const auto challengeOf = [](std::string challenge) {
    return [challenge](const FaultRequest& request, std::size_t, FaultPeer& peer) {
      if (request.Path() == kChallengePath) return AnswerChallenge(peer, challenge);
      peer.Reply(200, "OK", kText, "100 ok");
      return After::KeepAlive;
    };
  };
  cases.push_back({.name = "empty_challenge",
                   .behaviour = challengeOf(""),
                   .outcome = Outcome::Replied,
                   .text = "100 ok",
                   .received = kBoth,
                   .requestSent = true,
                   .check = QueryCarries("", kDigestOfEmpty)});
  cases.push_back({.name = "challenge_of_10_KB",
                   .behaviour = challengeOf(TenKilobyteChallenge()),
                   .outcome = Outcome::Replied,
                   .text = "100 ok",
                   .received = kBoth,
                   .requestSent = true,
                   .check = QueryCarries(TenKilobyteChallenge(), kDigestOf10K)});

  cases.push_back({.name = "challenge_without_a_cookie",
                   .behaviour =
                       [](const FaultRequest& request, std::size_t, FaultPeer& peer) {
                         peer.Reply(
                             200, "OK", kText,
                             request.Path() == kChallengePath ? kChallenge : "215 no session");
                         return After::KeepAlive;
                       },
                   .outcome = Outcome::Replied,
                   .text = "215 no session",
                   .received = kBoth,
                   .requestSent = true,
                   .check =
                       [](const UntTavrel::Reply& reply, const std::vector<FaultRequest>& requests,
                          const UntTavrel::TraceRecorder&) {
                         EXPECT_EQ(reply.code, "215");
                         ASSERT_EQ(requests.size(), 2u);
                         EXPECT_EQ(requests[1].headers.count("cookie"), 0u);
                         EXPECT_NE(requests[1].target.find(std::string("&Password=") + kDigest +
                                                           "&MD5str=" + kChallenge),
                                   std::string::npos);
                       }});

  // The peer goes away after the challenge: the query finds nobody.
  cases.push_back({.name = "server_gone_after_the_challenge",
                   .behaviour =
                       [](const FaultRequest&, std::size_t, FaultPeer& peer) {
                         peer.StopListening();
                         peer.Reply(200, "OK",
                                    std::string(kText) + kCookie + "Connection: close\r\n",
                                    kChallenge);
                         return After::Close;
                       },
                   .outcome = Outcome::Transport,
                   .transport = UntTavrel::TransportKind::Refused,
                   .text = refused,
                   .received = kChallengeOnly});
  // The peer reads the submit and closes without a word: sent whole, no
  // reply, so it may have been accepted; and it is not sent again.
  cases.push_back(
      {.name = "closed_instead_of_the_submit_reply",
       .behaviour = AfterChallenge([](const FaultRequest&, FaultPeer&) { return After::Close; }),
       .operation = Operation::Submit,
       .outcome = Outcome::Transport,
       .transport = UntTavrel::TransportKind::Other,
       .text = "Empty reply from server",
       .received = {kChallengePath, kSubmitPath},
       .requestSent = true,
       .check = MayHaveBeenAccepted});

  // An upload answered 307: the whole body goes again to the new address,
  // and the trace shows each leg with its file placeholder in place.
  cases.push_back(
      {.name = "upload_redirected_by_307",
       .behaviour = AfterChallenge([](const FaultRequest& request, FaultPeer& peer) {
         if (request.Path() == kUploadPath) {
           peer.Reply(307, "Temporary Redirect",
                      std::string("Location: ") + kMovedUploadPath + "\r\n", "");
         } else {
           peer.Reply(200, "OK", kText, "100 http://127.0.0.1/files/a/b.png");
         }
         return After::KeepAlive;
       }),
       .operation = Operation::Upload,
       .outcome = Outcome::Replied,
       .text = "100 http://127\\.0\\.0\\.1/files/a/b\\.png",
       .received = {kChallengePath, kUploadPath, kMovedUploadPath},
       .requestSent = true,
       .check = [](const UntTavrel::Reply&, const std::vector<FaultRequest>& requests,
                   const UntTavrel::TraceRecorder& trace) {
         ASSERT_EQ(requests.size(), 3u);
         EXPECT_EQ(requests[1].body, requests[2].body);
         std::vector<UntTavrel::TracedRequest> legs;
         for (const auto& entry : trace.Entries()) {
           if (entry.kind == UntTavrel::TraceEntry::Kind::Request) legs.push_back(entry.request);
         }
         ASSERT_EQ(legs.size(), 3u);
         for (std::size_t i = 1; i < 3; ++i) {
           // The trace's body with the file's bytes put back where its
           // placeholder stands is the body the peer received.
           const std::regex placeholder("<(\\d+) bytes from ([^>]+)>");
           std::smatch match;
           const std::string traced = legs[i].body;
           ASSERT_TRUE(std::regex_search(traced, match, placeholder)) << traced;
           std::ifstream file(match[2].str(), std::ios::binary);
           const std::string bytes((std::istreambuf_iterator<char>(file)), {});
           EXPECT_EQ(std::stoul(match[1].str()), bytes.size());
           EXPECT_EQ(match.prefix().str() + bytes + match.suffix().str(), requests[i].body)
               << "leg " << i;
           EXPECT_EQ(traced.find("<", match.position(0) + 1 + match.length(0)), std::string::npos)
               << "one placeholder only: " << traced;
         }
       }});
  return cases;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MisbehavingGateway : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MisbehavingGateway, EndAsExpectedAndSendNothingMore) {
  const FaultCase& c = GetParam();
  std::optional<FaultServer> server;
  std::optional<testsupport::FullBacklogListener> backlog;
  std::string base;
  if (c.fullBacklog) {
    backlog.emplace();
    base = backlog->BaseAddress();
  } else if (c.behaviour) {
    server.emplace(c.behaviour);
    base = server->BaseAddress();
  } else {
    base = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort());
  }

  UntTavrel::GatewaySettings settings;
  settings.baseAddress = base;
  settings.stallTimeout = 1s;
  settings.connectTimeout = 10s;
  settings.proxy = "none";
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  ASSERT_TRUE(gateway) << error;

  const fs::path file = fs::temp_directory_path() /
                        ("morvix-fault-" + std::to_string(::getpid()) + "-" + c.name + ".png");
  std::ofstream(file, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n<not text>\r\n--", 22);

  UntTavrel::TraceRecorder trace;
  UntTavrel::CancelToken token;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  hooks.cancel = &token;

  Clock::time_point cancelledAt{};
  std::thread canceller;
  if (c.cancelAfter.count() > 0) {
    canceller = std::thread([&] {
      std::this_thread::sleep_for(c.cancelAfter);
      cancelledAt = Clock::now();
      token.Cancel();
    });
  }
  const std::uint64_t before = c.maxGrowth > 0 ? ResetPeakResident() : 0;
  const auto start = Clock::now();
  UntTavrel::Reply reply;
  switch (c.operation) {
    case Operation::Report:
      reply = gateway->GetReport(kAccount, hooks);
      break;
    case Operation::Submit: {
      UntTavrel::Submission message;
      message.Mobs = "13800138000";
      message.Msg = "hello";
      reply = gateway->PutMt(kAccount, message, hooks);
      break;
    }
    case Operation::Upload:
      reply = gateway->UploadFile(kAccount, file.string(), hooks);
      break;
  }
  const auto end = Clock::now();
  const std::uint64_t peak = c.maxGrowth > 0 ? PeakResident() : 0;
  if (canceller.joinable()) canceller.join();
  if (server) server->Stop();

  EXPECT_EQ(UntTavrel::OutcomeName(reply.outcome), UntTavrel::OutcomeName(c.outcome)) << reply.text;
  EXPECT_EQ(UntTavrel::TransportKindName(reply.transport),
            UntTavrel::TransportKindName(c.transport))
      << reply.text;
  EXPECT_TRUE(std::regex_match(reply.text, std::regex(c.text))) << reply.text;
  EXPECT_EQ(reply.requestSent, c.requestSent);
  if (c.httpStatus >= 0) {
    EXPECT_EQ(reply.httpStatus, c.httpStatus);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  EXPECT_GE(took, c.minimum);
  EXPECT_LE(took, c.maximum);
  if (c.cancelAfter.count() > 0) {
    EXPECT_LE(end - cancelledAt, 200ms)
        << "cancel took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(end - cancelledAt).count()
        << " ms";
  }
  if (c.maxGrowth > 0) {
    EXPECT_LE(peak - before, c.maxGrowth) << "peak grew by " << ((peak - before) >> 20) << " MiB";
  }

  std::vector<FaultRequest> requests = server ? server->Requests() : std::vector<FaultRequest>{};
  std::vector<std::string> paths;
  for (const FaultRequest& r : requests) paths.push_back(r.Path());
  EXPECT_EQ(paths, c.received);

  // The observer always hears the end, with the reply the caller got.
  ASSERT_FALSE(trace.Entries().empty());
  EXPECT_EQ(trace.Entries().back().kind, UntTavrel::TraceEntry::Kind::End);
  EXPECT_EQ(trace.Entries().back().end.text, reply.text);

  // Every timing line is whole.
  for (const auto& entry : trace.Entries()) {
    if (entry.kind != UntTavrel::TraceEntry::Kind::Timings) continue;
    const std::string rendered = UntTavrel::RenderTrace({entry});
    EXPECT_NE(rendered.find(" ms, total "), std::string::npos) << rendered;
  }

  if (c.check) c.check(reply, requests, trace);
  fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Table, MisbehavingGateway, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
