// The dashboard's addresses without a browser: its state as JSON, its event
// stream, the fault admin addresses and the page's headers. The page itself
// is tried in a real browser by tests/browser/test_dashboard.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using json = nlohmann::json;

const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

// A raw loopback connection, for the event stream.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Reads until `what` has come (at or after `from`), the peer closes, or
  // the time is up; gives all read so far.
  std::string ReadUntil(const std::string& what, std::chrono::milliseconds limit,
                        std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(what, from) == std::string::npos && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return got_;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

std::string Post(const std::string& base, const std::string& path, const std::string& body) {
  httplib::Client client(base);
  auto res = client.Post(path, body, "application/x-www-form-urlencoded");
  return res ? res->body : "no reply";
}

json State(const std::string& base) {
  httplib::Client client(base);
  auto res = client.Get("/sim/state");
  if (!res) return json();
  return json::parse(res->body);
}

TEST(Dashboard, StateShowsMessagesNewestFirstWithOutcomesAndNoPasswords) {
  auto simulator = StartSimulator();
  const std::string base = simulator->BaseAddress();
  const auto gateway = MakeGateway(base);
  UntTavrel::Submission first;
  first.Mobs = "13800000001,13800000004";
  first.Msg = "你好";
  ASSERT_EQ(gateway.PutMt(kDemo, first).code, "100");
  UntTavrel::Submission second;
  second.Mobs = "13800000005";
  second.Msg = std::string(200, 'x');  // 200 GSM characters: 2 parts of at most 153
  second.LinkID = "2000";
  ASSERT_EQ(gateway.PutMt(kDemo, second).code, "100");

  const json state = State(base);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["base"], base);
  EXPECT_EQ(state["accounts"].dump(),
            R"([{"corpId":"1001","loginName":"demo"},{"corpId":"1002","loginName":"测试员"}])");
  EXPECT_EQ(state.dump().find("demo123"), std::string::npos);
  EXPECT_EQ(state.dump().find("mima8888"), std::string::npos);

  const json& messages = state["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["id"], 2);
  EXPECT_EQ(messages[0]["kind"], "long");
  EXPECT_EQ(messages[0]["check"]["parts"], 2);
  EXPECT_EQ(messages[0]["check"]["encoding"], "GSM-7");
  const json& parts = messages[0]["recipients"][0]["reports"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["status"], "DELIVRD");
  EXPECT_EQ(parts[1]["status"], "UNDELIV");
  EXPECT_EQ(parts[1]["part"], 2);

  EXPECT_EQ(messages[1]["text"], "你好");
  EXPECT_EQ(messages[1]["check"]["encoding"], "UCS-2");
  EXPECT_EQ(messages[1]["recipients"][0]["outcome"], "delivered");
  EXPECT_EQ(messages[1]["recipients"][1]["outcome"], "refused");
  EXPECT_EQ(messages[1]["recipients"][1]["code"], 303);

  // Fetched reports show as fetched.
  ASSERT_EQ(gateway.GetReport(kDemo).code, "100");
  EXPECT_EQ(State(base)["messages"][1]["recipients"][0]["reports"][0]["fetched"], true);
}

// A frame may name any address; the page puts only the simulator's own
// stored files (and its sample) in a src or an href. A browser reads a
// backslash as a slash, so "/\evil.example/x.png" would be another host.
TEST(Dashboard, OnlyItsOwnFilesAreOfferedAsPaths) {
  auto simulator = StartSimulator();
  const std::string base = simulator->BaseAddress();
  httplib::Client client(base);
  auto referenceOf = [](const std::string& reply) {
    EXPECT_EQ(reply.rfind("100 ", 0), 0u) << reply;
    return reply.substr(4);
  };
  const std::string text = referenceOf(UploadAs(client, "t.txt", "text/plain", "hello"));
  const std::string textPath = text.substr(base.size());
  ASSERT_EQ(textPath.rfind("/files/", 0), 0u) << text;
  struct Case {
    std::string sound, picture;
    const char* soundPath;
    const char* picturePath;
  };
  const Case cases[] = {
      {base + "/\\evil.example/x.mid", base + "/\\evil.example/x.png", "", ""},
      {base + "/samples/ring.mid", base + "//evil.example/y.png", "/samples/ring.mid", ""},
      {base + "/sim/state", base + "/\\/evil.example/z.png", "", ""},
      {"http://evil.example/a.mid", base + "/sim/app.js", "", ""},
  };
  const auto gateway = MakeGateway(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    const std::string description =
        referenceOf(UploadAs(client, "d.ini", "application/octet-stream",
                             UntTavrel::ToAnsiBytes("[播放时间]=5") + "\r\n" + c.sound + "\r\n" +
                                 c.picture + "\r\n" + text + "\r\n"));
    const auto reply = Submit(gateway, "13800138000", description, "3000");
    ASSERT_EQ(reply.code, "100") << reply.text;
    const json frame = State(base)["messages"][0]["frame"];
    EXPECT_EQ(frame["sound"]["reference"], c.sound);
    EXPECT_EQ(frame["sound"]["path"], c.soundPath);
    EXPECT_EQ(frame["picture"]["reference"], c.picture);
    EXPECT_EQ(frame["picture"]["path"], c.picturePath);
    EXPECT_EQ(frame["text"]["path"], textPath);
  }
}

TEST(Dashboard, FaultsAreAddedAndClearedThroughTheAdminAddresses) {
  auto simulator = StartSimulator();
  const std::string base = simulator->BaseAddress();
  UntTavrel::GatewaySettings quick;
  quick.stallTimeout = 1s;
  const auto gateway = MakeGateway(base, quick);

  EXPECT_EQ(Post(base, "/sim/faults", "fault=submit%3Astatus%3D500%3Anext%3D1"),
            "100 1 submit:status=500:next=1");
  EXPECT_EQ(Post(base, "/sim/faults", "fault=report:stall"), "100 2 report:stall");
  EXPECT_EQ(Post(base, "/sim/faults", "fault=report:explode").rfind("302 invalid field fault: ", 0),
            0u);
  EXPECT_EQ(Post(base, "/sim/faults", ""), "301 missing field fault");
  EXPECT_EQ(State(base)["faults"].size(), 2u);

  UntTavrel::Submission message;
  message.Mobs = "13800138000";
  message.Msg = "x";
  EXPECT_EQ(gateway.PutMt(kDemo, message).text, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(gateway.PutMt(kDemo, message).code, "100");
  EXPECT_EQ(gateway.GetReport(kDemo).outcome, UntTavrel::Outcome::Transport);

  EXPECT_EQ(Post(base, "/sim/faults/clear", "id=2"), "100 cleared 1");
  EXPECT_EQ(Post(base, "/sim/faults/clear", "id=2"), "100 cleared 0");
  // The stalled fetch was handled: its reports went with the reply that
  // never came.
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  Post(base, "/sim/faults", "fault=all:status=503");
  Post(base, "/sim/faults", "fault=mo:delay=10");
  EXPECT_EQ(Post(base, "/sim/faults/clear", ""), "100 cleared 2");
  EXPECT_TRUE(simulator->faults().List().empty());

  // A page of another origin cannot add one.
  httplib::Client client(base);
  auto res = client.Post("/sim/faults", {{"Origin", "http://evil.example"}}, "fault=all:stall",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_TRUE(simulator->faults().List().empty());
}

TEST(Dashboard, ThePageAndItsFilesCarryAStrictPolicy) {
  auto simulator = StartSimulator();
  httplib::Client client(simulator->BaseAddress());
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/sim/", "text/html; charset=utf-8"},
        Case{"/sim/app.js", "text/javascript; charset=utf-8"},
        Case{"/sim/style.css", "text/css; charset=utf-8"},
        Case{"/sim/morvix-console.svg", "image/svg+xml"}, Case{"/favicon.ico", "image/svg+xml"},
        Case{"/sim/state", "application/json; charset=utf-8"}}) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.path;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.path;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  auto page = client.Get("/sim/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script src=\"/sim/app.js\" defer></script>"), std::string::npos);
  for (const char* id : {"id=\"mo-corp\"", "id=\"mo-mobile\"", "id=\"mo-text\"", "id=\"mo-send\"",
                         "id=\"fault-spec\"", "id=\"fault-add\""}) {
    EXPECT_NE(page->body.find(id), std::string::npos) << id;
  }
  auto missing = client.Get("/sim/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The stream says "change" at once and after each change; a stop closes it
// rather than waiting for it.
TEST(Dashboard, EventsComeForEachChangeAndAStopClosesTheStream) {
  auto simulator = StartSimulator();
  const std::string base = simulator->BaseAddress();
  Raw stream(PortOf(base));
  ASSERT_TRUE(stream.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = stream.ReadUntil("data: ", 2s);
  std::string got = stream.ReadUntil("\n\n", 2s, head.find("data: "));
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nretry: 2000\n\nevent: change\ndata: "), std::string::npos) << got;

  const std::size_t first = got.size();
  Post(base, "/sim/mo", "CorpID=1001&Mobile=13800138000&Text=hi");
  got = stream.ReadUntil("event: change", 2s, first);
  EXPECT_NE(got.find("event: change", first), std::string::npos) << got;
  EXPECT_FALSE(stream.Closed());

  const auto start = std::chrono::steady_clock::now();
  simulator->Stop();
  const auto stopped = std::chrono::steady_clock::now() - start;
  stream.ReadUntil("never", 2s);
  EXPECT_TRUE(stream.Closed());
  EXPECT_LT(stopped, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count();
}

// A request that meets a fault changes what the page shows (how often the
// fault was met) at once, even one that stalls and is never logged.
TEST(Dashboard, ARequestThatMeetsAStallIsAnEventAtOnce) {
  auto simulator = StartSimulator();
  const std::string base = simulator->BaseAddress();
  ASSERT_EQ(Post(base, "/sim/faults", "fault=report:stall").substr(0, 3), "100");
  Raw stream(PortOf(base));
  ASSERT_TRUE(stream.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = stream.ReadUntil("data: ", 2s);
  const std::size_t first = stream.ReadUntil("\n\n", 2s, head.find("data: ")).size();

  Raw stalled(PortOf(base));
  ASSERT_TRUE(stalled.Send("GET /sms/getReport/?CorpID=1001 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string got = stream.ReadUntil("event: change", 2s, first);
  EXPECT_NE(got.find("event: change", first), std::string::npos) << got;
  EXPECT_EQ(stalled.ReadUntil("HTTP/1.1", 200ms), "");
  simulator->Stop();
}

// The write deadline is for each event's write, not for the stream: a
// stream left idle for longer than it stays open and carries the next
// change.
TEST(Dashboard, AStreamOutlivesItsWriteDeadlineWhileIdle) {
  gatewaysim::Options options = TestOptions();
  options.writeTimeout = 200ms;
  auto simulator = StartSimulatorWith(options);
  const std::string base = simulator->BaseAddress();
  Raw stream(PortOf(base));
  ASSERT_TRUE(stream.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = stream.ReadUntil("data: ", 2s);
  const std::size_t first = stream.ReadUntil("\n\n", 2s, head.find("data: ")).size();
  // Five deadlines pass with nothing to send.
  EXPECT_EQ(stream.ReadUntil("event:", 1s, first).size(), first);
  EXPECT_FALSE(stream.Closed());
  Post(base, "/sim/mo", "CorpID=1001&Mobile=13800138000&Text=hi");
  const std::string got = stream.ReadUntil("event: change", 2s, first);
  EXPECT_NE(got.find("event: change", first), std::string::npos) << got;
}

}  // namespace

namespace {

// The gateway's request lines as the simulator logs them, to wait for a
// line to be recorded: a line is recorded once its reply has gone, which
// may be after the client has read it.
struct GatewayLines {
  void Add(const std::string& line) {
    if (line.find(" /sms/") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    arrived.notify_all();
  }
  // Whether `n` have come (10 s is a safety deadline, not a measure).
  bool Reach(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
};

json StateSince(const std::string& base, const json& version) {
  httplib::Client client(base);
  auto res = client.Get("/sim/state?since=" + std::to_string(version.get<std::uint64_t>()));
  if (!res) return json();
  return json::parse(res->body);
}

// After a first reading a page asks, at each change it is told of, for what
// changed since: new messages and request lines only, a section whole once
// something in it changed (reports fetched, an incoming message queued),
// and everything for a version it never gave. Both in memory and with a
// database file, whose readings go through a connection of their own.
TEST(Dashboard, AReadingSinceAVersionHoldsWhatChangedAfterIt) {
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "database file" : "in memory");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("morvix-dashboard-since-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    GatewayLines lines;
    gatewaysim::Options options = TestOptions();
    options.databasePath = inFile ? (dir / "sim.db").string() : "";
    options.logRequests = true;
    options.requestLog = [&lines](const std::string& line) { lines.Add(line); };
    auto simulator = StartSimulatorWith(options);
    const std::string base = simulator->BaseAddress();
    const auto gateway = MakeGateway(base);
    Raw stream(PortOf(base));
    ASSERT_TRUE(stream.Send("GET /sim/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::size_t seen =
        stream.ReadUntil("\n\n", 10s, stream.ReadUntil("data: ", 10s).find("data: ")).size();
    // As the page does: wait to be told, then read (10 s is a safety deadline
    // for a loaded machine, not a measure: events come within a second).
    const auto told = [&] {
      const std::string got = stream.ReadUntil("event: change", 10s, seen);
      const std::size_t at = got.find("event: change", seen);
      seen = at == std::string::npos ? got.size() : at + 1;
      return at != std::string::npos;
    };
    UntTavrel::Submission first;
    first.Mobs = "13800000001";
    first.Msg = "first";
    ASSERT_EQ(gateway.PutMt(kDemo, first).code, "100");
    ASSERT_TRUE(told());
    ASSERT_TRUE(lines.Reach(2));  // its challenge and submit
    const json all = State(base);
    ASSERT_EQ(all["full"], true);
    ASSERT_EQ(all["messages"].size(), 1u);

    UntTavrel::Submission second = first;
    second.Msg = "second";
    ASSERT_EQ(gateway.PutMt(kDemo, second).code, "100");
    ASSERT_TRUE(told());
    ASSERT_TRUE(lines.Reach(4));
    const json delta = StateSince(base, all["version"]);
    EXPECT_EQ(delta["full"], false);
    EXPECT_FALSE(delta.contains("messages"));
    EXPECT_FALSE(delta.contains("incoming"));
    ASSERT_EQ(delta["newMessages"].size(), 1u);
    EXPECT_EQ(delta["newMessages"][0]["text"], "second");
    // The second send's challenge and submit, and nothing older. A submit's
    // challenge closes its connection, so the two are answered on two
    // connections and their lines may be recorded in either order: newest
    // first is the order of the full listing, where they stand above the
    // lines the first reading held.
    ASSERT_EQ(delta["newRequests"].size(), 2u);
    const std::set<std::string> paths{delta["newRequests"][0]["path"],
                                      delta["newRequests"][1]["path"]};
    EXPECT_EQ(paths, (std::set<std::string>{"/sms/getMD5str/", "/sms/putMt/"}));
    json listed = delta["newRequests"];
    for (const json& line : all["requests"]) listed.push_back(line);
    EXPECT_EQ(State(base)["requests"], listed);

    // Reports fetched change messages already shown: the section comes whole.
    ASSERT_EQ(gateway.GetReport(kDemo).text.substr(0, 3), "100");
    ASSERT_TRUE(told());
    const json fetched = StateSince(base, delta["version"]);
    ASSERT_EQ(fetched["messages"].size(), 2u);
    EXPECT_EQ(fetched["messages"][1]["recipients"][0]["reports"][0]["fetched"], true);
    EXPECT_FALSE(fetched.contains("newMessages"));

    ASSERT_EQ(Post(base, "/sim/mo", "CorpID=1001&Mobile=13800138000&Text=hi").substr(0, 3), "100");
    ASSERT_TRUE(told());
    const json queued = StateSince(base, fetched["version"]);
    ASSERT_EQ(queued["incoming"].size(), 1u);
    EXPECT_EQ(queued["newMessages"].size(), 0u);

    const json unknown = StateSince(base, json(987654321));
    EXPECT_EQ(unknown["full"], true);
    EXPECT_EQ(unknown["messages"].size(), 2u);
    simulator->Stop();
    simulator.reset();
    std::filesystem::remove_all(dir);
  }
}

// Pages that open together share readings, but each first reading still
// holds every change made before it was asked for: clients each send a
// message and then ask for the whole state at once, round after round,
// and each finds its own message there. Both in memory and with a
// database file, whose readings go through a connection of their own.
TEST(Dashboard, FirstReadingsAskedTogetherEachHoldWhatWasSentBeforeThem) {
  constexpr int kClients = 8;
  constexpr int kRounds = 5;
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "database file" : "in memory");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("morvix-dashboard-together-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    gatewaysim::Options options = TestOptions();
    options.databasePath = inFile ? (dir / "sim.db").string() : "";
    auto simulator = StartSimulatorWith(options);
    const std::string base = simulator->BaseAddress();
    // Per client and round: the texts of the messages its reading held.
    std::vector<std::vector<std::set<std::string>>> held(
        kClients, std::vector<std::set<std::string>>(kRounds));
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const auto gateway = MakeGateway(base);
        for (int r = 0; r < kRounds; ++r) {
          UntTavrel::Submission submission;
          submission.Mobs = "13800000001";
          submission.Msg = "client " + std::to_string(c) + " round " + std::to_string(r);
          if (gateway.PutMt(kDemo, submission).code != "100") continue;
          const json state = State(base);
          if (!state.is_object() || !state["messages"].is_array()) continue;
          for (const json& m : state["messages"]) held[c][r].insert(m.value("text", ""));
        }
      });
    }
    for (auto& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) {
      for (int r = 0; r < kRounds; ++r) {
        const std::string own = "client " + std::to_string(c) + " round " + std::to_string(r);
        EXPECT_EQ(held[c][r].count(own), 1u) << own;
      }
    }
    simulator->Stop();
    simulator.reset();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
