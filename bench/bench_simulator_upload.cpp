// One large upload into gateway-sim (a database file), against the same
// upload into a byte sink that reads the body in 1 MiB blocks and drops it:
// both separate processes, rounds interleaved, the same client (libcurl: the
// challenge, the digest, then the five parts, the file streamed from disk),
// only the upload itself timed. Also the simulator's peak resident size
// (VmHWM) above its size when idle before the upload.
//
//   bench_simulator_upload [MiB] [rounds] [GATEWAY-SIM]
//                           (defaults: 200 MiB, 5 rounds, the one built here)
//   bench_simulator_upload sink               (the sink: prints its port, serves)
//   BENCH_SERVER_CPUS=1,2   the cores of gateway-sim and the sink (taskset),
//                           apart from the client
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CurlUpload.h"
#include "SimulatorProcess.h"
#include "UploadBench.h"

namespace {

namespace fs = std::filesystem;
constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";

// The sink: a challenge for GET, and for POST the body read to its
// Content-Length and dropped; one request per connection.
int Sink() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 16);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::vector<char> block(1 << 20);
  for (;;) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    std::string head;
    ssize_t n = 0;
    while (head.find("\r\n\r\n") == std::string::npos &&
           (n = recv(peer, block.data(), block.size(), 0)) > 0) {
      head.append(block.data(), static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    std::string reply;
    if (head.rfind("GET", 0) == 0) {
      reply =
          std::string("HTTP/1.1 200 OK\r\nSet-Cookie: MORVIXSID=1; Path=/\r\nContent-Length: ") +
          std::to_string(std::strlen(kChallenge)) + "\r\nConnection: close\r\n\r\n" + kChallenge;
    } else if (end != std::string::npos) {
      const char* length = strcasestr(head.c_str(), "\r\ncontent-length:");
      std::uint64_t left = length ? std::strtoull(length + 17, nullptr, 10) : 0;
      left -= std::min<std::uint64_t>(left, head.size() - end - 4);
      while (left > 0 && (n = recv(peer, block.data(), block.size(), 0)) > 0)
        left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n100 ok";
    }
    send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    shutdown(peer, SHUT_WR);
    while (recv(peer, block.data(), block.size(), 0) > 0) {
    }
    close(peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sink") == 0) return Sink();
  const benchupload::Arguments arguments = benchupload::ParseArguments(
      argc, argv, "One large upload into gateway-sim against a byte sink", MORVIX_GATEWAY_SIM);
  const long mib = arguments.mib;
  const int rounds = arguments.rounds;
  const fs::path dir =
      fs::temp_directory_path() / ("morvix-bench-simup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "upload.png";
  benchupload::WritePatternedFile(file, mib);
  std::ofstream(dir / "accounts.csv") << "1001,demo,demo123\n";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body = std::to_string((mib + 8) << 20);
  std::vector<double> sim, sink, ratio, above;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir / "db");
    fs::create_directories(dir / "db");
    const benchsim::Simulator gateway = benchsim::StartSimulator(
        arguments.simulator,
        {"--db", (dir / "db" / "sim.db").string(), "--accounts", (dir / "accounts.csv").string(),
         "--max-body", body, "--body-memory", body},
        dir / "sim.log");
    if (gateway.base.empty()) {
      std::fprintf(stderr, "gateway-sim did not start: %s\n", gateway.said.c_str());
      return 1;
    }
    usleep(200'000);
    const double idle = benchsim::StatusMiB(gateway.pid, "VmRSS");
    std::string reply;
    const double a = benchupload::Upload(gateway.base, file, &reply);
    const double peak = benchsim::StatusMiB(gateway.pid, "VmHWM");
    benchsim::Stop(gateway.pid);
    if (a < 0 || reply.rfind("100 ", 0) != 0) {
      std::fprintf(stderr, "upload into gateway-sim failed: %s\n", reply.c_str());
      return 1;
    }
    const benchsim::Child sinkChild =
        benchsim::Spawn({fs::read_symlink("/proc/self/exe").string(), "sink"}, dir / "sink.out", 1);
    const double b = benchupload::Upload("http://127.0.0.1:" + sinkChild.firstLine, file, &reply);
    benchsim::Stop(sinkChild.pid);
    if (b < 0) return 1;
    sim.push_back(a);
    sink.push_back(b);
    ratio.push_back(a / b);
    above.push_back(peak - idle);
  }
  fs::remove_all(dir);
  std::printf("one %ld MiB upload, %d rounds interleaved, medians (lowest-highest)\n", mib, rounds);
  const auto show = [](const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("  %-34s %.3f %s (%.3f-%.3f)\n", what, v[v.size() / 2], unit, v.front(), v.back());
  };
  show("into gateway-sim (database file)", sim, "s");
  show("into a byte sink", sink, "s");
  show("gateway-sim / sink, same round", ratio, "x (target <= 2)");
  show("gateway-sim peak above idle", above, "MiB (target <= 32)");
  return 0;
}
