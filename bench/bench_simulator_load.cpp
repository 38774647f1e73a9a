// Load on the gateway simulator: N parallel clients each doing full
// challenge-and-submit exchanges through the client library, against a
// simulator with a database file. Reports submits per second and checks that
// every accepted submit was stored.
//   bench_simulator_load [clients] [submits per client]   (defaults: 8, 250)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Gateway.h"
#include "Simulator.h"
#include "UntTavrel.h"

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perClient = argc > 2 ? std::atoi(argv[2]) : 250;
  namespace fs = std::filesystem;
  const fs::path db =
      fs::temp_directory_path() / ("morvix-bench-load-" + std::to_string(::getpid()) + ".db");

  gatewaysim::Options options;
  options.port = 0;
  options.databasePath = db.string();
  options.logRequests = false;
  gatewaysim::Simulator simulator(options, {{"1001", "demo", "demo123"}});
  simulator.Start();
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = simulator.BaseAddress();
  const UntTavrel::Gateway gateway = *UntTavrel::Gateway::Make(settings);

  std::atomic<int> accepted{0}, refused{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i) {
        UntTavrel::Submission m;
        m.Mobs = "13800138000,13900139000";
        m.Msg = "load " + std::to_string(c) + "/" + std::to_string(i);
        const std::string reply = gateway.PutMt({"1001", "demo", "demo123"}, m).text;
        (reply.rfind("100 ", 0) == 0 ? accepted : refused)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t stored = simulator.store().Messages().size();
  simulator.Stop();
  fs::remove(db);
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");

  std::printf("clients              %d x %d submits\n", clients, perClient);
  std::printf("elapsed              %.2f s\n", seconds);
  std::printf("submits per second   %.0f\n", accepted / seconds);
  std::printf("accepted / refused   %d / %d\n", accepted.load(), refused.load());
  std::printf("stored               %zu (%s)\n", stored,
              stored == static_cast<std::size_t>(accepted.load()) ? "equals accepted"
                                                                  : "DIFFERS FROM ACCEPTED");
  return stored == static_cast<std::size_t>(accepted.load()) && refused == 0 ? 0 : 1;
}
