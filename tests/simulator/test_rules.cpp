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

// The account whose reports the tests in this file fetch. A fetch hands each report over once, so
// a second fetch with these credentials sees only what became due since the first.
const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

// getline drops the newline and gives no extra entry for a final one, so "100 1\n" is one line and
// an empty text is none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty field between two bars is kept, but nothing is added after a bar that ends the line:
// "a||" gives "a" and "". Callers that count fields depend on this.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  return fields;
}

// Each report line's mobile with its status and, for a message in parts,
// "PART/PARTS": "13800000005 UNDELIV 2/2".
std::multiset<std::string> ReportsOf(const std::string& reply) {
  // A multiset ignores the order of the lines but still counts repeats, so a report sent twice
  // does not pass for one.
  std::multiset<std::string> reports;
  const auto lines = SplitLines(reply);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    // at() throws on a line with too few fields, which fails the test instead of reading past the
    // end.
    std::string entry = f.at(1) + " " + f.at(2);
    // Field 3 is the time, which differs from run to run and is skipped. Field 4 is there only for
    // a message in parts.
    if (f.size() > 4) entry += " " + f.at(4);
    reports.insert(entry);
  }
  return reports;
}

// Follows one submit from three sides: the reply to it, the reports fetched afterwards and the
// outcomes kept in the store. The silent number is visible only in the store.
TEST(Rules, MagicNumbersInAShortMessage) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  const auto reply =
      Submit(gateway, "13800000001,13800000002,13800000003,13800000007,13800138000", "hi");
  // In a submit's reply the number after 100 is the message id, here the first of a fresh
  // simulator. In a report reply it is the count of reports.
  ASSERT_EQ(reply.text, "100 1");
  const auto reports = gateway.GetReport(kDemo).text;
  // rfind with position 0 can match only at the start, so this is a prefix test. Five recipients
  // less the silent one make four reports.
  EXPECT_EQ(reports.rfind("100 4\n", 0), 0u) << reports;
  EXPECT_EQ(ReportsOf(reports),
            (std::multiset<std::string>{"13800000001 DELIVRD", "13800000002 UNDELIV",
                                        "13800000007 EXPIRED", "13800138000 DELIVRD"}));
  // 13800000003 is never reported.
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  // The store's outcomes are coarser than the statuses: UNDELIV and EXPIRED both count as
  // "failed", and the number without a report is kept as "unreported".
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
  // 200 characters split into 153 and 47, so two parts. Three recipients would give six reports,
  // but 13800000003 stays silent in a long message too, which leaves four.
  const auto reply =
      Submit(gateway, "13800000001,13800000005,13800000003", std::string(200, 'a'), "2000");
  ASSERT_EQ(reply.code, "100") << reply.text;
  const auto reports = gateway.GetReport(kDemo).text;
  // 13800000005 fails on its second part only, so the statuses of one recipient's parts can
  // differ.
  EXPECT_EQ(ReportsOf(reports),
            (std::multiset<std::string>{"13800000001 DELIVRD 1/2", "13800000001 DELIVRD 2/2",
                                        "13800000005 DELIVRD 1/2", "13800000005 UNDELIV 2/2"}));
  // Every line names the message, so a client can tie it to its submit.
  for (const std::string& line : SplitLines(reports)) {
    // The status line has no bar and is passed over; the check is for report lines only.
    if (line.find('|') != std::string::npos) {
      EXPECT_EQ(Fields(line).at(0), "1") << line;
    }
  }
}

// A refusal by rule depends on the company a number keeps: alone it fails the whole submit, among
// others it only adds a line to an accepted reply.
TEST(Rules, RefusedRecipients) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  // Alone: the submit is refused, with a code other than 100, and nothing kept.
  const auto alone = Submit(gateway, "13800000004", "hi");
  EXPECT_EQ(alone.text, "303 refused number: 13800000004");
  EXPECT_TRUE(simulator->store().Messages().empty());
  // Among others: accepted for them, and a line per refused number.
  const auto some = Submit(gateway, "13800000004,13800000001,13800000004", "hi");
  // The id is still 1, so the refused submit before it used none up. The refused number was sent
  // twice and gets two lines, one for each time it appears.
  EXPECT_EQ(some.text, "100 1\n13800000004|303|refused number\n13800000004|303|refused number");
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000001 DELIVRD"}));
}

