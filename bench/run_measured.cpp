// Runs a command as a child and tells what it cost, from the kernel's own
// account of that child (wait4): its CPU time and its peak resident size,
// with the wall time from start to exit.
//
//   run_measured COMMAND [ARGS...]
// The child's output goes where this program's goes; the figures go to
// standard error as the last line, "wall_s=… user_s=… sys_s=… cpu_s=…
// maxrss_kib=… status=…". Exits with the child's exit code.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_measured COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::perror("run_measured: cannot start the command");
    return 127;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("run_measured: wait4");
    return 127;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double user = static_cast<double>(usage.ru_utime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  const double sys = static_cast<double>(usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "wall_s=%.4f user_s=%.4f sys_s=%.4f cpu_s=%.4f maxrss_kib=%ld status=%d\n",
               wall, user, sys, user + sys, usage.ru_maxrss, code);
  return code;
}
