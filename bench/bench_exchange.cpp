// One GetReport exchange through the library against a bare libcurl
// baseline that makes the same two requests on one fresh handle, against
// one loopback peer.
//   1. In one process, round by round interleaved: a block of library
//      exchanges, then a block of baseline exchanges; the median of the
//      per-round ratios.
//   2. As whole processes: a child doing only library exchanges and a child
//      doing only baseline ones, alternately; wall and each child's CPU.
// The traced variant (a recorder on the hooks) is shown beside them.
//   3. A cancel: a GetReport waiting on a peer that never answers (its
//      reply), or on one that never accepts (its connect), cancelled through
//      its CancelToken from another thread; the time from Cancel() to the
//      call's return (the window's Esc waits on this).
//
//   bench_exchange [ROUNDS] [PER-ROUND]           (defaults: 15 rounds of 300)
//   bench_exchange child library|baseline BASE N  (what part 2 runs)
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Trace.h"
#include "UntTavrel.h"
#include "support/Loopback.h"
#include "support/LoopbackServer.h"
#include "support/SlowGateway.h"
#include "support/TestClient.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const UntTavrel::Credentials kAccount{"1001", "admin", "secret"};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool Library(const UntTavrel::Gateway& gateway) {
  return gateway.GetReport(kAccount).text == "101 no reports";
}

bool Traced(const UntTavrel::Gateway& gateway) {
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  return gateway.GetReport(kAccount, hooks).text == "101 no reports";
}

// The same two requests on one fresh handle, the digest from the library.
bool Baseline(const std::string& base) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_URL, (base + "/sms/getMD5str/").c_str());
  if (curl_easy_perform(h.get()) != CURLE_OK) return false;
  const std::string query = base + "/sms/getReport/?CorpID=1001&LoginName=admin&Password=" +
                            UntTavrel::MakePasswordDigest("1001", "admin", "secret", body) +
                            "&MD5str=" + body;
  body.clear();
  curl_easy_setopt(h.get(), CURLOPT_URL, query.c_str());
  return curl_easy_perform(h.get()) == CURLE_OK && body == "101 no reports";
}

template <typename F>
double Block(int count, F&& exchange) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!exchange()) {
      std::fprintf(stderr, "bench_exchange: an exchange failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

struct Spread {
  double median, low, high;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct ChildRun {
  double wall = -1, cpu = 0;  // ms
};
ChildRun RunChild(const char* mode, const std::string& base, int count) {
  const std::string n = std::to_string(count);
  const char* argv[] = {"/proc/self/exe", "child", mode, base.c_str(), n.c_str(), nullptr};
  ChildRun run;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return run;
}

// Milliseconds from Cancel() to the return of a call stalled on the peer at
// `base`; -1 when the call ended otherwise.
double CancelLatency(const std::string& base) {
  const UntTavrel::Gateway gateway = testsupport::MakeGateway(base);
  UntTavrel::CancelToken token;
  UntTavrel::CallHooks hooks;
  hooks.cancel = &token;
  Clock::time_point cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = Clock::now();
    token.Cancel();
  });
  const UntTavrel::Reply reply = gateway.GetReport(kAccount, hooks);
  const Clock::time_point returned = Clock::now();
  canceller.join();
  if (reply.outcome != UntTavrel::Outcome::Cancelled) return -1;
  return std::chrono::duration<double, std::milli>(returned - cancelled).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "child") == 0) {
    const std::string base = argv[3];
    const int count = std::atoi(argv[4]);
    if (std::strcmp(argv[2], "library") == 0) {
      const UntTavrel::Gateway gateway = testsupport::MakeGateway(base);
      Block(count, [&] { return Library(gateway); });
    } else {
      Block(count, [&] { return Baseline(base); });
    }
    return 0;
  }
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  const int perRound = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;

  testsupport::LoopbackServer peer;
  peer.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "SID=b1; Path=/");
    res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
  });
  peer.server().Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("101 no reports", "text/plain; charset=utf-8");
  });
  peer.Start();
  const std::string base = peer.BaseAddress();
  const UntTavrel::Gateway gateway = testsupport::MakeGateway(base);

  Block(perRound, [&] { return Library(gateway); });  // warm-up
  Block(perRound, [&] { return Baseline(base); });
  std::vector<double> library, baseline, traced, ratio, tracedRatio;
  for (int r = 0; r < rounds; ++r) {
    const double a = Block(perRound, [&] { return Library(gateway); });
    const double b = Block(perRound, [&] { return Baseline(base); });
    const double t = Block(perRound, [&] { return Traced(gateway); });
    library.push_back(a);
    baseline.push_back(b);
    traced.push_back(t);
    ratio.push_back(a / b);
    tracedRatio.push_back(t / b);
  }
  std::vector<double> childWall, childCpu;
  for (int r = 0; r < rounds; ++r) {
    const ChildRun a = RunChild("library", base, perRound);
    const ChildRun b = RunChild("baseline", base, perRound);
    if (a.wall < 0 || b.wall < 0) return 1;
    childWall.push_back(a.wall / b.wall);
    childCpu.push_back(a.cpu / b.cpu);
  }
  std::vector<double> cancelMs, cancelConnectMs;
  for (int r = 0; r < rounds; ++r) {
    const testsupport::SilentPeer silent;
    const testsupport::FullBacklogListener full;
    const double ms = CancelLatency(silent.BaseAddress());
    const double connectMs = CancelLatency(full.BaseAddress());
    if (ms < 0 || connectMs < 0) {
      std::fprintf(stderr, "bench_exchange: a stalled call was not ended by its cancel\n");
      return 1;
    }
    cancelMs.push_back(ms);
    cancelConnectMs.push_back(connectMs);
  }
  const auto line = [](const char* what, const Spread& s, const char* unit) {
    std::printf("  %-44s %8.3f %s (%.3f-%.3f)\n", what, s.median, unit, s.low, s.high);
  };
  std::printf("one GetReport exchange, %d rounds of %d, interleaved, medians (lowest-highest)\n",
              rounds, perRound);
  line("library", Of(library), "us");
  line("bare libcurl, a new handle per exchange", Of(baseline), "us");
  line("library with the trace recorder", Of(traced), "us");
  line("library / libcurl, same round", Of(ratio), "x (target <= 1.05)");
  line("traced / libcurl, same round", Of(tracedRatio), "x");
  line("whole processes: library / libcurl, wall", Of(childWall), "x");
  line("whole processes: library / libcurl, CPU", Of(childCpu), "x");
  line("a stalled reply, Cancel() to its return", Of(cancelMs), "ms (target <= 200)");
  line("a stalled connect, Cancel() to its return", Of(cancelConnectMs), "ms (target <= 200)");
  return 0;
}
