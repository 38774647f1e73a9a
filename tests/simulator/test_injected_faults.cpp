// Faults injected into the simulator, seen from the client library: what the
// client gives for each, and that each ends within the client's time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "control/Faults.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using UntTavrel::Outcome;
namespace fs = std::filesystem;

const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

// How early libcurl may end a time-out of its own.
constexpr std::chrono::milliseconds kLibcurlTimerGrain{1};

// A client that gives up on a silent peer after 1 s.
UntTavrel::Gateway QuickGateway(const std::string& base) {
  UntTavrel::GatewaySettings settings;
  settings.stallTimeout = 1s;
  settings.connectTimeout = 1s;
  return MakeGateway(base, settings);
}

gatewaysim::Fault Parsed(const std::string& text) {
  std::string error;
  auto fault = gatewaysim::ParseFault(text, &error);
  if (!fault) throw std::runtime_error(error);
  return *fault;
}

// A simulator with these faults from the start and the request log kept.
struct FaultySimulator {
  explicit FaultySimulator(const std::vector<std::string>& faults, std::uint64_t seed = 1) {
    gatewaysim::Options options = TestOptions();
    options.logRequests = true;
    options.seed = seed;
    options.requestLog = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(line);
    };
    for (const std::string& f : faults) options.faults.push_back(Parsed(f));
    simulator = StartSimulatorWith(options);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  void QueueMo(const std::string& text) {
    httplib::Client client(simulator->BaseAddress());
    auto res = client.Post(
        "/sim/mo", "CorpID=1001&Mobile=13800138000&Text=" + UntTavrel::EncodeFormValue(text),
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body.substr(0, 3), "100");
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::unique_ptr<gatewaysim::Simulator> simulator;
};

enum class Call { Report, Mo, MoPlain, Submit, Upload };

UntTavrel::Reply Make(const UntTavrel::Gateway& gateway, Call call, const std::string& file) {
  UntTavrel::Submission message;
  message.Mobs = "13800138000";
  message.Msg = "hello";
  switch (call) {
    case Call::Report:
      return gateway.GetReport(kDemo);
    case Call::Mo:
      return gateway.GetMo(kDemo, "2");
    case Call::MoPlain:
      return gateway.GetMo(kDemo, "1");
    case Call::Submit:
      return gateway.PutMt(kDemo, message);
    case Call::Upload:
      return gateway.UploadFile(kDemo, file);
  }
  return {};
}

TEST(InjectedSimulatorFaults, EachFaultAsTheClientSeesIt) {
  struct Case {
    const char* fault;
    Call call;
    Outcome outcome;
    const char* text;  // the reply text starts with this
    const char* code;
    int curlCode;
    bool requestSent;
    std::size_t stored;  // messages stored afterwards (for submits)
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      // A status answers instead of the handler: nothing is stored.
      {"submit:status=500", Call::Submit, Outcome::HttpError, "HTTP/1.1 500 Internal Server Error",
       "", 0, true, 0, 0ms},
      {"report:status=503", Call::Report, Outcome::HttpError, "HTTP/1.1 503 Service Unavailable",
       "", 0, true, 0, 0ms},
      {"upload:status=429", Call::Upload, Outcome::HttpError, "HTTP/1.1 429 Too Many Requests", "",
       0, true, 0, 0ms},
      {"challenge:status=502", Call::Mo, Outcome::HttpError, "HTTP/1.1 502 Bad Gateway", "", 0,
       false, 0, 0ms},
      // The others act on the request and shape its reply.
      {"submit:delay=400", Call::Submit, Outcome::Replied, "100 ", "100", 0, true, 1, 400ms},
      {"all:delay=200", Call::Report, Outcome::Replied, "101 ", "101", 0, true, 0, 400ms},
      {"report:stall", Call::Report, Outcome::Transport, "Operation too slow", "", 28, true, 0,
       1000ms},
      {"challenge:stall", Call::Submit, Outcome::Transport, "Operation too slow", "", 28, false, 0,
       1000ms},
      {"submit:close", Call::Submit, Outcome::Transport, "Empty reply from server", "", 52, true, 1,
       0ms},
      {"submit:close=half", Call::Submit, Outcome::Transport, "transfer closed with", "", 18, true,
       1, 0ms},
      {"upload:close=before", Call::Upload, Outcome::Transport, "Empty reply from server", "", 52,
       true, 0, 0ms},
      // "100 1" cut to "10", and to "100": a success code without its id.
      {"submit:truncate", Call::Submit, Outcome::Replied, "10", "10", 0, true, 1, 0ms},
      {"submit:truncate=3", Call::Submit, Outcome::Replied, "100", "100", 0, true, 1, 0ms},
      {"challenge:truncate=16", Call::Report, Outcome::Replied, "212 challenge unknown", "212", 0,
       true, 0, 0ms},
      {"challenge:expired", Call::Report, Outcome::Replied, "213 challenge expired", "213", 0, true,
       0, 0ms},
      {"challenge:reused", Call::Submit, Outcome::Replied, "214 challenge already used", "214", 0,
       true, 0, 0ms},
      // CP936 bytes of 你好 (iconv: C4 E3 BA C3) read as ISO-8859-1.
      {"mo:charset=none", Call::MoPlain, Outcome::Replied, "100 1\n13800138000||", "100", 0, true,
       0, 0ms},
      {"mo:charset=GB18030", Call::MoPlain, Outcome::Replied, "100 1\n13800138000||", "100", 0,
       true, 0, 0ms},
  };
  const fs::path file =
      fs::temp_directory_path() / ("morvix-fault-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FaultySimulator sim({c.fault});
    sim.QueueMo("你好");
    const auto gateway = QuickGateway(sim.simulator->BaseAddress());
    const auto start = std::chrono::steady_clock::now();
    const UntTavrel::Reply reply = Make(gateway, c.call, file.string());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.outcome, c.outcome) << reply.text;
    EXPECT_EQ(reply.text.rfind(c.text, 0), 0u) << reply.text;
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.curlCode, c.curlCode);
    EXPECT_EQ(reply.requestSent, c.requestSent);
    if (c.call == Call::Submit) {
      EXPECT_EQ(sim.simulator->store().Messages().size(), c.stored);
    }
    // Within the client's time-outs: the 1 s stall time-out and a margin.
    // A delay is the simulator's own timer; a stall ends by libcurl's, which
    // counts in whole milliseconds and rounds a difference up when its
    // microseconds are negative (Curl_timediff in 7.88: 999.9 ms counts as
    // 1000), so it may end up to a millisecond early (999.93 ms seen here
    // under load).
    const bool endedByCurl = c.curlCode == 28;  // CURLE_OPERATION_TIMEDOUT
    EXPECT_GE(elapsed, endedByCurl ? c.atLeast - kLibcurlTimerGrain : c.atLeast);
    EXPECT_LT(elapsed, 3s);
    // The fault is named in the log line of the request it met (a stalled
    // one is logged when it ends: at the latest, when the simulator stops).
    sim.simulator->Stop();
    bool named = false;
    for (const std::string& line : sim.Log())
      named = named || line.find(" fault=" + Parsed(c.fault).Text()) != std::string::npos;
    EXPECT_TRUE(named);
  }
  fs::remove(file);

  // The charset cases' texts, whole.
  {
    FaultySimulator sim({"mo:charset=none"});
    sim.QueueMo("你好");
    const std::string text = QuickGateway(sim.simulator->BaseAddress()).GetMo(kDemo, "1").text;
    EXPECT_EQ(text.substr(text.rfind('|') + 1), "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83");
  }
  {
    FaultySimulator sim({"mo:charset=GB18030"});
    sim.QueueMo("你好");
    const std::string text = QuickGateway(sim.simulator->BaseAddress()).GetMo(kDemo, "1").text;
    EXPECT_EQ(text.substr(text.rfind('|') + 1), "你好");
  }
}

