// Start-up of the real window (morvix-console --quit-after-start, which
// ends at the window's first paint) against a separate bare Qt window
// program with the same widgets (bare_window), as whole processes, paired
// A B A B: the wall time from start to exit and each child's own CPU time
// (wait4), medians. Both start with a fresh user's configuration folder.
// Run it under Xvfb (xvfb-run) or with QT_QPA_PLATFORM=offscreen.
//
//   bench_window_startup [PAIRS] [WINDOW] [BARE]   (20 pairs; the built programs)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double wallMs = -1;
  double cpuMs = 0;
};

Run RunOnce(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string window = argc > 2 ? argv[2] : MORVIX_CONSOLE;
  const std::string bare = argc > 3 ? argv[3] : MORVIX_BARE_WINDOW;
  // A fresh user: no settings file.
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("morvix-bench-start-" + std::to_string(getpid()));
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", home.c_str(), 1);

  // Warm the page cache for both.
  RunOnce(bare, {});
  RunOnce(window, {"--quit-after-start"});
  std::vector<double> windowWall, bareWall, windowCpu, bareCpu, wallRatio, cpuRatio;
  for (int i = 0; i < pairs; ++i) {
    const Run a = RunOnce(window, {"--quit-after-start"});
    const Run b = RunOnce(bare, {});
    if (a.wallMs < 0 || b.wallMs < 0) {
      std::fprintf(stderr, "bench_window_startup: a start-up failed\n");
      return 1;
    }
    windowWall.push_back(a.wallMs);
    bareWall.push_back(b.wallMs);
    windowCpu.push_back(a.cpuMs);
    bareCpu.push_back(b.cpuMs);
    wallRatio.push_back(a.wallMs / b.wallMs);
    cpuRatio.push_back(a.cpuMs / std::max(b.cpuMs, 0.001));
  }
  fs::remove_all(home);
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "(%.3f–%.3f)", v.front(), v.back());
    return std::string(text);
  };
  std::printf("start-up to first paint, %d pairs A B A B, medians\n", pairs);
  std::printf("  window %-24s wall %6.1f ms  CPU %6.1f ms\n", "(morvix-console)",
              Median(windowWall), Median(windowCpu));
  std::printf("  bare window, same widgets       wall %6.1f ms  CPU %6.1f ms\n", Median(bareWall),
              Median(bareCpu));
  std::printf("  window / bare, same pair        wall %.3f %s  CPU %.3f %s (target <= 1.2)\n",
              Median(wallRatio), spread(wallRatio).c_str(), Median(cpuRatio),
              spread(cpuRatio).c_str());
  return 0;
}
