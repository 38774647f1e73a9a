// The memory of gateway-sim while it takes 16 parallel uploads of 10 MB
// through the client library, with a database file: its peak resident size
// (VmHWM), before and after. Request bodies held at once are bounded by
// --body-memory (64 MiB by default), so the peak stays near that above the
// idle size however many uploads come at once.
//   bench_simulator_memory [uploads] [MB each]   (defaults: 16, 10)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Gateway.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A line such as "VmHWM:   12345 kB" of /proc/PID/status, in MiB.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 16;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path dir =
      fs::temp_directory_path() / ("morvix-bench-mem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "upload.png";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1'000'000, 'u');  // MB of 10^6 bytes: 10 MB fits --max-body
    for (int i = 0; i < megabytes; ++i) out << block;
  }
  const fs::path log = dir / "sim.log";
  const std::string db = (dir / "sim.db").string();
  const std::string accounts = (dir / "accounts.csv").string();
  std::ofstream(accounts) << "1001,demo,demo123\n";
  std::vector<std::string> args{MORVIX_GATEWAY_SIM, "--listen", "127.0.0.1:0", "--db", db,
                                "--accounts",       accounts};
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv2[0], &actions, nullptr, argv2.data(), environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);

  std::string base;
  for (int i = 0; i < 400 && base.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const std::string marker = "gateway-sim: listening on ";
      if (line.rfind(marker, 0) == 0) base = line.substr(marker.size());
    }
  }
  if (base.empty()) return 1;
  const double idle = StatusMiB(pid, "VmHWM");

  UntTavrel::GatewaySettings settings;
  settings.baseAddress = base;
  const UntTavrel::Gateway gateway = *UntTavrel::Gateway::Make(settings);
  std::atomic<int> accepted{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < uploads; ++i) {
    threads.emplace_back([&] {
      const auto reply = gateway.UploadFile({"1001", "demo", "demo123"}, file.string());
      if (reply.code == "100") {
        ++accepted;
      } else {
        std::fprintf(stderr, "%s\n", reply.text.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = StatusMiB(pid, "VmHWM");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);

  std::printf("%d parallel uploads of %d MB: %d accepted in %.2f s\n", uploads, megabytes,
              accepted.load(), seconds);
  std::printf("gateway-sim peak resident size: %.0f MiB idle, %.0f MiB after the uploads\n", idle,
              peak);
  return accepted == uploads ? 0 : 1;
}