TEST(InjectedSimulatorFaults, NextCountsDownAndThenTheFaultIsGone) {
  FaultySimulator sim({"submit:status=500:next=2"});
  const auto gateway = QuickGateway(sim.simulator->BaseAddress());
  const auto first = Make(gateway, Call::Submit, "");
  ASSERT_EQ(sim.simulator->faults().List().size(), 1u);
  EXPECT_EQ(sim.simulator->faults().List()[0].remaining, 1u);
  const auto second = Make(gateway, Call::Submit, "");
  const auto third = Make(gateway, Call::Submit, "");
  EXPECT_EQ(first.httpStatus, 500);
  EXPECT_EQ(second.httpStatus, 500);
  EXPECT_EQ(third.code, "100") << third.text;
  EXPECT_TRUE(sim.simulator->faults().List().empty());
  EXPECT_EQ(sim.simulator->store().Messages().size(), 1u);
}

TEST(InjectedSimulatorFaults, AThrottleRefusesAnAccountsRequestsOverTheRate) {
  FaultySimulator sim({"submit:throttle=2"});
  const auto gateway = QuickGateway(sim.simulator->BaseAddress());
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(Make(gateway, Call::Submit, "").code);
  // Three exchanges on loopback take well under the second the rate counts.
  EXPECT_EQ(codes, (std::vector<std::string>{"100", "100", "310"}));
  // Another account has its own count.
  UntTavrel::Submission message;
  message.Mobs = "13800138000";
  message.Msg = "x";
  EXPECT_EQ(gateway.PutMt({"1002", "测试员", "mima8888"}, message).code, "100");
  EXPECT_EQ(sim.simulator->store().Messages().size(), 3u);
}

