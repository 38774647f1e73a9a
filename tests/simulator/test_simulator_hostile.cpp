// The simulator's front against clients that mean harm: framing that
// would smuggle a second request, chunk lines and trailers without end,
// and more hostile connections of a kind than the front has places, which
// must never keep another client's challenge from being answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/Crowds.h"
#include "support/RawClient.h"
#include "support/SimulatorFixture.h"

// Whether AddressSanitizer is on: GCC defines __SANITIZE_ADDRESS__, clang
// (before its 16) tells it only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define MORVIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVIX_UNDER_ASAN 1
#endif
#endif

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// A Transfer-Encoding whose last coding is not "chunked" leaves the body's
// end unknown: read as "no body", the bytes after the header would be
// served as a request of their own. Answered 400 (501 for a coding before
// "chunked" that the front cannot undo), the connection closed, nothing
// after it served.
TEST(FrontFraming, ATransferEncodingOtherThanAFinalChunkedIsRefused) {
  auto simulator = StartSimulator();
  const int port = PortOf(simulator->BaseAddress());
  struct Case {
    std::string encodings;  // the Transfer-Encoding header lines
    int status;             // of the first reply; 200: both requests are answered
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      // Two framings at once: which one a proxy in front read is unknown.
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodings);
    RawClient raw(port);
    ASSERT_TRUE(raw.Send("POST /sms/putMt/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.encodings +
                         "\r\n0\r\n\r\n"
                         "GET /sms/getMD5str/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Connection: close\r\n\r\n"));
    const std::string replies = raw.ReadToEnd(5s);
    EXPECT_TRUE(raw.closed());
    EXPECT_EQ(StatusLine(replies).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(Count(replies, "HTTP/1.1 "), c.status == 200 ? 2u : 1u) << replies;
    if (c.status != 200) {
      EXPECT_NE(replies.find("Connection: close"), std::string::npos);
    }
  }
}

// A chunk's extensions and a body's trailers are read into memory before
// they can be parsed: each is refused as soon as it is known to be too
// long (extensions past a few KiB: 400; trailers past the header limit of
// 64 KiB: 431), never buffered on and on. Short ones are read as before.
TEST(FrontFraming, LongChunkExtensionsAndTrailersAreRefusedBeforeTheyAreBuffered) {
  auto simulator = StartSimulator();
  const int port = PortOf(simulator->BaseAddress());
  const std::string head =
      "POST /sms/putMt/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  for (int i = 0; trailers.size() < (1u << 20); ++i)
    trailers += "X-T" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* what;
    std::string body;  // sent as it is, then the reply read
    const char* status;
  };
  const Case cases[] = {
      {"a short extension and trailer", "3;e=1\r\nabc\r\n0;end\r\nX-Trailer: a\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"an extension of 5 KiB, ended", "3;e=" + std::string(5 << 10, 'e') + "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an extension of 1 MiB, never ended", "3;e=" + std::string(1 << 20, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"1 MiB of trailers", "3\r\nabc\r\n0\r\n" + trailers,
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(head));
    // The server may refuse, and stop reading, before all of it is sent.
    raw.Send(c.body);
    EXPECT_EQ(StatusLine(raw.ReadUntil("\r\n", 10s)), c.status);
  }
}

// Crowds of hostile clients: each test opens the connection cap and ten
// more of one kind, then asks for a challenge on a connection of its own,
// which must be answered. The front's deadlines are long here (a minute),
// so that only the front's handling of the crowd, not a deadline, can let
// the challenge through; 10 s is a safety deadline, not a measure.
constexpr int kCap = 128;
constexpr auto kSafety = 10s;

gatewaysim::Options CrowdOptions() {
  gatewaysim::Options options = TestOptions();
  options.maxConnections = kCap;
  options.headerTimeout = 60s;
  options.bodyIdleTimeout = 60s;
  options.writeTimeout = 60s;
  return options;
}