TEST(Rules, ALateReportComesWhenItsTimeHasCome) {
  // The test keeps its own pointer to the clock it gives the simulator, so it can move time from
  // outside without sleeping.
  auto clock = std::make_shared<gatewaysim::ManualClock>();
  // The clock is the last argument, so the ones before it have to be written out; 10u << 20 is
  // 10485760 bytes, the bound on a request body.
  auto simulator = StartSimulator("", 0, 10u << 20, clock);
  const auto gateway = MakeGateway(simulator->BaseAddress());
  ASSERT_EQ(Submit(gateway, "13800000006,13800000001", "hi").code, "100");
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000001 DELIVRD"}));
  // The two steps bracket the due time: nothing has come at 29 seconds, and the report is there at
  // 29 + 2 = 31.
  clock->Advance(29);
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  clock->Advance(2);
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13800000006 DELIVRD"}));
}

// Report lines in the order they came: "ID|mobile|STATUS" and, for a
// message in parts, "|PART/PARTS" (the time left out).
std::vector<std::string> LinesInOrder(const std::string& reply) {
  // A vector, unlike the multiset in ReportsOf, keeps the order of arrival, which is what the
  // timeline and reverse-order tests check. The message id is kept as well, to tell apart reports
  // of different messages.
  std::vector<std::string> lines;
  const auto all = SplitLines(reply);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto f = Fields(all[i]);
    std::string line = f.at(0) + "|" + f.at(1) + "|" + f.at(2);
    if (f.size() > 4) line += "|" + f.at(4);
    lines.push_back(line);
  }
  return lines;
}

// Moves the simulator's clock with the test API, as a test suite would.
void Advance(const gatewaysim::Simulator& simulator, double seconds) {
  // The clock is moved over HTTP, so this works on a simulator that was started without a
  // ManualClock.
  httplib::Client http(simulator.BaseAddress());
  // to_string writes a double with six decimals, so 5 is sent as 5.000000, which is still a JSON
  // number.
  auto res = http.Post("/sim/api/clock", "{\"advance\": " + std::to_string(seconds) + "}",
                       "application/json");
  // The result is empty when no reply came, so it is checked before res->status is read. A failed
  // ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

// Starts a simulator on the usual test options with the given rules in place of the built-in ones.
// FromJson throws on bad rules, so a mistake in a test's JSON fails that test before anything
// starts.
std::unique_ptr<gatewaysim::Simulator> WithRules(const char* json) {
  gatewaysim::Options options = TestOptions();
  options.rules = std::make_shared<gatewaysim::Rules>(gatewaysim::Rules::FromJson(json));
  return StartSimulatorWith(options);
}

// A timeline: each step when its time comes, in order, with the clock moved
// instead of waited for; a step that names a part is for that part only.
TEST(Rules, ATimelineIsReportedStepByStep) {
  auto simulator = WithRules(R"({"rules": [
    {"recipient": "139*", "outcome": "deliver",
     "reports": [{"after": 5, "status": "ACCEPTD"}, {"after": 30, "status": "DELIVRD"}]},
    {"recipient": "137*", "outcome": "deliver",
     "reports": [{"after": 1, "status": "DELIVRD", "part": 1},
                 {"after": 2, "status": "UNDELIV", "part": 2}]}
  ]})");
  const auto gateway = MakeGateway(simulator->BaseAddress());
  ASSERT_EQ(Submit(gateway, "13900000001", "hi").text, "100 1");
  // Even the first step waits: its "after" is 5 and the clock has not moved yet.
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  Advance(*simulator, 5);
  EXPECT_EQ(LinesInOrder(gateway.GetReport(kDemo).text),
            (std::vector<std::string>{"1|13900000001|ACCEPTD"}));
  // 5 + 24 = 29 seconds since the submit, one short of the second step.
  Advance(*simulator, 24);
  EXPECT_EQ(gateway.GetReport(kDemo).code, "101");
  // At exactly 30 the step is due. This shows that "after" counts from the submit and not from the
  // step before, which would have made it 35.
  Advance(*simulator, 1);
  EXPECT_EQ(LinesInOrder(gateway.GetReport(kDemo).text),
            (std::vector<std::string>{"1|13900000001|DELIVRD"}));

  // Both steps at once when the clock passes both, the earlier first.
  ASSERT_EQ(Submit(gateway, "13900000002", "hi").text, "100 2");
  // The 137 rule names parts 1 and 2, so the message has to be long enough to have two.
  ASSERT_EQ(Submit(gateway, "13700000001", std::string(200, 'a'), "2000").code, "100");
  Advance(*simulator, 60);
  // Lines come by due time, not by message id: message 3 is due after 1 and 2 seconds, message 2
  // after 5 and 30, so the later submit is reported first.
  EXPECT_EQ(LinesInOrder(gateway.GetReport(kDemo).text),
            (std::vector<std::string>{"3|13700000001|DELIVRD|1/2", "3|13700000001|UNDELIV|2/2",
                                      "2|13900000002|ACCEPTD", "2|13900000002|DELIVRD"}));
  // RecentMessages(1) gives the newest message, number 3. One failed part is enough to make the
  // recipient's outcome "failed", although part 1 was delivered.
  const auto stored = simulator->store().RecentMessages(1);
  EXPECT_EQ(stored.at(0).outcomes.at(0).outcome, "failed");  // part 2 UNDELIV
}

