// Outcomes chosen by recipient: the built-in magic numbers and a rules
// file, seen through the client library's submit and report fetch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "protocol/Rules.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  return fields;
}

// Each report line's mobile with its status and, for a message in parts,
// "PART/PARTS": "13800000005 UNDELIV 2/2".
std::multiset<std::string> ReportsOf(const std::string& reply) {
  std::multiset<std::string> reports;
  const auto lines = SplitLines(reply);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    std::string entry = f.at(1) + " " + f.at(2);
    if (f.size() > 4) entry += " " + f.at(4);
    reports.insert(entry);
  }
  return reports;
}

TEST(Rules, MagicNumbersInAShortMessage) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  const auto reply =
      Submit(gateway, "13800000001,13800000002,13800000003,13800000007,13800138000", "hi");
  ASSERT_EQ(reply.text, "100 1");
  const auto reports = gateway.GetReport(kDemo).text;
  EXPECT_EQ(reports.rfind("100 4\n", 0), 0u) << reports;
  EXPECT_EQ(ReportsOf(reports),
            (std::multiset<std::string>{"13800000001 DELIVRD", "13800000002 UNDELIV",
                                        "13800000007 EXPIRED", "13800138000 DELIVRD"}));
  // 13800000003 is never reported.
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  const auto stored = simulator->store().RecentMessages(10);
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> outcomes;
  for (const auto& o : stored[0].outcomes) outcomes.push_back(o.mobile + " " + o.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"13800000001 delivered", "13800000002 failed",
                                                "13800000003 unreported", "13800000007 failed",
                                                "13800138000 delivered"}));
}

// 200 GSM characters go in two parts of at most 153; each recipient gets a
// report per part.
TEST(Rules, ALongMessageIsReportedPartByPart) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  const auto reply =
      Submit(gateway, "13800000001,13800000005,13800000003", std::string(200, 'a'), "2000");
  ASSERT_EQ(reply.code, "100") << reply.text;
  const auto reports = gateway.GetReport(kDemo).text;
  EXPECT_EQ(ReportsOf(reports),
            (std::multiset<std::string>{"13800000001 DELIVRD 1/2", "13800000001 DELIVRD 2/2",
                                        "13800000005 DELIVRD 1/2", "13800000005 UNDELIV 2/2"}));
  // Every line names the message, so a client can tie it to its submit.
  for (const std::string& line : SplitLines(reports)) {
    if (line.find('|') != std::string::npos) {
      EXPECT_EQ(Fields(line).at(0), "1") << line;
    }
  }
}

TEST(Rules, RefusedRecipients) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  // Alone: the submit is refused, with a code other than 100, and nothing kept.
  const auto alone = Submit(gateway, "13800000004", "hi");
  EXPECT_EQ(alone.text, "303 refused number: 13800000004");
  EXPECT_TRUE(simulator->store().Messages().empty());
  // Among others: accepted for them, and a line per refused number.
  const auto some = Submit(gateway, "13800000004,13800000001,13800000004", "hi");
  EXPECT_EQ(some.text, "100 1\n13800000004|303|refused number\n13800000004|303|refused number");
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000001 DELIVRD"}));
}

TEST(Rules, ALateReportComesWhenItsTimeHasCome) {
  auto clock = std::make_shared<gatewaysim::ManualClock>();
  auto simulator = StartSimulator("", 0, 10u << 20, clock);
  const auto gateway = MakeGateway(simulator->BaseAddress());
  ASSERT_EQ(Submit(gateway, "13800000006,13800000001", "hi").code, "100");
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000001 DELIVRD"}));
  clock->Advance(29);
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  clock->Advance(2);
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000006 DELIVRD"}));
}

