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

extern char** environ;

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

double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

// A child whose first line of output, once it is there, is read back.
struct Child {
  pid_t pid = 0;
  std::string firstLine;
};

Child Spawn(const std::vector<std::string>& args, const fs::path& out, bool fromStderr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, fromStderr ? 2 : 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child child;
  posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 400 && child.firstLine.empty(); ++i) {
    std::ifstream in(out);
    std::getline(in, child.firstLine);
    if (child.firstLine.empty()) usleep(10'000);
  }
  return child;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sink") == 0) return Sink();
  const long mib = argc > 1 ? std::atol(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string simulator = argc > 3 ? argv[3] : MORVIX_GATEWAY_SIM;
  const fs::path dir =
      fs::temp_directory_path() / ("morvix-bench-simup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "upload.png";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::ofstream(dir / "accounts.csv") << "1001,demo,demo123\n";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body = std::to_string((mib + 8) << 20);
  std::vector<double> sim, sink, ratio, above;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir / "db");
    fs::create_directories(dir / "db");
    Child gateway = Spawn(
        {simulator, "--listen", "127.0.0.1:0", "--db", (dir / "db" / "sim.db").string(),
         "--accounts", (dir / "accounts.csv").string(), "--max-body", body, "--body-memory", body},
        dir / "sim.log", true);
    const std::string prefix = "gateway-sim: listening on ";
    if (gateway.firstLine.rfind(prefix, 0) != 0) {
      std::fprintf(stderr, "gateway-sim did not start: %s\n", gateway.firstLine.c_str());
      return 1;
    }
    usleep(200'000);
    const double idle = StatusMiB(gateway.pid, "VmRSS");
    std::string reply;
    const double a = benchupload::Upload(gateway.firstLine.substr(prefix.size()), file, &reply);
    const double peak = StatusMiB(gateway.pid, "VmHWM");
    Stop(gateway.pid);
    if (a < 0 || reply.rfind("100 ", 0) != 0) {
      std::fprintf(stderr, "upload into gateway-sim failed: %s\n", reply.c_str());
      return 1;
    }
    Child sinkChild = Spawn({"/proc/self/exe", "sink"}, dir / "sink.out", false);
    const double b = benchupload::Upload("http://127.0.0.1:" + sinkChild.firstLine, file, &reply);
    Stop(sinkChild.pid);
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
