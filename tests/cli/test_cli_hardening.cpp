// morvix as a process where its surroundings are hostile or odd: a FIFO
// nobody writes to, a password file that never ends its line, a core dump
// that would keep the password.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CliFixture.h"
#include "Process.h"

namespace {

using namespace testsupport;

// What the kernel says the process's main thread waits in ("" when it runs).
std::string WaitChannel(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/wchan"); }

// Waits (a 10 s safety deadline, not a measure) until the process's main
// thread waits in a FIFO's open; readable while the process is dumpable.
bool WaitsInAFifoOpen(pid_t pid) {
  for (int i = 0; i < 1000 && WaitChannel(pid) != "wait_for_partner"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return WaitChannel(pid) == "wait_for_partner";
}

// The soft and hard core file size of a running process, as its
// /proc/PID/limits line gives them ("0 0", "unlimited unlimited").
std::string CoreLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Ctrl+C while a FIFO named by an option is being opened (nobody has
// opened it for writing, so the open waits) ends the command as any
// Ctrl+C does: "interrupted", exit 130, not a file that cannot be read.
TEST_F(CliTest, InterruptWhileAFifoIsOpenedExits130) {
  const std::string fifo = temp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* option;
    std::vector<std::string> args;
  } cases[] = {
      {"--password-file", {"report", "--password-file", fifo}},
      {"--text-file", {"send", "--to", "13800138000", "--text-file", fifo}},
      {"--to-file", {"send", "--to-file", fifo, "--text", "hi"}},
  };
  for (const auto& c : cases) {
    auto env = Env(Simulator().BaseAddress(), c.args[0] == "report" ? "" : kDemoPassword);
    // Dumpable, so that its wait channel can be read by any user.
    env["MORVIX_ALLOW_CORE_DUMPS"] = "1";
    Child child(MORVIX_CLI, c.args, env);
    ASSERT_TRUE(WaitsInAFifoOpen(child.pid())) << c.option;
    ::kill(child.pid(), SIGINT);
    const Finished run = child.Wait();
    // 130 is also what a death by SIGINT gives: the message tells them apart.
    EXPECT_EQ(run.exitCode, 130) << c.option << "\n" << run.err;
    EXPECT_EQ(run.err, "morvix: interrupted\n") << c.option;
  }
  EXPECT_TRUE(Simulator().store().Messages().empty());
}

// A password file is read up to its first line break and no further: a
// first line longer than 64 KiB is refused before anything is sent (exit 2,
// input refused), however large the file; what follows a short first line
// is never read.
TEST_F(CliTest, APasswordFileIsReadUpToItsFirstLineBreak) {
  const std::string megabytes(3 * 1024 * 1024, 'x');
  const std::string limit(64 * 1024, 'x');
  const struct {
    const char* name;
    std::string content;
    int exitCode;
  } cases[] = {
      {"3 MiB with no line break", megabytes, 2},
      {"a first line one byte over 64 KiB", limit + "x\n", 2},
      {"a first line of 64 KiB", limit + "\n", 1},  // read, and refused by the gateway
      {"the password, then 3 MiB", std::string(kDemoPassword) + "\r\n" + megabytes, 0},
  };
  for (const auto& c : cases) {
    const std::string file = temp_.Write("password", c.content, 0600);
    const Finished run =
        Run({"send", "--to", "13800138000", "--text", "hi", "--password-file", file},
            Env(Simulator().BaseAddress(), ""));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
    if (c.exitCode == 2) {
      EXPECT_NE(run.err.find("the password file \"" + file +
                             "\" has no line break within its first 64 KiB"),
                std::string::npos)
          << c.name << "\n"
          << run.err;
    }
  }
  // One message sent, with the short password; the long ones went nowhere.
  EXPECT_EQ(Simulator().store().Messages().size(), 1u);
}

// morvix switches core dumps off for itself, its hard limit too, unless
// MORVIX_ALLOW_CORE_DUMPS=1 asks for them; read from the running program
// (waiting for a password from a FIFO) in /proc/PID/limits, which stays
// readable when the process is not dumpable.
TEST_F(CliTest, CoreDumpsAreOffUnlessAskedFor) {
  // A limit above 0 for the child to inherit, as `ulimit -c unlimited` gives.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this test's user already";
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  const std::string inherited = CoreLimit(::getpid());
  ASSERT_NE(inherited.substr(0, 2), "0 ");

  const std::string fifo = temp_ / "password";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> args = {"report", "--password-file", fifo};
  {
    Child child(MORVIX_CLI, args, Env(Simulator().BaseAddress(), ""));
    // Not dumpable, so its wait channel may be unreadable: its limit is
    // waited for instead (a 10 s safety deadline).
    for (int i = 0; i < 1000 && CoreLimit(child.pid()) != "0 0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CoreLimit(child.pid()), "0 0");
  }
  for (const std::string value : {"1", "0", "yes"}) {
    auto env = Env(Simulator().BaseAddress(), "");
    env["MORVIX_ALLOW_CORE_DUMPS"] = value;
    Child child(MORVIX_CLI, args, env);
    if (value == "1") {
      // Dumpable: past its start, waiting for the password, limit as inherited.
      ASSERT_TRUE(WaitsInAFifoOpen(child.pid()));
      EXPECT_EQ(CoreLimit(child.pid()), inherited);
    } else {
      // Only "1" asks for them.
      for (int i = 0; i < 1000 && CoreLimit(child.pid()) != "0 0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(CoreLimit(child.pid()), "0 0") << value;
    }
  }
  ::setrlimit(RLIMIT_CORE, &saved);
}

}  // namespace
