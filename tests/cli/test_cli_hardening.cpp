// morvix as a process where its surroundings are hostile or odd: a FIFO
// nobody writes to, a password file that never ends its line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "CliFixture.h"
#include "Process.h"

namespace {

using namespace testsupport;

// What the kernel says the process's main thread waits in ("" when it runs).
std::string WaitChannel(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/wchan"); }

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
    Child child(MORVIX_CLI, c.args, env);
    // Waiting in the FIFO's open (a 10 s safety deadline, not a measure).
    for (int i = 0; i < 1000 && WaitChannel(child.pid()) != "wait_for_partner"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(WaitChannel(child.pid()), "wait_for_partner") << c.option;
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

}  // namespace
