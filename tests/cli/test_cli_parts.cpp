// The command line's parts run in process: where its working files go, and
// its subcommands registered and run as main() runs them, with the output
// captured (no child process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CacheFolder.h"
#include "Commands.h"
#include "JournalOutput.h"
#include "Program.h"
#include "UsageErrors.h"
#include "support/CapturedStreams.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;

TEST(WorkingFiles, TheCommandLineKeepsItsWorkingFilesInTheCache) {
  TempDir temp;
  {
    const ScopedEnv cacheHome("XDG_CACHE_HOME", temp / "cache");
    EXPECT_EQ(cli::CommandLineWorkingDirectory(), temp / "cache" + "/morvix");
  }
  // A relative XDG_CACHE_HOME is ignored, as the base directory rules say.
  const ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(cli::CommandLineWorkingDirectory(), std::string(home) + "/.cache/morvix");
}

// What history --purge says it deleted: each count with its noun in the
// singular for one, the plural otherwise (none included).
TEST(PurgedLine, EachCountTakesItsNounsNumber) {
  const struct {
    journal::Purged purged;
    std::string said;
  } cases[] = {
      {{1, 1, 1}, "deleted 1 message, 1 report and 1 incoming message"},
      {{2, 2, 1}, "deleted 2 messages, 2 reports and 1 incoming message"},
      {{0, 0, 0}, "deleted 0 messages, 0 reports and 0 incoming messages"},
      {{1, 11, 2}, "deleted 1 message, 11 reports and 2 incoming messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::PurgedLine(c.purged), c.said);
}

// The names a slip of the keys is taken for. Edits counted by hand: a
// swap of neighbours is one ("sned"), a letter added, dropped or changed
// is one; one edit is allowed for every three letters typed.
TEST(UsageErrors, TheNearestNamesAreSuggested) {
  const std::vector<std::string> commands = {"send",   "mms",    "mo",   "report",
                                             "upload", "digest", "check"};
  const std::vector<std::string> options = {"--to", "--to-file", "--text", "--text-file", "--json"};
  const struct {
    std::string typed;
    const std::vector<std::string>& known;
    std::vector<std::string> nearest;
  } cases[] = {
      {"sned", commands, {"send"}},          // a swap
      {"sen", commands, {"send"}},           // a letter dropped
      {"reprot", commands, {"report"}},      // a swap
      {"chek", commands, {"check"}},         // a letter dropped
      {"mm", commands, {"mms", "mo"}},       // one edit from either
      {"dgiset", commands, {"digest"}},      // two swaps in six letters
      {"sedn", commands, {"send"}},          // a swap at the end
      {"xyz", commands, {}},                 // three edits from everything
      {"snd", commands, {"send"}},           // one dropped in three letters
      {"upl", commands, {}},                 // three dropped: too far
      {"--too", options, {"--to"}},          // one added
      {"--txet", options, {"--text"}},       // a swap
      {"--jsno", options, {"--json"}},       // a swap
      {"--to-fil", options, {"--to-file"}},  // one dropped
      {"--bogus", options, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::NearestNames(c.typed, c.known), c.nearest) << c.typed;
}

struct Ran {
  int exitCode = 0;
  std::string out, err;
};

// `morvix ARGS`, registered as main() registers it.
Ran RunMorvix(std::vector<std::string> args) {
  args.insert(args.begin(), "morvix");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  CLI::App app;
  cli::Program program;
  cli::RegisterProgram(app, program);
  cli::RegisterCommands(app, program);
  CapturedStreams streams;
  Ran ran;
  ran.exitCode = cli::Run(app, program, static_cast<int>(argv.size()), argv.data());
  ran.out = streams.Out();
  ran.err = streams.Err();
  return ran;
}

class InProcess : public ::testing::Test {
 protected:
  TempDir temp_;
  const ScopedEnv cache_{"XDG_CACHE_HOME", temp_ / "cache"};
  const ScopedEnv corp_{"MORVIX_CORP", kDemoCorp};
  const ScopedEnv login_{"MORVIX_LOGIN", kDemoLogin};
  const ScopedEnv password_{"MORVIX_PASSWORD", kDemoPassword};
  const ScopedEnv noProxy_{"NO_PROXY", "*"};
};

TEST_F(InProcess, DigestAndBadUsage) {
  // Expected from md5sum: first = md5("1001DEMOdemo123"), digest =
  // md5(first + "01\r\n").
  const Ran digest = RunMorvix({"digest", "--challenge-hex", "30 31 0d 0a", "--json"});
  ASSERT_EQ(digest.exitCode, 0) << digest.err;
  const auto j = nlohmann::json::parse(digest.out);
  EXPECT_EQ(j["digest"], "8c9c8bef753a9b3b1b397937ae788030");
  EXPECT_EQ(j["first_stage"], "(hidden)");

  const Ran bogus = RunMorvix({"send", "--bogus"});
  EXPECT_EQ(bogus.exitCode, 2);
  EXPECT_NE(bogus.err.find("--bogus"), std::string::npos) << bogus.err;
  const Ran noText = RunMorvix({"send", "--to", "13800138000"});
  EXPECT_EQ(noText.exitCode, 2);
  EXPECT_EQ(noText.err,
            "morvix: give the text once: --text TEXT, --text-file FILE, or - for standard input\n");
}

TEST_F(InProcess, SendThenReportAgainstTheSimulator) {
  const auto simulator = StartSimulator();
  const ScopedEnv gateway("MORVIX_GATEWAY", simulator->BaseAddress());
  const Ran sent = RunMorvix({"send", "--to", "13800138000", "--text", "hi"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  const auto messages = simulator->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(sent.out, "100 " + std::to_string(messages[0].id) + "\n");
  EXPECT_EQ(sent.err, "");

  const Ran report = RunMorvix({"report", "--json"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  const auto j = nlohmann::json::parse(report.out);
  EXPECT_EQ(j["command"], "report");
  ASSERT_EQ(j["records"].size(), 1u);
  EXPECT_EQ(j["records"][0]["message_id"], std::to_string(messages[0].id));
  EXPECT_EQ(j["records"][0]["mobile"], "13800138000");
  EXPECT_EQ(j["exit_code"], 0);
}

}  // namespace