// With a seed, requests in a fixed order meet the same faults in every run;
// another seed gives another pattern.
TEST(InjectedSimulatorFaults, ProbabilitiesFollowTheSeed) {
  auto pattern = [](std::uint64_t seed) {
    FaultySimulator sim({"all:status=503:p=0.5"}, seed);
    const auto gateway = QuickGateway(sim.simulator->BaseAddress());
    std::string marks;
    for (int i = 0; i < 24; ++i) marks += gateway.GetReport(kDemo).httpStatus == 503 ? 'x' : '.';
    return marks;
  };
  const std::string first = pattern(7);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(pattern(8), first);
  EXPECT_NE(first.find('x'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
}

TEST(InjectedSimulatorFaults, FaultsOfDifferentKindsCombineAndTheFirstOfAKindWins) {
  FaultySimulator sim({"report:delay=300", "report:status=500", "report:status=502:next=1"});
  const auto gateway = QuickGateway(sim.simulator->BaseAddress());
  const auto start = std::chrono::steady_clock::now();
  const auto reply = gateway.GetReport(kDemo);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(reply.httpStatus, 500);
  // The later status was not met, so its count is untouched.
  const auto list = sim.simulator->faults().List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].fired, 1u);
  EXPECT_EQ(list[1].fired, 1u);
  EXPECT_EQ(list[2].fired, 0u);
  EXPECT_EQ(list[2].remaining, 1u);
  sim.simulator->Stop();  // every line written
  bool both = false;
  for (const std::string& line : sim.Log()) {
    const bool named =
        line.find("fault=report:delay=300 fault=report:status=500") != std::string::npos;
    both = both || (named && line.find(" 500 ") != std::string::npos);
  }
  EXPECT_TRUE(both) << ::testing::PrintToString(sim.Log());
}