// Event streams have places of their own: a crowd of them never takes a
// request's, and past their own cap a stream is answered 503 with
// Retry-After.
TEST(FrontCrowds, EventStreamsHaveACapOfTheirOwn) {
  gatewaysim::Options options = CrowdOptions();
  options.maxEventStreams = kCap;
  auto simulator = StartSimulatorWith(options);
  const int port = PortOf(simulator->BaseAddress());
  Crowd streams(port, kCap + 10, "GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto lines = streams.StatusLines(kSafety);
  EXPECT_EQ(CountOf(lines, "HTTP/1.1 200 OK"), static_cast<std::size_t>(kCap));
  EXPECT_EQ(CountOf(lines, "HTTP/1.1 503 Service Unavailable"), 10u);
  EXPECT_EQ(ChallengeWithin(port, kSafety).size(), 32u);

  RawClient refused(port);
  refused.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string reply = refused.ReadUntil("\r\n\r\n", kSafety);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
  // Their places come back when they go (each a moment after its client).
  streams.HangUp();
  std::string line;
  for (int tries = 0; tries < 200 && line != "HTTP/1.1 200 OK"; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(10ms);
    RawClient again(port);
    again.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    line = StatusLine(again.ReadUntil("\r\n", kSafety));
  }
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
}

// A body of `length` bytes declared for the submit address; "Expect:
// 100-continue" makes the client wait for its turn before it sends it.
std::string BodyHead(std::size_t length, bool expect = false) {
  return "POST /sms/putMt/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// One request holds the whole body memory; a crowd past the cap then
// declares bodies that need some. Those waiting have places of their own
// (the cap of them; past it 503 with Retry-After), so a challenge is still
// answered; and when the crowd hangs up, the front sees each one go at
// once, though their header deadlines are a minute away.
TEST(FrontCrowds, RequestsWaitingForBodyMemoryKeepNoOneElseOut) {
  gatewaysim::Options options = CrowdOptions();
  options.maxBodyBytes = 1u << 20;
  options.bodyMemoryBytes = 1u << 20;
  options.maxMemoryWaiters = kCap;
  options.bodyMinRate = 0;  // the holder sends nothing and keeps its turn
  auto simulator = StartSimulatorWith(options);
  const int port = PortOf(simulator->BaseAddress());
  RawClient holder(port);
  ASSERT_TRUE(holder.Send(BodyHead(1u << 20, true)));
  ASSERT_EQ(StatusLine(holder.ReadUntil("\r\n\r\n", kSafety)), "HTTP/1.1 100 Continue");
  const std::size_t before = SocketsOpen();

  Crowd waiting(port, kCap + 10, BodyHead(100'000));
  const auto lines = waiting.StatusLines(kSafety, 10);
  EXPECT_EQ(CountOf(lines, "HTTP/1.1 503 Service Unavailable"), 10u);
  EXPECT_EQ(ChallengeWithin(port, kSafety).size(), 32u);

  waiting.HangUp();
  std::size_t open = SocketsOpen();
  for (auto until = std::chrono::steady_clock::now() + kSafety;
       open > before && std::chrono::steady_clock::now() < until; open = SocketsOpen()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(open, before) << "the connections of clients that hung up are still open";
  EXPECT_EQ(ChallengeWithin(port, kSafety).size(), 32u);
}

// A request waiting for body memory still goes at its header deadline.
TEST(FrontCrowds, ARequestWaitingForBodyMemoryKeepsItsHeaderDeadline) {
  gatewaysim::Options options = CrowdOptions();
  options.headerTimeout = 300ms;
  options.maxBodyBytes = 1u << 20;
  options.bodyMemoryBytes = 1u << 20;
  options.bodyMinRate = 0;
  auto simulator = StartSimulatorWith(options);
  const int port = PortOf(simulator->BaseAddress());
  RawClient holder(port);
  ASSERT_TRUE(holder.Send(BodyHead(1u << 20, true)));
  ASSERT_EQ(StatusLine(holder.ReadUntil("\r\n\r\n", kSafety)), "HTTP/1.1 100 Continue");
  RawClient waiter(port);
  ASSERT_TRUE(waiter.Send(BodyHead(100'000)));
  EXPECT_EQ(waiter.ReadToEnd(kSafety), "");
  EXPECT_TRUE(waiter.closed());
}

// Six bodies that each send a byte well within every gap allowed hold all
// the body memory; held to a minimum rate as well, they lose it, and a
// seventh request, waiting for it, is answered.
TEST(FrontCrowds, SlowBodiesCannotPinTheBodyMemory) {
  constexpr std::size_t kBody = 200'000;
  gatewaysim::Options options = CrowdOptions();
  options.maxBodyBytes = 1u << 20;
  options.bodyMemoryBytes = 6 * kBody;
  options.bodyIdleTimeout = 1s;
  options.bodyMinRate = 64u << 10;
  auto simulator = StartSimulatorWith(options);
  const int port = PortOf(simulator->BaseAddress());
  Crowd slow(port, 6, BodyHead(kBody, true));
  ASSERT_EQ(CountOf(slow.StatusLines(kSafety), "HTTP/1.1 100 Continue"), 6u);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      slow.SendEach("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  RawClient seventh(port);
  seventh.Send(BodyHead(kBody) + std::string(kBody, 'x'));
  EXPECT_EQ(StatusLine(seventh.ReadUntil("\r\n", kSafety)), "HTTP/1.1 200 OK");
  done = true;
  trickle.join();
}

// Clients past the cap ask for a stored file of 4 MB and never read it.
// Its reply goes out a piece at a time, read from the store as it goes,
// and the pieces held at once are bounded: the server's peak memory grows
// by a few pieces, not by a copy of the file for each client (before:
// about 4 MB each, over 550 MB for these); and they hold no place a
// challenge needs.
TEST(FrontCrowds, StoredFilesNobodyReadsHoldBoundedMemory) {
  constexpr std::size_t kFile = 4'000'000;
  gatewaysim::Options options = CrowdOptions();
  options.replyMemoryBytes = 2u << 20;
  auto simulator = StartSimulatorWith(options);
  const std::string base = simulator->BaseAddress();
  const int port = PortOf(base);
  std::string bytes(kFile, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string reference;
  {
    httplib::Client client(base);
    reference = UploadAs(client, "big.png", "image/png", bytes);
  }
  ASSERT_EQ(reference.rfind("100 " + base + "/files/", 0), 0u) << reference.substr(0, 200);
  const std::string path = reference.substr(4 + base.size());
  bytes = std::string();
  {
    // The file whole, as stored, for a client that reads it; the
    // connection goes on to the request sent after it.
    RawClient reader(port);
    reader.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                "GET /sms/getMD5str/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string reply = reader.ReadToEnd(kSafety);
    ASSERT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Length: 4000000\r\n"), std::string::npos);
    const std::string rest = BodyOf(reply);
    ASSERT_GE(rest.size(), kFile);
    bool same = true;
    for (std::size_t i = 0; i < kFile && same; ++i)
      same = rest[i] == static_cast<char>(i * 7 + i / 4096);
    EXPECT_TRUE(same);
    const std::string next = rest.substr(kFile);
    EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK");
    EXPECT_EQ(BodyOf(next).size(), 32u) << next.substr(0, 200);
  }

  ASSERT_TRUE(ResetPeakResident("self"));
  const std::uint64_t before = StatusKiB("self", "VmHWM");
  Crowd idle(port, kCap + 10, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4096);
  EXPECT_EQ(CountOf(idle.StatusLines(kSafety), "HTTP/1.1 200 OK"), idle.size());
  EXPECT_EQ(ChallengeWithin(port, kSafety).size(), 32u);
  const std::uint64_t grown = StatusKiB("self", "VmHWM") - before;
#ifdef MORVIX_UNDER_ASAN
  // AddressSanitizer keeps freed memory in quarantine (256 MiB by default),
  // so the peak says nothing of the server's own bound there: it is checked
  // in the build without it.
  (void)grown;
#else
  EXPECT_LT(grown, 32u << 10) << "KiB more at the peak";
#endif
  idle.HangUp();
}

// A stream on which nothing but keep-alive comments would come ends at its
// idle limit; a page's EventSource asks again on its own.
TEST(FrontCrowds, AnEventStreamWithoutChangesEndsAtItsIdleLimit) {
  gatewaysim::Options options = CrowdOptions();
  options.eventStreamIdle = 300ms;
  auto simulator = StartSimulatorWith(options);
  RawClient stream(PortOf(simulator->BaseAddress()));
  stream.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string got = stream.ReadToEnd(kSafety);
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("event: change"), std::string::npos) << got;
  EXPECT_TRUE(stream.closed());
}

}  // namespace
