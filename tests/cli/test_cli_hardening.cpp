// morvix as a process where its surroundings are hostile or odd: control
// bytes from the gateway on a terminal, a FIFO nobody writes to, a password
// file that never ends its line, a core dump that would keep the password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "CliFixture.h"
#include "Process.h"
#include "support/RawHttpServer.h"

namespace {

using namespace testsupport;

// Runs morvix with stdout and stderr on a pseudo-terminal.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  return testsupport::RunOnTerminal(MORVIX_CLI, args, env);
}

// An incoming text that would retitle the window and clear the screen.
constexpr char kHostileText[] = "hi \x1b]0;owned\x07\x1b[2J there";
// How a terminal is shown it (written by hand).
constexpr char kHostileShown[] = "hi \\x1B]0;owned\\x07\\x1B[2J there";

// Control bytes that came from the gateway reach a terminal escaped, as the
// -v trace shows them: an incoming text (mo) and a submit's reply holding
// NUL, ESC and BEL (send). To a pipe, and as JSON, the bytes stay exact.
TEST_F(CliTest, ControlBytesFromTheGatewayAreEscapedOnATerminal) {
  const auto queue = [this] {
    httplib::Client admin(Simulator().BaseAddress());
    return admin.Post(
        "/sim/mo",
        "CorpID=1001&Mobile=13900139000&Text=" + UntTavrel::EncodeFormValue(kHostileText),
        "application/x-www-form-urlencoded");
  };
  const auto env = Env(Simulator().BaseAddress());
  ASSERT_TRUE(queue());
  const TerminalRun shown = RunOnTerminal({"mo"}, env);
  EXPECT_EQ(shown.exitCode, 0) << shown.screen;
  EXPECT_NE(shown.screen.find("13900139000  -  " + std::string(kHostileShown) + "\n"),
            std::string::npos)
      << shown.screen;
  EXPECT_EQ(shown.screen.find('\x1b'), std::string::npos) << shown.screen;

  ASSERT_TRUE(queue());
  const Finished piped = RunSim({"mo"});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_NE(piped.out.find("13900139000  -  " + std::string(kHostileText) + "\n"),
            std::string::npos)
      << piped.out;

  ASSERT_TRUE(queue());
  const TerminalRun json = RunOnTerminal({"mo", "--json"}, env);
  EXPECT_EQ(json.exitCode, 0) << json.screen;
  const auto document = nlohmann::json::parse(json.screen, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.screen;
  EXPECT_EQ(document["records"][0]["text"], kHostileText);

  // A submit's reply with NUL, ESC and BEL after its code.
  const std::string reply("100 7 \0\x1b[2J\x07", 12);
  RawHttpServer peer(GatewayLike("0123456789abcdef0123456789abcdef", reply));
  const std::vector<std::string> send = {"send", "--to", "13800138000", "--text", "hi"};
  const TerminalRun sent = RunOnTerminal(send, Env(peer.BaseAddress(), "x"));
  EXPECT_EQ(sent.screen, "100 7 \\x00\\x1B[2J\\x07\n");
  const Finished sentToPipe = Run(send, Env(peer.BaseAddress(), "x"));
  EXPECT_EQ(sentToPipe.out, reply + "\n");
}

// An incoming text whose override would show "pay 1000" as "pay 0001"
// (U+202E ... U+202C), and an isolate pair; how a terminal is shown it.
constexpr char kReorderingText[] =
    "pay \xe2\x80\xae"
    "0001\xe2\x80\xac, \xe2\x81\xa7x\xe2\x81\xa9";
constexpr char kReorderingShown[] = "pay \\u202E0001\\u202C, \\u2067x\\u2069";

// The bidirectional controls of a fetched text reach a terminal escaped:
// the incoming message as mo lists it and as history lists it from the
// journal; a pipe and JSON keep them.
TEST_F(CliTest, BidiControlsFromTheGatewayAreEscapedOnATerminal) {
  httplib::Client admin(Simulator().BaseAddress());
  ASSERT_TRUE(admin.Post(
      "/sim/mo",
      "CorpID=1001&Mobile=13900139000&Text=" + UntTavrel::EncodeFormValue(kReorderingText),
      "application/x-www-form-urlencoded"));
  const auto env = Env(Simulator().BaseAddress());
  const TerminalRun shown = RunOnTerminal({"mo"}, env);
  EXPECT_EQ(shown.exitCode, 0) << shown.screen;
  EXPECT_NE(shown.screen.find("13900139000  -  " + std::string(kReorderingShown) + "\n"),
            std::string::npos)
      << shown.screen;

  const TerminalRun history = RunOnTerminal({"history", "--incoming"}, env);
  EXPECT_EQ(history.exitCode, 0) << history.screen;
  EXPECT_NE(history.screen.find(kReorderingShown), std::string::npos) << history.screen;
  EXPECT_EQ(history.screen.find("\xe2\x80\xae"), std::string::npos) << history.screen;

  const Finished piped = Run({"history", "--incoming"}, env);
  EXPECT_NE(piped.out.find(kReorderingText), std::string::npos) << piped.out;
  const TerminalRun json = RunOnTerminal({"history", "--incoming", "--json"}, env);
  const auto document = nlohmann::json::parse(json.screen, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.screen;
  EXPECT_NE(document.dump().find(kReorderingText), std::string::npos) << json.screen;
}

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
    // A build with AddressSanitizer would set the soft limit to 0 itself as
    // the program starts (its disable_coredump); this test is about ours.
    env["ASAN_OPTIONS"] = "disable_coredump=0";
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
