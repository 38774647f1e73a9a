// A child process for the benchmarks that measure gateway-sim from outside:
// started with one of its streams in a file, and, for gateway-sim, waited
// for until it prints the address it listens on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchsim {

// A line such as "VmHWM:   12345 kB" of /proc/PID/status, in MiB.
inline double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  std::string firstLine;  // the first line it wrote (within 4 s)
};

// Starts `args` with the stream `fd` (1 or 2) in the file `out`, and reads
// back the first line it writes there. With BENCH_SERVER_CPUS set it runs on
// those cores (taskset runs it in its own process: the pid stays its own),
// apart from the client measuring it.
inline Child Spawn(std::vector<std::string> args, const std::filesystem::path& out, int fd) {
  if (const char* cpus = std::getenv("BENCH_SERVER_CPUS"); cpus && *cpus) {
    args.insert(args.begin(), {"/usr/bin/taskset", "-c", cpus});
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, fd, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child child;
  const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    child.pid = -1;
    return child;
  }
  for (int i = 0; i < 400 && child.firstLine.empty(); ++i) {
    std::ifstream in(out);
    std::getline(in, child.firstLine);
    if (child.firstLine.empty()) usleep(10'000);
  }
  return child;
}

struct Simulator {
  pid_t pid = -1;
  std::string base;  // "http://127.0.0.1:PORT"; "" when it did not start
  std::string said;  // its first line, for the message when it did not
};

// gateway-sim (`binary`) on a free loopback port with `options`, its
// stderr in `log`.
inline Simulator StartSimulator(const std::string& binary, std::vector<std::string> options,
                                const std::filesystem::path& log) {
  options.insert(options.begin(), {binary, "--listen", "127.0.0.1:0"});
  const Child child = Spawn(options, log, 2);
  const std::string prefix = "gateway-sim: listening on ";
  Simulator sim{child.pid, {}, child.firstLine};
  if (child.firstLine.rfind(prefix, 0) == 0) sim.base = child.firstLine.substr(prefix.size());
  return sim;
}

// SIGTERM, then waits for it to end.
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace benchsim