TEST(Rules, ARulesFileReplacesTheBuiltInSet) {
  const fs::path file =
      fs::temp_directory_path() / ("morvix-rules-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"rules": [
    {"recipient": "13900000000", "outcome": "silent"},
    {"recipient": "139*", "outcome": "fail", "status": "REJECTD"},
    {"recipient": "*77", "outcome": "refuse", "code": 420, "text": "no route"},
    {"recipient": "+86*", "outcome": "deliver", "after": 0}
  ]})";
  gatewaysim::Options options = TestOptions();
  options.rules = std::make_shared<gatewaysim::Rules>(gatewaysim::Rules::FromFile(file.string()));
  fs::remove(file);
  auto simulator = StartSimulatorWith(options);
  const auto gateway = MakeGateway(simulator->BaseAddress());
  // The first matching rule decides; 13800000002 is no longer magic.
  const auto reply = Submit(gateway,
                            "13900000000,13912345678,13912345677,13800000077,+8613800000001,"
                            "13800000002",
                            "hi");
  EXPECT_EQ(reply.text, "100 1\n13800000077|420|no route");
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13912345678 REJECTD", "13912345677 REJECTD",
                                        "+8613800000001 DELIVRD", "13800000002 DELIVRD"}));
}

TEST(Rules, BadRulesAreNamed) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"[", "not JSON"},
      {"{}", "\"rules\" array"},
      {R"({"rules": [], "extra": 1})", "unknown key \"extra\""},
      {R"({"rules": [{"outcome": "deliver"}]})", "rule 1: \"recipient\" is missing"},
      {R"({"rules": [{"recipient": "1"}]})", "rule 1: \"outcome\" is missing"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver"}, {"recipient": "1*2", "outcome": "deliver"}]})",
       "rule 2: \"recipient\" must be a number"},
      {R"({"rules": [{"recipient": "1", "outcome": "vanish"}]})", "\"outcome\" must be"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": -1}]})", "\"after\""},
      {R"({"rules": [{"recipient": "1", "outcome": "fail", "status": "bad|status"}]})",
       "a status is"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "parts": []}]})", "\"parts\""},
      {R"({"rules": [{"recipient": "1", "outcome": "refuse"}]})", "needs a \"code\""},
      {R"({"rules": [{"recipient": "1", "outcome": "refuse", "code": 100}]})", "101 to 999"},
      // 2^32 + 101 and -(2^32) + 101: 101 once cut to 32 bits.
      {R"({"rules": [{"recipient": "1", "outcome": "refuse", "code": 4294967397}]})", "101 to 999"},
      {R"({"rules": [{"recipient": "1", "outcome": "refuse", "code": -4294967195}]})",
       "101 to 999"},
      {R"({"rules": [{"recipient": "1", "outcome": "refuse", "code": 18446744073709551717}]})",
       "101 to 999"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": 1E400}]})", "1E400"},
      {R"({"rules": [{"recipient": "1", "outcome": "refuse", "code": 300, "text": "a\nb"}]})",
       "one line"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "code": 300}]})", "refuse only"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "colour": "red"}]})",
       "unknown key \"colour\""},
  };
  for (const Case& c : cases) {
    try {
      gatewaysim::Rules::FromJson(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(gatewaysim::Rules::BuiltIn().rules().size(), 7u);
}

// Whatever is wrong in a rules file, the error names it.
TEST(Rules, ARulesFilesErrorNamesTheFile) {
  const fs::path file =
      fs::temp_directory_path() / ("morvix-bad-rules-" + std::to_string(::getpid()) + ".json");
  for (const char* json :
       {R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": 1E400}]})",
        R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": "5"}]})", "[1, 2",
        R"({"rules": [{"recipient": 5, "outcome": "deliver"}]})"}) {
    std::ofstream(file) << json;
    try {
      gatewaysim::Rules::FromFile(file.string());
      ADD_FAILURE() << "accepted: " << json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("rules file \"" + file.string() + "\": "),
                std::string::npos)
          << e.what();
    }
  }
  fs::remove(file);
}

}  // namespace
