// The simulator's HTTP front under large, framed-otherwise, flooding, slow
// and hostile input, and the replies' headers; raw sockets where a test
// needs bytes an HTTP library would not send.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/RequestLog.h"
#include "support/RawClient.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Gives a chunk size as the lower-case hex digits that chunked framing needs: 65,536 becomes
// "10000". The buffer of 32 has ample room for the 16 digits of a 64-bit size and the closing
// null.
std::string Hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A putMt request with the challenge's cookie, framed with a length or in
// chunks, and optionally asking to be told to continue.
std::string SubmitHead(const RawChallenge& c, std::size_t length, bool chunked, bool expect) {
  // "Connection: close" is what lets the tests read a whole reply with ReadToEnd: the end of the
  // connection marks the end of the reply.
  std::string head =
      "POST /sms/putMt/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nCookie: " +
      c.cookie + "\r\n";
  // HTTP takes one framing or the other, so for a chunked body the length argument goes unused.
  head += chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(length) + "\r\n";
  if (expect) head += "Expect: 100-continue\r\n";
  // The blank line ends the header block. The body is left to the caller, so a test can look at
  // what the server does between the two.
  return head + "\r\n";
}

// Frames a body as HTTP/1.1 chunks of at most the given size: "abcde" by 2 gives chunks "ab", "cd"
// and "e". The chunk size must not be 0, or the loop would not advance. An empty body yields just
// the closing chunk.
std::string Chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
    const std::string piece = body.substr(pos, chunk);
    out += Hex(piece.size()) + "\r\n" + piece + "\r\n";
  }
  // The zero-size chunk and the blank line after it mark the end of the body; without them the
  // server would go on waiting for more.
  return out + "0\r\n\r\n";
}

// Repeats a whole string, which std::string's count constructor cannot do for a character of
// several bytes, such as a Chinese one in UTF-8.
std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives each test a running simulator with the default test options. A test that needs other
// limits drops that one with simulator_.reset() and calls Start again with its own options.
class FrontTest : public ::testing::Test {
 protected:
  // The port is read anew on each start, since raw clients connect by port_ and a new simulator
  // may listen elsewhere. The assignment builds the new simulator before it destroys an old one,
  // so a test that restarts resets first to keep the two from overlapping.
  void Start(gatewaysim::Options options) {
    simulator_ = StartSimulatorWith(options);
    port_ = PortOf(simulator_->BaseAddress());
  }
  void SetUp() override { Start(TestOptions()); }
  httplib::Client Client() {
    httplib::Client client(simulator_->BaseAddress());
    // Small writes go out at once instead of waiting to be joined with later ones, which would
    // blur the tests that measure time.
    client.set_tcp_nodelay(true);
    return client;
  }
  // Opens a connection of its own for each challenge, so a call also shows that the simulator
  // still takes new clients.
  RawChallenge Challenge() {
    auto client = Client();
    return FetchRawChallenge(client);
  }

  // Null between a test's reset() and the next Start; Client and Challenge must not be called
  // then.
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  int port_ = 0;
};