// The magic numbers 13800000008 (a duplicate) and 13800000009 (parts in
// reverse), and an orphan: a report for a message id that was never sent.
TEST(Rules, DuplicatesOrphansAndPartsInReverse) {
  auto simulator = StartSimulator();
  const auto gateway = MakeGateway(simulator->BaseAddress());
  ASSERT_EQ(Submit(gateway, "13800000008,13800000009", std::string(200, 'a'), "2000").text,
            "100 1");
  // The duplicate repeats the whole run, 1/2 2/2 1/2 2/2, and does not double each part in place.
  // Recipients stay in the order they were submitted.
  EXPECT_EQ(LinesInOrder(gateway.GetReport(kDemo).text),
            (std::vector<std::string>{"1|13800000008|DELIVRD|1/2", "1|13800000008|DELIVRD|2/2",
                                      "1|13800000008|DELIVRD|1/2", "1|13800000008|DELIVRD|2/2",
                                      "1|13800000009|DELIVRD|2/2", "1|13800000009|DELIVRD|1/2"}));

  // A second simulator with its own store, so its ids have nothing to do with those above.
  auto orphans = WithRules(R"({"rules": [
    {"recipient": "*", "outcome": "fail", "status": "UNDELIV", "orphan": true}
  ]})");
  const auto other = MakeGateway(orphans->BaseAddress());
  const auto first = Submit(other, "13800138000", "hi").text;
  const auto second = Submit(other, "13800138001", "hi").text;
  // Fatal on purpose: the next line cuts off the four characters of "100 " and parses the rest,
  // which makes sense only for an accepted submit.
  ASSERT_EQ(first.rfind("100 ", 0), 0u);
  const std::int64_t id = std::stoll(first.substr(4));
  // The orphan's id was drawn from the same sequence: no message gets it.
  EXPECT_EQ(second, "100 " + std::to_string(id + 2));
  // Each submit takes two ids, its own and its orphan's. With a first id of 1 the lines carry 1,
  // 2, 3 and 4, where 2 and 4 are the orphans. An orphan names the same mobile and status as the
  // true report.
  EXPECT_EQ(LinesInOrder(other.GetReport(kDemo).text),
            (std::vector<std::string>{
                std::to_string(id) + "|13800138000|UNDELIV",
                std::to_string(id + 1) + "|13800138000|UNDELIV",
                std::to_string(id + 2) + "|13800138001|UNDELIV",
                std::to_string(id + 3) + "|13800138001|UNDELIV",
            }));
  const auto stored = orphans->store().RecentMessages(10);
  ASSERT_EQ(stored.size(), 2u);
  // RecentMessages lists the newest first, so back() is the first submit. Its orphan is filed
  // under that message although the id it reports, id + 1, belongs to none.
  const auto& reports = stored.back().outcomes.at(0).reports;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].orphan);
  EXPECT_TRUE(reports[1].orphan);
  EXPECT_EQ(reports[1].reportedId, id + 1);
}