TEST(InjectedSimulatorFaults, FaultsParseToTheirCanonicalFormOrSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* canonical;  // "" when refused
    const char* error;      // part of the refusal
  };
  const Case cases[] = {
      {"submit:status=500:next=1", "submit:status=500:next=1", ""},
      {"all:delay=2000:p=0.1", "all:delay=2000:p=0.1", ""},
      {"report:stall", "report:stall", ""},
      {"challenge:expired:next=3", "challenge:expired:next=3", ""},
      {"challenge:reused", "challenge:reused", ""},
      {"upload:close=before", "upload:close", ""},
      {"mo:close=half:p=1", "mo:close=half:p=1", ""},
      {"submit:truncate=0", "submit:truncate=0", ""},
      {"mo:charset=none", "mo:charset=none", ""},
      {"mo:charset=GBK", "mo:charset=GBK", ""},
      {"submit:throttle=5", "submit:throttle=5", ""},
      {"submit", "", "expected PATH:ACTION"},
      {"sms:status=500", "", "unknown path \"sms\""},
      {"submit:status=200", "", "from 400 to 599"},
      {"submit:status=5xx", "", "from 400 to 599"},
      {"submit:delay=-1", "", "milliseconds"},
      {"submit:stall=1", "", "stall takes no value"},
      {"submit:close=later", "", "close=half"},
      {"report:expired", "", "challenge path only"},
      {"challenge:throttle=3", "", "not for the challenge path"},
      {"submit:throttle=3:next=1", "", "holds until cleared"},
      {"mo:charset=NO-SUCH-CHARSET", "", "unknown charset"},
      {"mo:charset=a b", "", "charset name"},
      {"submit:explode", "", "unknown action \"explode\""},
      {"submit:status=500:p=0", "", "above 0 and at most 1"},
      {"submit:status=500:p=1.5", "", "above 0 and at most 1"},
      {"submit:status=500:next=0", "", "1 or more"},
      {"submit:status=500:next=1:p=0.5", "", "once"},
      {"submit:status=500:later=1", "", "unknown modifier"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto fault = gatewaysim::ParseFault(c.text, &error);
    if (*c.canonical != '\0') {
      ASSERT_TRUE(fault) << c.text << ": " << error;
      EXPECT_EQ(fault->Text(), c.canonical);
    } else {
      EXPECT_FALSE(fault) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}
// A fault's canonical text reads back as the same fault: probabilities are
// written with the fewest digits that read back exactly. The expected
// texts are Python's repr() of each value, which follows the same rule.
TEST(InjectedSimulatorFaults, TheCanonicalTextReadsBackAsTheSameFault) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"all:stall:p=0.00001", "all:stall:p=1e-05"},
      {"submit:status=500:p=0.1234567", "submit:status=500:p=0.1234567"},
      {"report:delay=5:p=0.3333333333333333", "report:delay=5:p=0.3333333333333333"},
      {"mo:close:p=2.5e-7", "mo:close:p=2.5e-07"},
      {"mo:close:p=5e-324", "mo:close:p=5e-324"},
      {"upload:truncate:p=.5", "upload:truncate:p=0.5"},
      {"all:stall:p=0.999999999", "all:stall:p=0.999999999"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto fault = gatewaysim::ParseFault(c.text, &error);
    ASSERT_TRUE(fault) << c.text << ": " << error;
    EXPECT_EQ(fault->Text(), c.canonical);
    const auto again = gatewaysim::ParseFault(fault->Text(), &error);
    ASSERT_TRUE(again) << fault->Text() << ": " << error;
    EXPECT_EQ(again->probability, fault->probability) << c.text;
    EXPECT_EQ(again->Text(), fault->Text());
  }
  // Still refused: what no probability above 0 and at most 1 is.
  for (const char* text :
       {"all:stall:p=1e-400", "all:stall:p=2e0", "all:stall:p=-0.5", "all:stall:p=inf",
        "all:stall:p=nan", "all:stall:p=0x1p-3", "all:stall:p=1e", "all:stall:p=0e5"}) {
    std::string error;
    EXPECT_FALSE(gatewaysim::ParseFault(text, &error)) << text;
    EXPECT_NE(error.find("above 0 and at most 1"), std::string::npos) << text << ": " << error;
  }
}

// A stop finishes the request in progress (a delayed reply), and does not
// wait its grace out for a stalled one: that one is closed.
TEST(InjectedSimulatorFaults, AStopFinishesRepliesInProgressAndClosesStalledOnes) {
  gatewaysim::Options options = TestOptions();
  options.faults = {Parsed("report:delay=1200:next=1"), Parsed("mo:stall")};
  auto simulator = StartSimulatorWith(options);
  UntTavrel::GatewaySettings patient;
  patient.stallTimeout = 20s;
  const auto gateway = MakeGateway(simulator->BaseAddress(), patient);
  UntTavrel::Reply delayed, stalled;
  std::thread a([&] { delayed = gateway.GetReport(kDemo); });
  std::thread b([&] { stalled = gateway.GetMo(kDemo, "2"); });
  // Both requests have met their faults once the delay's count is used and
  // the stall has fired.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto met = [&] {
    const auto list = simulator->faults().List();
    return list.size() == 1 && list[0].fired == 1;
  };
  while (!met() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(met());
  const auto start = std::chrono::steady_clock::now();
  simulator->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  a.join();
  b.join();
  EXPECT_EQ(delayed.code, "101") << delayed.text;
  EXPECT_EQ(stalled.outcome, Outcome::Transport) << stalled.text;
  EXPECT_LT(took, 3s);
}

}  // namespace