// One simulator serves all the cases. Each sends a form with a fresh challenge, then compares the
// reply's id and the stored text and recipients with what was sent.
TEST_F(FrontTest, BodiesUpToTheLimitAreAcceptedHoweverTheyAreFramed) {
  const std::string chinese = Repeat("测", 3000);  // 6,000 bytes in CP936, 18,000 encoded
  std::string tenThousand;
  // Numbers clear of the built-in magic ones (13800000001 to 13800000007).
  for (int i = 0; i < 10'000; ++i) tenThousand += (i ? "," : "") + std::to_string(13900000000 + i);
  struct Case {
    const char* what;
    std::string mobs, msg, linkId;
    // Used to hit a limit to the byte, which the fields alone could not do, as the length of the
    // credentials is not fixed here.
    std::size_t bodySize;  // 0: as the fields make it; else the Msg is padded to this
    bool chunked, expect;
  };
  const std::size_t limit = 10u << 20;  // the default --max-body
  const Case cases[] = {
      {"a form just over 8 KiB", "13800138000", std::string(8300, 'a'), "", 0, false, false},
      {"3,000 Chinese characters", "13800138000", chinese, "2000", 0, false, false},
      {"10,000 recipients", tenThousand, "hi", "", 0, false, false},
      {"exactly --max-body", "13800138000", "", "", limit, false, false},
      {"exactly --max-body, chunked", "13800138000", "", "", limit, true, false},
      {"100-continue asked for", "13800138000", std::string(200'000, 'b'), "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawChallenge challenge = Challenge();
    std::string body = CredentialFields(challenge) + "&Mobs=" + Form(c.mobs) +
                       "&LinkID=" + c.linkId + "&Msg=" + Form(c.msg);
    std::string msg = c.msg;
    if (c.bodySize != 0) {
      // Msg is the last field and an 'x' takes one byte in a form, so the padding brings the body
      // to exactly bodySize. The body so far must be shorter than that, or the unsigned
      // subtraction would wrap. The padded text is kept in msg because c.msg is empty in these
      // cases.
      msg.assign(c.bodySize - body.size(), 'x');
      body += msg;
    }
    ASSERT_LE(body.size(), limit);
    RawClient raw(port_);
    ASSERT_TRUE(raw.Send(SubmitHead(challenge, body.size(), c.chunked, c.expect)));
    if (c.expect) {
      // The body is held back until the interim reply has come, as a client that asks for it does.
      EXPECT_EQ(StatusLine(raw.ReadUntil("\r\n\r\n", 2s)), "HTTP/1.1 100 Continue");
    }
    // At the limit, 10 MiB goes as ten chunks of 1 MiB. The size lines make the bytes on the wire
    // more than the limit, so this case passes only if the body itself is what is counted.
    ASSERT_TRUE(raw.Send(c.chunked ? Chunked(body, 1u << 20) : body));
    const std::string reply = raw.ReadToEnd(10s);
    ASSERT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    ASSERT_EQ(BodyOf(reply).rfind("100 ", 0), 0u) << BodyOf(reply);
    // Messages gather in the store from case to case, so this case's message is the newest one.
    const auto stored = simulator_->store().Messages().back();
    EXPECT_EQ(BodyOf(reply), "100 " + std::to_string(stored.id));
    EXPECT_EQ(stored.msg, msg);
    EXPECT_EQ(stored.recipients.size(), c.mobs == tenThousand ? 10'000u : 1u);
  }
}

TEST_F(FrontTest, BodiesOverTheLimitAre413AtOnceAndTheClientReadsIt) {
  simulator_.reset();
  gatewaysim::Options options = TestOptions();
  options.maxBodyBytes = 1u << 20;
  Start(options);
  const std::string piece(64u << 10, 'x');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const RawChallenge challenge = Challenge();
    RawClient raw(port_);
    const auto start = std::chrono::steady_clock::now();
    // A declared length is refused from the header block alone, before any
    // of the body is sent; a chunked body as soon as it passes the limit,
    // though it has not ended.
    ASSERT_TRUE(raw.Send(SubmitHead(challenge, (1u << 20) + 1, chunked, false)));
    if (chunked) {
      // The loop sends 17 pieces of 65,536 bytes: 16 make exactly 1 MiB, which is still allowed,
      // and the 17th passes the limit. The closing chunk is not sent, so the refusal can't be
      // waiting for the end of the body.
      for (std::size_t sent = 0; sent <= (1u << 20); sent += piece.size()) {
        ASSERT_TRUE(raw.Send(Hex(piece.size()) + "\r\n" + piece + "\r\n"));
      }
    }
    ASSERT_TRUE(raw.Readable(1s));
    // The clock started before the header block was sent, so the second covers the sending as well
    // as the wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The client goes on sending, as one that never asked to be told to
    // continue does; that is read and dropped, not answered with a reset.
    EXPECT_TRUE(raw.Send(std::string(1u << 20, 'y')));
    EXPECT_EQ(StatusLine(raw.ReadUntil("\r\n\r\n", 1s)), "HTTP/1.1 413 Payload Too Large");
  }
  EXPECT_TRUE(simulator_->store().Messages().empty());
}

// An upload framed in chunks into a database file goes to its file as it
// arrives: one that passes --max-body half-way is refused with 413 and
// leaves no file and no row behind; one within it is served back as sent.
TEST_F(FrontTest, ChunkedUploadsAreStoredAsTheyArriveOrLeaveNothing) {
  simulator_.reset();
  // The process id keeps test processes running side by side from sharing a database.
  const std::filesystem::path db = std::filesystem::temp_directory_path() /
                                   ("morvix-front-upload-" + std::to_string(::getpid()) + ".db");
  const std::filesystem::path folder = db.string() + "-uploads";
  // Clears the database, the "-wal" and "-shm" files SQLite may keep beside it, and the folder of
  // uploads. remove_all takes a missing path without an error, so this works both before the first
  // start and after the last.
  const auto removeDatabase = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) {
      std::filesystem::remove_all(db.string() + suffix);
    }
  };
  removeDatabase();
  gatewaysim::Options options = TestOptions();
  options.databasePath = db.string();
  options.maxBodyBytes = 1u << 20;
  Start(options);
  // The size over the limit must come first: its checks want an empty folder and no uploads, and
  // the accepted file then has to be the only one there.
  for (const std::size_t size : {std::size_t{(1u << 20) + 1000}, std::size_t{700'000}}) {
    SCOPED_TRACE(size);
    std::string file(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size of 65,536, so lost
    // or swapped chunks would change the file. Neighbouring bytes always differ, so the "--" of a
    // boundary can't turn up inside it.
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>(i * 7 % 251);
    const RawChallenge c = Challenge();
    const auto part = [](const char* name, const std::string& value) {
      return std::string("--b\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" +
             value + "\r\n";
    };
    // The credentials stand before the file, so they have arrived by the time the file's bytes
    // begin.
    const std::string body =
        part("CorpID", kDemoCorp) + part("LoginName", kDemoLogin) +
        part("Password",
             UntTavrel::MakePasswordDigest(kDemoCorp, kDemoLogin, kDemoPassword, c.md5str)) +
        part("MD5Str", c.md5str) +
        "--b\r\nContent-Disposition: form-data; name=\"F\"; filename=\"f.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        file + "\r\n--b--\r\n";
    RawClient raw(port_);
    ASSERT_TRUE(
        raw.Send("POST /sms/FileUpLoad/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: multipart/form-data; boundary=b\r\nCookie: " +
                 c.cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    raw.Send(Chunked(body, 64u << 10));  // past the limit the rest is read and dropped
    const std::string reply = raw.ReadToEnd(2s);
    if (size > (1u << 20)) {
      EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large");
      EXPECT_TRUE(std::filesystem::is_empty(folder));
      EXPECT_TRUE(simulator_->store().Uploads().empty());
      continue;
    }
    const std::string answer = BodyOf(reply);
    ASSERT_EQ(answer.rfind("100 ", 0), 0u) << reply;
    auto client = Client();
    // The reply holds a full address; the client already knows the host and needs just the path
    // from "/files/" on.
    auto served = client.Get(answer.substr(answer.find("/files/")));
    ASSERT_TRUE(served);
    // Comparing a bool keeps a failure from printing two files of 700,000 bytes.
    EXPECT_EQ(served->body == file, true) << "served " << served->body.size() << " bytes";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
  }
  // The simulator has to be gone before its database and folder are deleted from under it.
  simulator_.reset();
  removeDatabase();
}

// Uses "100 Continue" as the sign that a body has been let in: the first client gets it at once,
// the second only when the first body has been dealt with.
TEST_F(FrontTest, LargeBodiesWaitTheirTurnForMemory) {
  simulator_.reset();
  gatewaysim::Options options = TestOptions();
  options.maxBodyBytes = 1u << 20;
  options.bodyMemoryBytes = 1u << 20;  // room for one such body at a time
  Start(options);
  // One body of 600,000 bytes fits the bound of 1,048,576; two would need 1,200,000.
  const std::size_t size = 600'000;
  auto body = [&](const RawChallenge& c) {
    std::string b = CredentialFields(c) + "&Mobs=13800138000&Msg=";
    return b + std::string(size - b.size(), 'm');
  };
  // Both challenges are fetched before either body claims memory, so the submits do not depend on
  // one being served in between.
  const RawChallenge first = Challenge(), second = Challenge();
  RawClient a(port_), b(port_);
  ASSERT_TRUE(a.Send(SubmitHead(first, size, false, true)));
  EXPECT_EQ(StatusLine(a.ReadUntil("\r\n\r\n", 2s)), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(b.Send(SubmitHead(second, size, false, true)));
  // Silence is the expected result here: the second client is neither told to continue nor refused
  // while the first holds its share.
  EXPECT_FALSE(b.Readable(300ms)) << "a second body was let in past the memory bound";
  // Small requests are not held up meanwhile.
  EXPECT_EQ(Challenge().md5str.size(), 32u);
  ASSERT_TRUE(a.Send(body(first)));
  EXPECT_EQ(BodyOf(a.ReadToEnd(5s)).rfind("100 ", 0), 0u);
  // Nothing more was sent on this connection, so it is the end of the first request that lets the
  // second go on.
  EXPECT_EQ(StatusLine(b.ReadUntil("\r\n\r\n", 2s)), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(b.Send(body(second)));
  EXPECT_EQ(BodyOf(b.ReadToEnd(5s)).rfind("100 ", 0), 0u);
  EXPECT_EQ(simulator_->store().Messages().size(), 2u);
}

TEST_F(FrontTest, AHeaderFloodIs431) {
  std::string request = "GET /sms/getMD5str/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The filler comes to nearly 199,000 bytes in 10,000 fields, each of them small and well formed,
  // so it is the block as a whole that is too large.
  for (int i = 0; i < 10'000; ++i) request += "X-Filler-" + std::to_string(i) + ": yes\r\n";
  request += "\r\n";
  RawClient raw(port_);
  raw.Send(request);
  EXPECT_EQ(StatusLine(raw.ReadUntil("\r\n\r\n", 2s)),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // Still serving.
  EXPECT_EQ(Challenge().md5str.size(), 32u);
}

TEST_F(FrontTest, TricklingClientsDelayNoOne) {
  // 300 connections hold a header block open; 40 of them add a byte every
  // 50 ms, the way a slow-header attack does.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    // The last header line has no line end, so the server can't take the request as complete, and
    // added bytes just lengthen its value.
    ASSERT_TRUE(slow.back()->Send("GET /sms/getMD5str/ HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int i = 0; i < 40; ++i) slow[i]->Send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  // Leaves time for a few rounds of added bytes, so the slow connections are in full swing before
  // the first measurement.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const RawChallenge challenge = Challenge();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The checks in this loop must not leave the test early: a std::thread destroyed before it is
    // joined ends the whole process.
    EXPECT_EQ(challenge.md5str.size(), 32u);
    EXPECT_LT(elapsed, 500ms);
  }
  // Must be set before the join, since the thread's loop ends on nothing else.
  done = true;
  trickle.join();
}

TEST_F(FrontTest, StalledRequestsEndAtTheirDeadlines) {
  simulator_.reset();
  gatewaysim::Options options = TestOptions();
  options.headerTimeout = 300ms;
  options.bodyIdleTimeout = 300ms;
  Start(options);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"header block never ends", "GET /sms/getMD5str/ HTTP/1.1\r\nHost: x\r\n"},
      {"nothing sent at all", ""},
      {"body stops half-way",
       "POST /sms/putMt/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nCorpID=1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port_);
    const auto start = std::chrono::steady_clock::now();
    raw.Send(c.bytes);
    raw.ReadToEnd(3s);
    // ReadToEnd also returns when its own 3 s run out, so closed() tells a server that hung up
    // from one that kept waiting. The 2 s bound leaves slack over the 300 ms deadlines.
    EXPECT_TRUE(raw.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(FrontTest, EveryReplyForbidsSniffing) {
  auto client = Client();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // The cases cover replies made in different ways: an endpoint, a sample file, an unknown path, a
  // wrong method, the admin pages and a malformed escape.
  const Case cases[] = {
      {"GET", "/sms/getMD5str/", 200},  {"GET", "/samples/ring.mid", 200},
      {"GET", "/no/such/address", 404}, {"POST", "/sms/getMo/", 405},
      {"GET", "/sim/messages", 200},    {"GET", "/sms/getReport/?CorpID=%zz", 400},
  };
  for (const Case& c : cases) {
    auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "", "");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
  RawClient raw(port_);
  // A header line of 70,000 bytes without a colon can't become a request, so this reply comes from
  // the parsing stage and has to carry the header too.
  raw.Send("GET / HTTP/1.1\r\n" + std::string(70'000, 'X') + "\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("\r\n\r\n", 2s).find("\r\nX-Content-Type-Options: nosniff\r\n"),
            std::string::npos);
}

TEST_F(FrontTest, StoredFilesAreServedOnlyWithTheClientsOwnTypes) {
  struct Case {
    const char* name;
    const char* uploadedType;
    const char* servedType;
    bool attachment;
  };
  // The name's ending decides the type and the uploaded type is ignored: "t.txt" sent as text/html
  // comes back as text/plain, and "p.PNG" shows that case does not matter. Endings such as .html
  // and .svg come back as a plain download.
  const Case cases[] = {
      {"page.html", "text/html", "application/octet-stream", true},
      {"x.svg", "image/svg+xml", "application/octet-stream", true},
      {"x.js", "application/javascript", "application/octet-stream", true},
      {"t.txt", "text/html", "text/plain", false},
      {"p.PNG", "text/html", "image/png", false},
      {"r.mid", "audio/midi", "audio/midi", false},
  };
  auto client = Client();
  for (const Case& c : cases) {
    const std::string reply = UploadAs(client, c.name, c.uploadedType, "<script>1</script>");
    ASSERT_EQ(reply.rfind("100 ", 0), 0u) << reply;
    // The reply is "100 " followed by the full address, so cutting four characters and the base
    // address leaves the path.
    const std::string path = reply.substr(4 + simulator_->BaseAddress().size());
    auto res = client.Get(path.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.servedType) << c.name;
    // A reply without the header gives an empty string here, which counts as not being an
    // attachment.
    EXPECT_EQ(res->get_header_value("Content-Disposition").rfind("attachment", 0) == 0,
              c.attachment)
        << c.name;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->body, "<script>1</script>");
  }
}

TEST_F(FrontTest, AdminRefusesWhatAWebPageCouldSend) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* method;
    std::string host, origin;
    int status;
  };
  // Host must be a loopback name or address as a whole, not merely start like one. A POST may
  // leave Origin out, but one that is given must be a loopback address with the simulator's own
  // port: port 1 and "null" are refused.
  const Case cases[] = {
      {"GET", own, "", 200},
      {"GET", "localhost:" + std::to_string(port_), "", 200},
      {"GET", "[::1]:" + std::to_string(port_), "", 200},
      {"GET", "rebound.example:" + std::to_string(port_), "", 403},
      {"GET", "127.0.0.1.rebound.example", "", 403},
      // Not addresses at all, though they look like loopback ones.
      {"GET", "[::ffff:::1]:" + std::to_string(port_), "", 403},
      {"GET", "127.999.0.1:" + std::to_string(port_), "", 403},
      {"GET", "[::ffff:127.0.0.1]:" + std::to_string(port_), "", 200},
      {"POST", own, "", 200},  // curl, as in the README
      {"POST", own, "http://" + own, 200},
      {"POST", own, "http://localhost:" + std::to_string(port_), 200},
      {"POST", own, "http://attacker.example", 403},
      {"POST", own, "http://127.0.0.1:1", 403},
      {"POST", own, "null", 403},
      {"POST", "rebound.example", "", 403},
  };
  auto client = Client();
  for (const Case& c : cases) {
    // Given explicitly, so that the case's Host is sent in place of the one the client would
    // derive from its address.
    httplib::Headers headers{{"Host", c.host}};
    // An empty origin in the table means no header at all, which is not the same as sending an
    // empty one.
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto res = std::string(c.method) == "GET"
                   ? client.Get("/sim/messages", headers)
                   : client.Post("/sim/mo", headers, "CorpID=1001&Mobile=13800138000&Text=hi",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " Host " << c.host << " Origin " << c.origin;
  }
}

TEST(SimulatorUploads, EveryAccountWhoseLoginFoldsAlikeIsTried) {
  // Both names are "???" in an upload's ASCII.
  const std::vector<gatewaysim::Account> accounts{{"2001", "测试员", "pwA"},
                                                  {"2001", "管理员", "pwB"}};
  auto simulator = StartSimulatorWith(TestOptions(), accounts);
  httplib::Client client(simulator->BaseAddress());
  // The login name alone can't pick the account here, so the password digest has to: the second
  // account is accepted only if the search goes on after the first one fails.
  for (const auto& account : accounts) {
    EXPECT_EQ(UploadAs(client, "a.txt", "text/plain", "x", account.corpId, account.loginName,
                       account.password)
                  .rfind("100 ", 0),
              0u)
        << account.loginName;
  }
  // The folded name matches two accounts but neither password does, so the digest is blamed. In
  // the next check "ab" matches no login, so the name is blamed although the password exists.
  EXPECT_EQ(UploadAs(client, "a.txt", "text/plain", "x", "2001", "管理员", "pwC"),
            "203 wrong password digest");
  EXPECT_EQ(UploadAs(client, "a.txt", "text/plain", "x", "2001", "ab", "pwA"),
            "202 unknown login name");
  const auto uploads = simulator->store().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].loginName, "测试员");
  EXPECT_EQ(uploads[1].loginName, "管理员");
}

TEST(SimulatorLog, OneLinePerRequestWithNoQueryDigestOrChallenge) {
  std::mutex mutex;
  std::vector<std::string> lines;
  gatewaysim::Options options = TestOptions();
  options.logRequests = true;
  // The callback uses mutex and lines by reference. Both are declared before the simulator and so
  // outlive it, which matters because lines can come after a reply has been read.
  options.requestLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  };
  auto simulator = StartSimulatorWith(options);
  const int port = PortOf(simulator->BaseAddress());
  httplib::Client client(simulator->BaseAddress());
  const RawChallenge c = FetchRawChallenge(client);
  const std::string fields = CredentialFields(c);
  const std::string digest =
      UntTavrel::MakePasswordDigest(kDemoCorp, kDemoLogin, kDemoPassword, c.md5str);
  ASSERT_EQ(client.Get(("/sms/getReport/?" + fields).c_str(), {{"Cookie", c.cookie}})->body,
            "101 no reports");
  // A path that tries to write a line of its own, and bytes outside ASCII.
  for (const char* path : {"/x%0d%0a2026-01-01%2000:00:00%20GET%20/sms/forged%20200",
                           "/%E4%BD%A0%7F%25", "/x%1B[31m", "/raw\x1b[31m"}) {
    // A raw socket sends the path exactly as written; a client library might encode or reject the
    // control byte.
    RawClient raw(port);
    raw.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    raw.ReadToEnd(2s);
  }
  // One line for the challenge, one for the report request and four for the raw paths.
  const std::size_t expected = 6;
  // Polls for up to about a second, as a line may come after its reply; the count is then checked
  // under the lock.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (lines.size() >= expected) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(lines.size(), expected);
  for (const std::string& line : lines) {
    for (char ch : line) {
      EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "byte " << int(static_cast<unsigned char>(ch));
    }
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
    EXPECT_EQ(line.find(c.md5str), std::string::npos) << line;
    EXPECT_EQ(line.find(digest), std::string::npos) << line;
    EXPECT_EQ(line.find("demo123"), std::string::npos) << line;
  }
  // A line is written once its reply has gone, so two requests close
  // together may log in either order: each line is looked for among all.
  const auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(count(" GET /sms/getReport/ 200 "), 1);
  // The escapes stay escaped, so the line breaks in the path can't start a line of their own. The
  // hex digits come out in upper case: "%0d" was sent and "%0D" is logged.
  EXPECT_EQ(count(" GET /x%0D%0A2026-01-01%2000:00:00%20GET%20/sms/forged%20200 404 "), 1);
  EXPECT_EQ(count(" GET /%E4%BD%A0%7F%25 404 "), 1);
  EXPECT_EQ(count(" GET /x%1B[31m 404 "), 1);
  // A raw control byte in the request line: refused before it is read.
  EXPECT_EQ(count(" - - 400 "), 1);
}

// The log's own thread: nothing added is lost or reordered, whether it is
// flushed while lines still arrive or destroyed with lines still queued.
TEST(SimulatorLog, LinesLeaveInTheOrderAddedAndAFlushOrAStopWritesThemAll) {
  constexpr int kEach = 3000;
  std::vector<std::string> lines;  // touched by the log's thread only, until it is done
  auto format = [](const gatewaysim::RequestLogEntry& e) {
    return e.method + " " + std::to_string(e.status);
  };
  {
    gatewaysim::RequestLog log(format, [&](const std::string& line) { lines.push_back(line); });
    std::vector<std::thread> adders;
    for (const char* name : {"A", "B"}) {
      adders.emplace_back([&log, name] {
        // The status field carries a running number, so the format turns the entries of "A" into
        // "A 0", "A 1" and so on, and a gap or a swap shows.
        for (int i = 0; i < kEach; ++i) log.Add({0, name, "/", i, 0, ""});
      });
    }
    for (auto& t : adders) t.join();
    // With the adders joined, nothing more can arrive. Flush must return only when the lines are
    // written, because lines is read next without a lock.
    log.Flush();
    ASSERT_EQ(lines.size(), 2u * kEach);
    for (const char* name : {"A ", "B "}) {
      // Order is promised within one adder only. The two threads may interleave freely, so each
      // name is followed with its own counter.
      int next = 0;
      for (const std::string& line : lines) {
        if (line.rfind(name, 0) == 0) {
          EXPECT_EQ(line, name + std::to_string(next++));
        }
      }
      EXPECT_EQ(next, kEach);
    }
    // No Flush follows: the closing brace destroys the log, and its destructor has to write what
    // is still queued before lines is read again.
    for (int i = 0; i < kEach; ++i) log.Add({0, "C", "/", i, 0, ""});
  }  // destroyed with lines still queued
  ASSERT_EQ(lines.size(), 3u * kEach);
  EXPECT_EQ(lines.back(), "C " + std::to_string(kEach - 1));
}

// Requests one after another, as a test script makes them, are no load: each
// line is written as it comes, not after the pause that gathers a burst
// (here an hour, so a line held for it never comes within the wait).
TEST(SimulatorLog, ALineAfterALoneOneIsNotHeldForTheGatheringPause) {
  std::mutex mutex;
  std::condition_variable wrote;
  std::vector<std::string> lines;
  auto format = [](const gatewaysim::RequestLogEntry& e) { return e.method; };
  gatewaysim::RequestLog log(
      format,
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        wrote.notify_all();
      },
      std::chrono::hours(1));
  for (const char* name : {"first", "second", "third"}) {
    log.Add({0, name, "/", 200, 0, ""});
    // If the line was written before this lock was taken, the condition is already true and the
    // wait returns at once, so an early notification is not missed.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(wrote.wait_for(lock, 10s, [&] { return !lines.empty() && lines.back() == name; }))
        << name << " not written";
  }
}

TEST(SimulatorCodePages, FormsAreReadInTheChosenCodePage) {
  struct Case {
    const char* codePage;
    std::string bytes;  // the Msg's bytes, from iconv -t CODEPAGE
    const char* text;
  };
  const Case cases[] = {
      {"CP936", "\xb2\xe2\xca\xd4", "测试"},
      {"CP936", "\x80", "€"},
      {"GB18030", "\xa2\xe3\x95\x32\x82\x36", "€𠀀"},
      {"UTF-8", "\xe2\x82\xac\xf0\xa0\x80\x80", "€𠀀"},
  };
  for (const Case& c : cases) {
    gatewaysim::Options options = TestOptions();
    options.codePage = c.codePage;
    auto simulator = StartSimulatorWith(options);
    httplib::Client client(simulator->BaseAddress());
    const RawChallenge challenge = FetchRawChallenge(client);
    // The bytes are percent-encoded as they stand, with no conversion on the client's side, so the
    // simulator's code page alone decides which text they become.
    auto res = client.Post("/sms/putMt/", {{"Cookie", challenge.cookie}},
                           CredentialFields(challenge) +
                               "&Mobs=13800138000&Msg=" + UntTavrel::EncodeFormValue(c.bytes),
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body.rfind("100 ", 0), 0u) << res->body;
    // Each case has a simulator of its own, so its message is the first in the store. The text is
    // compared as UTF-8: the GB18030 and UTF-8 cases send different bytes and must end up equal.
    EXPECT_EQ(simulator->store().Messages().at(0).msg, c.text) << c.codePage;
  }
  gatewaysim::Options unknown = TestOptions();
  unknown.codePage = "NO-SUCH-PAGE";
  // An unknown code page has to fail at construction, before a form could be read with it.
  EXPECT_THROW(gatewaysim::Simulator(unknown, {}), std::runtime_error);
}

}  // namespace