TEST(Rules, ARulesFileReplacesTheBuiltInSet) {
  // The process id in the name keeps test runs that go on at the same time from using one
  // another's file.
  const fs::path file =
      fs::temp_directory_path() / ("morvix-rules-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, destroyed at the end of the statement; that flushes and closes the
  // file before FromFile reads it.
  std::ofstream(file) << R"({"rules": [
    {"recipient": "13900000000", "outcome": "silent"},
    {"recipient": "139*", "outcome": "fail", "status": "REJECTD"},
    {"recipient": "*77", "outcome": "refuse", "code": 420, "text": "no route"},
    {"recipient": "+86*", "outcome": "deliver", "after": 0}
  ]})";
  gatewaysim::Options options = TestOptions();
  options.rules = std::make_shared<gatewaysim::Rules>(gatewaysim::Rules::FromFile(file.string()));
  // The rules are in memory by now, so the file can go before the simulator starts.
  fs::remove(file);
  auto simulator = StartSimulatorWith(options);
  const auto gateway = MakeGateway(simulator->BaseAddress());
  // The first matching rule decides; 13800000002 is no longer magic.
  const auto reply = Submit(gateway,
                            "13900000000,13912345678,13912345677,13800000077,+8613800000001,"
                            "13800000002",
                            "hi");
  // 13912345677 also ends in 77 but is not refused, because "139*" stands before "*77" in the
  // file.
  EXPECT_EQ(reply.text, "100 1\n13800000077|420|no route");
  // 13900000000 is missing because its silent rule comes before "139*"; swapping the two would get
  // it REJECTD. 13800000002 matches no rule, and such a number is delivered.
  EXPECT_EQ(ReportsOf(gateway.GetReport(kDemo).text),
            (std::multiset<std::string>{"13912345678 REJECTD", "13912345677 REJECTD",
                                        "+8613800000001 DELIVRD", "13800000002 DELIVRD"}));
}

TEST(Rules, BadRulesAreNamed) {
  // error is a piece of the expected message, not the whole of it, so the wording around it can
  // change.
  struct Case {
    const char* json;
    const char* error;
  };
  // A bar in a status would split a report line into wrong fields, and a newline in a refusal text
  // would break the one-line-per-number reply. 18446744073709551717 is 2^64 + 101, which is 101
  // again once cut to 64 bits. 1E400 is beyond the range of a double.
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
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "reports": []}]})",
       "\"reports\" must be a list of steps"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "reports": [{"status": "DELIVRD"}]}]})",
       "needs \"after\""},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "reports": [{"after": 1}]}]})",
       "needs a \"status\""},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "reports": [{"after": 1, "status": "DELIVRD", "part": 0}]}]})",
       "\"part\" must be a part number"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "reports": [{"after": 1, "status": "X", "when": 2}]}]})",
       "unknown key \"when\" in \"reports\""},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": 1, "reports": [{"after": 1, "status": "X"}]}]})",
       "give \"reports\", or"},
      {R"({"rules": [{"recipient": "1", "outcome": "silent", "duplicate": true}]})",
       "\"duplicate\" is for deliver and fail only"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "orphan": "yes"}]})",
       "\"orphan\" must be true or false"},
      {R"({"rules": [{"recipient": "1", "outcome": "deliver", "parts_order": "random"}]})",
       "\"parts_order\" must be forward or reverse"},
  };
  for (const Case& c : cases) {
    try {
      gatewaysim::Rules::FromJson(c.json);
      // Not fatal, so the cases that follow still run when one is wrongly accepted.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Pins the size of the built-in set: a rule added to it or taken from it has to change this
  // number too.
  EXPECT_EQ(gatewaysim::Rules::BuiltIn().rules().size(), 9u);
}

// Whatever is wrong in a rules file, the error names it.
TEST(Rules, ARulesFilesErrorNamesTheFile) {
  const fs::path file =
      fs::temp_directory_path() / ("morvix-bad-rules-" + std::to_string(::getpid()) + ".json");
  // The four texts go wrong in different ways: a number too large for a double, a string where a
  // number belongs, JSON that breaks off, and a number where a string belongs.
  for (const char* json :
       {R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": 1E400}]})",
        R"({"rules": [{"recipient": "1", "outcome": "deliver", "after": "5"}]})", "[1, 2",
        R"({"rules": [{"recipient": 5, "outcome": "deliver"}]})"}) {
    // Opening the stream truncates the file, so each round sees its own text only.
    std::ofstream(file) << json;
    try {
      gatewaysim::Rules::FromFile(file.string());
      ADD_FAILURE() << "accepted: " << json;
    } catch (const std::runtime_error& e) {
      // The path is expected in quotes and followed by a colon, with the actual complaint after
      // it.
      EXPECT_NE(std::string(e.what()).find("rules file \"" + file.string() + "\": "),
                std::string::npos)
          << e.what();
    }
  }
  fs::remove(file);
}

}  // namespace
