// Load on the gateway simulator with a database file: parallel clients each
// doing whole challenge-and-submit exchanges through the client library (a
// new connection per exchange, as the library makes them).
//   1. exchanges per second and latency (median, p99, max) with 8 and with
//      32 clients;
//   2. the rate after 50,000 more challenges have been issued, against the
//      rate before them (it must not decay: target within 10%);
//   3. one submit with 10,000 recipients;
//   4. stored = accepted over the whole run.
// Targets: at least 2,000 exchanges per second with 8 and with 32 clients,
// p99 under 50 ms.
//   bench_simulator_load [exchanges per phase]   (default 4000)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Gateway.h"
#include "Simulator.h"
#include "UntTavrel.h"

namespace {

using Clock = std::chrono::steady_clock;
const UntTavrel::Credentials kAccount{"1001", "demo", "demo123"};
std::atomic<int> keptAliveAccepted{0};

struct Phase {
  int clients = 0;
  int accepted = 0, refused = 0;
  double seconds = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  double rate() const { return accepted / seconds; }
};

Phase RunExchanges(const UntTavrel::Gateway& gateway, int clients, int total, const char* tag) {
  Phase phase;
  phase.clients = clients;
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> accepted{0}, refused{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      for (int i = c; i < total; i += clients) {
        UntTavrel::Submission m;
        m.Mobs = "13800138000,13900139000";
        m.Msg = std::string(tag) + " " + std::to_string(c) + "/" + std::to_string(i);
        const auto begin = Clock::now();
        const UntTavrel::Reply reply = gateway.PutMt(kAccount, m);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        (reply.code == "100" ? accepted : refused)++;
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.accepted = accepted;
  phase.refused = refused;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0
                             : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  phase.p50 = at(0.5);
  phase.p99 = at(0.99);
  phase.max = latencies.empty() ? 0 : latencies.back();
  return phase;
}

void Print(const char* what, const Phase& p) {
  std::printf(
      "%-34s %2d clients  %6.0f exchanges/s  p50 %5.2f ms  p99 %6.2f ms  max %6.1f ms"
      "  (%d accepted, %d refused)\n",
      what, p.clients, p.rate(), p.p50, p.p99, p.max, p.accepted, p.refused);
}

// Exchanges per second of clients that keep one connection each for the
// challenge and the submit of every exchange.
double KeptAliveRate(const std::string& base, int clients, int total) {
  std::atomic<int> accepted{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client(base);
      client.set_tcp_nodelay(true);
      client.set_keep_alive(true);
      for (int i = c; i < total; i += clients) {
        auto challenge = client.Get("/sms/getMD5str/");
        if (!challenge) continue;
        const std::string setCookie = challenge->get_header_value("Set-Cookie");
        const std::string md5str = challenge->body;
        const std::string body = "CorpID=1001&LoginName=demo&Password=" +
                                 UntTavrel::MakePasswordDigest("1001", "demo", "demo123", md5str) +
                                 "&MD5str=" + md5str + "&Mobs=13800138000&Msg=kept%20" +
                                 std::to_string(i);
        auto reply =
            client.Post("/sms/putMt/", {{"Cookie", setCookie.substr(0, setCookie.find(';'))}}, body,
                        "application/x-www-form-urlencoded");
        if (reply && reply->body.rfind("100 ", 0) == 0) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  keptAliveAccepted += accepted;
  return accepted / std::chrono::duration<double>(Clock::now() - start).count();
}

// Challenges issued and never used, on keep-alive connections.
void IssueChallenges(const std::string& base, int count) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client(base);
      client.set_tcp_nodelay(true);
      client.set_keep_alive(true);
      for (int i = t; i < count; i += 4) client.Get("/sms/getMD5str/");
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int perPhase = argc > 1 ? std::atoi(argv[1]) : 4000;
  namespace fs = std::filesystem;
  const fs::path db =
      fs::temp_directory_path() / ("morvix-bench-load-" + std::to_string(::getpid()) + ".db");

  gatewaysim::Options options;
  options.port = 0;
  options.databasePath = db.string();
  options.logRequests = false;
  int accepted = 0;
  std::size_t stored = 0;
  bool ok = true;
  {
    gatewaysim::Simulator simulator(options, {{"1001", "demo", "demo123"}});
    simulator.Start();
    UntTavrel::GatewaySettings settings;
    settings.baseAddress = simulator.BaseAddress();
    const UntTavrel::Gateway gateway = *UntTavrel::Gateway::Make(settings);

    RunExchanges(gateway, 8, 400, "warm-up");  // not counted in the rates
    const Phase eight = RunExchanges(gateway, 8, perPhase, "eight");
    Print("file database", eight);
    const Phase thirtyTwo = RunExchanges(gateway, 32, perPhase, "thirty-two");
    Print("file database", thirtyTwo);

    const auto issueStart = Clock::now();
    IssueChallenges(simulator.BaseAddress(), 50'000);
    const double issueSeconds = std::chrono::duration<double>(Clock::now() - issueStart).count();
    std::printf("50,000 more challenges issued in %.2f s (%.0f per second)\n", issueSeconds,
                50'000 / issueSeconds);
    const Phase after = RunExchanges(gateway, 8, perPhase, "after");
    Print("after 50,000 challenges", after);
    // The decay check itself, apart from the connections: a new one per
    // exchange leaves tens of thousands in TIME_WAIT by now, and their cost
    // is the kernel's, not the simulator's. So 8 clients on kept-alive
    // connections, the median of three runs on each side, the second side
    // after 50,000 more challenges again.
    std::vector<double> before, later;
    for (int i = 0; i < 3; ++i)
      before.push_back(KeptAliveRate(simulator.BaseAddress(), 8, perPhase));
    IssueChallenges(simulator.BaseAddress(), 50'000);
    for (int i = 0; i < 3; ++i)
      later.push_back(KeptAliveRate(simulator.BaseAddress(), 8, perPhase));
    std::sort(before.begin(), before.end());
    std::sort(later.begin(), later.end());
    const double change = (later[1] - before[1]) / before[1] * 100;
    std::printf(
        "kept-alive, 8 clients, median of 3: %.0f exchanges/s before, %.0f after 50,000 more "
        "challenges: %+.1f%% (target within 10%%; %zu challenges held)\n",
        before[1], later[1], change, simulator.PendingChallenges());
    UntTavrel::Submission big;
    std::string mobs;
    // Numbers clear of the simulator's built-in rule numbers (138000000NN).
    for (int i = 0; i < 10'000; ++i) mobs += (i ? "," : "") + std::to_string(13912340000LL + i);
    big.Mobs = mobs;
    big.Msg = "ten thousand recipients";
    const auto bigStart = Clock::now();
    const UntTavrel::Reply bigReply = gateway.PutMt(kAccount, big);
    const double bigMs = std::chrono::duration<double, std::milli>(Clock::now() - bigStart).count();
    const auto messages = simulator.store().Messages();
    const bool bigStored =
        bigReply.code == "100" && !messages.empty() && messages.back().recipients.size() == 10'000;
    std::printf("submit with 10,000 recipients: \"%s\" in %.0f ms, %s\n",
                bigReply.text.substr(0, 40).c_str(), bigMs,
                bigStored ? "all 10,000 stored" : "NOT STORED WHOLE");

    accepted = 400 + eight.accepted + thirtyTwo.accepted + after.accepted + keptAliveAccepted +
               (bigStored ? 1 : 0);
    stored = messages.size();
    ok = bigStored && eight.refused == 0 && thirtyTwo.refused == 0 && after.refused == 0;
    simulator.Stop();
  }
  for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) fs::remove_all(db.string() + suffix);
  std::printf("accepted %d, stored %zu (%s)\n", accepted, stored,
              stored == static_cast<std::size_t>(accepted) ? "equal" : "DIFFERENT");
  return ok && stored == static_cast<std::size_t>(accepted) ? 0 : 1;
}
