// Crowds of hostile clients against gateway-sim at full size (the tests run
// the same with a cap of 128): each crowd, then whether a plain challenge
// is answered and how soon, and what the server holds.
//
//   bodies: seven requests declare 10 MB bodies (six of them send a byte
//   every 4 s, the seventh nothing), then CLIENTS more declare 100,000
//   bytes and wait; a challenge is asked for while they wait, and again
//   once they have hung up, with the server's descriptors a second after,
//   and a request with a 200 KB body.
//   files: a stored 10 MB file asked for by FILE-CLIENTS clients that never
//   read; a challenge, and the server's peak resident size above idle.
//
//   bench_simulator_crowds [CLIENTS] [FILE-CLIENTS] [GATEWAY-SIM]
//                           (defaults: 4100, 4100, the one built here)
//   BENCH_SERVER_CPUS=1,2   the simulator's cores (taskset), apart from the clients
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CurlUpload.h"
#include "SimulatorProcess.h"
#include "support/Crowds.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChallengeWithin;
using testsupport::CountOf;
using testsupport::Crowd;
using testsupport::RawClient;
using testsupport::StatusKiB;
using testsupport::StatusLine;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;          // the longest any answer is waited for
constexpr auto kConnectWithin = 1s;  // a client the backlog has no room for gives up

struct Simulator {
  pid_t pid = 0;
  int port = 0;
};

Simulator Start(const std::string& binary, const fs::path& dir) {
  fs::remove_all(dir / "db");
  fs::create_directories(dir / "db");
  const benchsim::Simulator started = benchsim::StartSimulator(
      binary,
      {"--db", (dir / "db" / "sim.db").string(), "--accounts", (dir / "accounts.csv").string()},
      dir / "sim.log");
  Simulator sim{started.pid, 0};
  const std::string prefix = "http://127.0.0.1:";
  if (started.base.rfind(prefix, 0) == 0)
    sim.port = std::atoi(started.base.c_str() + prefix.size());
  return sim;
}

void Stop(const Simulator& sim) {
  if (sim.pid <= 0) return;
  kill(sim.pid, SIGKILL);  // a clean stop would wait for the crowd's replies
  waitpid(sim.pid, nullptr, 0);
}

std::size_t Descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// "answered in 0.003 s" or "none in 30 s".
std::string TimedChallenge(int port) {
  const auto start = Clock::now();
  const bool answered = ChallengeWithin(port, kWait).size() == 32;
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  char text[64];
  if (answered) {
    std::snprintf(text, sizeof text, "answered in %.3f s", s);
  } else {
    std::snprintf(text, sizeof text, "none in %.0f s", s);
  }
  return text;
}

std::string BodyHead(std::size_t length) {
  return "POST /sms/putMt/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

void Bodies(const std::string& binary, const fs::path& dir, int clients) {
  const Simulator sim = Start(binary, dir);
  if (sim.port == 0) {
    std::fprintf(stderr, "gateway-sim did not start\n");
    std::exit(1);
  }
  Crowd slow(sim.port, 6, BodyHead(10'000'000));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      slow.SendEach("a");
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  RawClient seventh("127.0.0.1", sim.port, 0, kConnectWithin);
  seventh.Send(BodyHead(10'000'000));
  std::this_thread::sleep_for(300ms);
  {
    Crowd waiting(sim.port, clients, BodyHead(100'000), 0, kConnectWithin);
    std::printf("  bodies: %zu of %d clients connected, declaring 100,000 bytes each\n",
                waiting.Connected(), clients);
    std::printf("    challenge while they wait:      %s\n", TimedChallenge(sim.port).c_str());
    std::printf("    server descriptors:             %zu\n", Descriptors(sim.pid));
  }
  std::this_thread::sleep_for(1s);
  std::printf("    server descriptors 1 s after they hung up: %zu\n", Descriptors(sim.pid));
  std::printf("    challenge after they hung up:   %s\n", TimedChallenge(sim.port).c_str());
  {
    const auto start = Clock::now();
    RawClient body("127.0.0.1", sim.port, 0, kConnectWithin);
    body.Send(BodyHead(200'000) + std::string(200'000, 'x'));
    const std::string line = StatusLine(body.ReadUntil("\r\n", kWait));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("    a request with a 200 KB body:   %s after %.3f s\n",
                line.empty() ? "no answer" : line.c_str(), s);
  }
  done = true;
  trickle.join();
  Stop(sim);
}

void Files(const std::string& binary, const fs::path& dir, int clients) {
  const Simulator sim = Start(binary, dir);
  std::string reply;
  const fs::path file = dir / "big.png";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1'000'000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 10; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(sim.port);
  if (sim.port == 0 || benchupload::Upload(base, file, &reply) < 0 ||
      reply.rfind("100 " + base + "/files/", 0) != 0) {
    std::fprintf(stderr, "the upload failed: %s\n", reply.c_str());
    std::exit(1);
  }
  const std::string path = reply.substr(4 + base.size());
  usleep(200'000);
  const std::string process = std::to_string(sim.pid);
  const double idle = StatusKiB(process, "VmRSS") / 1024.0;
  {
    Crowd idleReaders(sim.port, clients, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                      4096, kConnectWithin);
    const auto lines = idleReaders.StatusLines(kWait);
    std::printf("  files: %zu of %d clients connected, asking for a 10 MB file, never reading\n",
                idleReaders.Connected(), clients);
    std::printf("    replies begun:                  %zu\n", CountOf(lines, "HTTP/1.1 200 OK"));
    std::printf("    challenge meanwhile:            %s\n", TimedChallenge(sim.port).c_str());
    std::printf("    server resident: idle %.0f MiB, now %.0f MiB, peak %.0f MiB above idle\n",
                idle, StatusKiB(process, "VmRSS") / 1024.0,
                StatusKiB(process, "VmHWM") / 1024.0 - idle);
  }
  Stop(sim);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 4100;
  const int fileClients = argc > 2 ? std::atoi(argv[2]) : 4100;
  const std::string binary = argc > 3 ? argv[3] : MORVIX_GATEWAY_SIM;
  // A descriptor for every client, besides the process's own.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const fs::path dir =
      fs::temp_directory_path() / ("morvix-bench-crowds-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "accounts.csv") << "1001,demo,demo123\n";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("%s\n", binary.c_str());
  if (clients > 0) Bodies(binary, dir, clients);
  if (fileClients > 0) Files(binary, dir, fileClients);
  fs::remove_all(dir);
  return 0;
}
