// The library's share of the bulk run's rate: the exchanges of
// bench_bulk_baseline (one challenge and one submit per row, THREADS at
// once) made through Gateway::PutMt with a cancel token and a
// beforeRequest hook on every call, as `morvix bulk run` passes them, but
// with no journal, plan or pace around them. Beside the bare libcurl
// baseline it tells what the exchange itself costs; beside the bulk run,
// what the rest of the run does.
//
//   bench_bulk_library BASE COUNT THREADS FIRST-NUMBER
//
// Prints "exchanges=N seconds=S rate=R failures=F"; exits 1 when any failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Gateway.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_bulk_library BASE COUNT THREADS FIRST-NUMBER\n");
    return 2;
  }
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = argv[1];
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) {
    std::fprintf(stderr, "bench_bulk_library: %s\n", error.c_str());
    return 2;
  }
  const long count = std::atol(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  const long long first = std::atoll(argv[4]);
  // The simulator's demo account, as the baseline's.
  const UntTavrel::Credentials account{"1001", "demo", "demo123"};
  UntTavrel::PrepareExchanges();
  UntTavrel::CancelToken token;  // one for the whole run, never cancelled
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      UntTavrel::CallHooks hooks;
      hooks.cancel = &token;
      hooks.beforeRequest = [] { return std::string(); };
      for (long i = next++; i < count; i = next++) {
        const std::string n = std::to_string(i + 2);
        UntTavrel::Submission m;
        m.Mobs = std::to_string(first + i);
        m.Msg = "Dear n" + n + ", your order " + n + " ships today";
        const UntTavrel::Reply reply = gateway->PutMt(account, m, hooks);
        if (reply.code != "100") {
          std::fprintf(stderr, "submit of row %ld: %s\n", i + 2, reply.text.c_str());
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("exchanges=%ld seconds=%.4f rate=%.1f failures=%ld\n", count, seconds,
              static_cast<double>(count) / seconds, failures.load());
  return failures == 0 ? 0 : 1;
}
