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
#include "SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;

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
  const std::string accounts = (dir / "accounts.csv").string();
  std::ofstream(accounts) << "1001,demo,demo123\n";
  const benchsim::Simulator sim = benchsim::StartSimulator(
      MORVIX_GATEWAY_SIM, {"--db", (dir / "sim.db").string(), "--accounts", accounts},
      dir / "sim.log");
  if (sim.base.empty()) return 1;
  const std::string& base = sim.base;
  const pid_t pid = sim.pid;
  const double idle = benchsim::StatusMiB(pid, "VmHWM");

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
  const double peak = benchsim::StatusMiB(pid, "VmHWM");
  benchsim::Stop(pid);
  fs::remove_all(dir);

  std::printf("%d parallel uploads of %d MB: %d accepted in %.2f s\n", uploads, megabytes,
              accepted.load(), seconds);
  std::printf("gateway-sim peak resident size: %.0f MiB idle, %.0f MiB after the uploads\n", idle,
              peak);
  return accepted == uploads ? 0 : 1;
}
