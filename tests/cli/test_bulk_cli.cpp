// morvix bulk run as a process against the simulator: a GB18030 sheet's
// plan and its figures; a run killed with SIGKILL while submits are in
// flight, then run again: no row stored twice, the rows in flight uncertain
// and not sent again; Ctrl+C and the resumed run; the plans refused before
// anything is sent; the input written back with its outcome, read by
// Python's csv module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Process.h"
#include "support/CsvReadBack.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "mobile,name" and `rows` rows, numbers from 13900000000 up: each row its
// own text, so each its own submit.
std::string Sheet(int rows) {
  std::string csv = "mobile,name\n";
  for (int i = 0; i < rows; ++i) {
    csv += std::to_string(13900000000LL + i) + ",N" + std::to_string(i) + "\n";
  }
  return csv;
}

class BulkCli : public ::testing::Test {
 protected:
  BulkCli() : simulator_(StartSimulator()) {}

  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", temp_ / "home"},
            {"XDG_CACHE_HOME", temp_ / "cache"},
            {"MORVIX_JOURNAL", Journal()},
            {"MORVIX_GATEWAY", simulator_->BaseAddress()},
            {"MORVIX_CORP", kDemoCorp},
            {"MORVIX_LOGIN", kDemoLogin},
            {"MORVIX_PASSWORD", kDemoPassword},
            {"NO_PROXY", "*"}};
  }
  Finished Morvix(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    Child child(MORVIX_CLI, args, env);
    return child.Wait();
  }
  Finished Morvix(const std::vector<std::string>& args) { return Morvix(args, Env()); }
  std::string Journal() const { return temp_ / "journal.sqlite3"; }

  // The numbers the simulator stored, each with how many times.
  std::map<std::string, int> Stored() {
    std::map<std::string, int> stored;
    for (const auto& m : simulator_->store().Messages()) {
      for (const std::string& r : m.recipients) ++stored[r];
    }
    return stored;
  }

  // A plan of the sheet, made by morvix; gives its file.
  std::string Plan(const std::string& sheet, const std::string& name = "sheet.csv") {
    const std::string file = temp_.Write(name, sheet);
    const Finished planned = Morvix({"bulk", "plan", file, "--template", "Dear {name}"});
    EXPECT_EQ(planned.exitCode, 0) << planned.err;
    return file + ".plan.json";
  }

  TempDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
};

// The sheet as a Chinese spreadsheet program saves it: GB18030, CR LF. The
// bytes are iconv's (printf ... | iconv -f UTF-8 -t GB18030):
//   row 1  手机号,姓名,订单
//   row 2  13800000001,张三,A-1
//   row 3  138 0000-0002,李四,A-2     spaces and hyphens go: 13800000002
//   row 4  1.38E+10,王五,A-3          a spreadsheet's scientific form: refused
//   row 5  13800000001,张三,A-1       row 2 again: a duplicate
//   row 6  13900000009,Tom,B-7        on the skip list
//   row 7  13800138000.0,赵六,A-4     a number cell's ".0": refused
TEST_F(BulkCli, APlanOfAGb18030SheetHasItsFiguresAndIsWrittenMode600) {
  const std::string sheet =
      temp_.Write("customers.csv",
                  "\xCA\xD6\xBB\xFA\xBA\xC5,\xD0\xD5\xC3\xFB,\xB6\xA9\xB5\xA5\r\n"
                  "13800000001,\xD5\xC5\xC8\xFD,A-1\r\n"
                  "138 0000-0002,\xC0\xEE\xCB\xC4,A-2\r\n"
                  "1.38E+10,\xCD\xF5\xCE\xE5,A-3\r\n"
                  "13800000001,\xD5\xC5\xC8\xFD,A-1\r\n"
                  "13900000009,Tom,B-7\r\n"
                  "13800138000.0,\xD5\xD4\xC1\xF9,A-4\r\n");
  const std::string skip = temp_.Write("skip.txt", "# unsubscribed\n139 0000 0009\n");
  const Finished planned =
      Morvix({"bulk", "plan", sheet, "--template", "{姓名}您好，订单{订单}今天发货", "--skip-file",
              skip, "--json"});
  ASSERT_EQ(planned.exitCode, 0) << planned.err;
  const Json j = Json::parse(planned.out);
  EXPECT_EQ(j["encoding"], "GB18030");
  EXPECT_EQ(j["number_column"], "手机号");
  EXPECT_EQ(j["rows"], 6);
  EXPECT_EQ(j["planned"], 2);
  EXPECT_EQ(j["messages"], 2);
  EXPECT_EQ(j["parts"], 2);      // each a short UCS-2 text: one part
  EXPECT_EQ(j["ucs2_rows"], 2);  // Chinese: UCS-2
  EXPECT_EQ(j["refused_rows"], 4);
  ASSERT_EQ(j["refused"].size(), 3u) << j["refused"].dump();
  const struct {
    const char* reason;
    std::vector<int> rows;
  } groups[] = {{"bad number", {4, 7}}, {"duplicate", {5}}, {"skip list", {6}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(j["refused"][i]["reason"], groups[i].reason);
    std::vector<int> rows;
    for (const Json& r : j["refused"][i]["first"]) rows.push_back(r["row"]);
    EXPECT_EQ(rows, groups[i].rows) << groups[i].reason;
  }
  EXPECT_NE(j["refused"][0]["first"][0]["detail"].get<std::string>().find("scientific"),
            std::string::npos);
  const std::string planFile = sheet + ".plan.json";
  EXPECT_EQ(j["plan"], planFile);
  struct stat st {};
  ASSERT_EQ(::stat(planFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Finished sent = Morvix({"bulk", "run", planFile});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  // printf '张三您好，订单A-1今天发货' is what row 2 sends.
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].msg, "张三您好，订单A-1今天发货");
  EXPECT_EQ(Stored(), (std::map<std::string, int>{{"13800000001", 1}, {"13800000002", 1}}));
}

// 200 rows, 8 exchanges at once, every submit's reply held back 200 ms by
// the simulator; killed once 100 are stored.
TEST_F(BulkCli, ARunKilledWithSubmitsInFlightIsResumedWithNoRowSentTwice) {
  const std::string plan = Plan(Sheet(200));
  std::string error;
  const int delay = simulator_->faults().Add(*gatewaysim::ParseFault("submit:delay=200", &error));
  {
    Child run(MORVIX_CLI, {"bulk", "run", plan, "--concurrency", "8"}, Env());
    while (simulator_->store().Counts(kDemoCorp, 0).messages < 100)
      std::this_thread::sleep_for(2ms);
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.Wait().exitCode, 128 + SIGKILL);
  }
  simulator_->faults().Remove(delay);

  // What the killed run left: rows sending (in flight), the rest planned.
  std::set<int> inFlight;
  std::size_t planned = 0;
  {
    const Finished status = Morvix({"bulk", "status", plan, "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    const Json s = Json::parse(status.out);
    for (const Json& row : s["rows"]) {
      if (row["state"] == "sending") inFlight.insert(row["row"].get<int>());
      if (row["state"] == "planned") ++planned;
    }
  }
  ASSERT_FALSE(inFlight.empty());
  {
    // The summary line counts the rows in flight as sending, not as not sent.
    const Finished status = Morvix({"bulk", "status", plan});
    const std::string line =
        std::to_string(inFlight.size()) + " sending, " + std::to_string(planned) + " not sent\n";
    EXPECT_NE(status.out.find(line), std::string::npos) << status.out;
  }
  const std::size_t storedAtKill = simulator_->store().Messages().size();

  const Finished resumed = Morvix({"bulk", "run", plan, "--concurrency", "8", "--json"});
  const Json r = Json::parse(resumed.out);
  EXPECT_EQ(r["submits"], planned);  // only the rows never sent
  EXPECT_EQ(r["rows"]["accepted"].get<std::size_t>() + r["rows"]["uncertain"].get<std::size_t>(),
            200u);
  std::set<int> uncertain;
  for (const Json& row : r["uncertain_rows"]) uncertain.insert(row.get<int>());
  EXPECT_EQ(uncertain, inFlight);
  EXPECT_EQ(resumed.exitCode, 3) << resumed.err;  // uncertain rows are not all accepted
  EXPECT_NE(resumed.err.find("uncertain"), std::string::npos) << resumed.err;

  const std::map<std::string, int> stored = Stored();
  EXPECT_EQ(simulator_->store().Messages().size(), storedAtKill + planned);
  for (const auto& [number, times] : stored) EXPECT_EQ(times, 1) << number;
  // Every accepted row is stored, once.
  const Json s = Json::parse(Morvix({"bulk", "status", plan, "--json"}).out);
  for (const Json& row : s["rows"]) {
    if (row["state"] == "accepted") {
      EXPECT_EQ(stored.count(row["number"]), 1u) << row.dump();
    }
  }
  // A third run sends nothing more.
  const Json third = Json::parse(Morvix({"bulk", "run", plan, "--json"}).out);
  EXPECT_EQ(third["submits"], 0);
}

TEST_F(BulkCli, CtrlCStopsARunThatThenResumes) {
  const std::string plan = Plan(Sheet(30));
  std::string error;
  const int delay = simulator_->faults().Add(*gatewaysim::ParseFault("submit:delay=100", &error));
  Finished interrupted;
  {
    Child run(MORVIX_CLI, {"bulk", "run", plan, "--concurrency", "2"}, Env());
    while (simulator_->store().Counts(kDemoCorp, 0).messages < 4) std::this_thread::sleep_for(2ms);
    ::kill(run.pid(), SIGINT);
    interrupted = run.Wait();
  }
  simulator_->faults().Remove(delay);
  EXPECT_EQ(interrupted.exitCode, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("again to send them"), std::string::npos) << interrupted.err;
  // Said once: not also as "cancelled; the run can be started again".
  EXPECT_EQ(interrupted.err.find("started again"), std::string::npos) << interrupted.err;
  const std::size_t before = simulator_->store().Messages().size();
  EXPECT_LT(before, 30u);

  const Finished resumed = Morvix({"bulk", "run", plan});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(Stored().size(), 30u);
  for (const auto& [number, times] : Stored()) EXPECT_EQ(times, 1) << number;
}

TEST_F(BulkCli, PlansThatMustNotRunAreRefusedBeforeAnythingIsSent) {
  const std::string plan = Plan(Sheet(2));
  std::string edited = ReadFile(plan);
  edited.replace(edited.find("13900000001"), 11, "13900000002");
  const std::string editedPlan = temp_.Write("edited.plan.json", edited);

  auto otherAccount = Env();
  otherAccount["MORVIX_CORP"] = "1002";
  otherAccount["MORVIX_LOGIN"] = "测试员";
  otherAccount["MORVIX_PASSWORD"] = "mima8888";
  auto journalOff = Env();
  journalOff["MORVIX_JOURNAL"] = "off";

  const int lockFd = ::open(temp_.Write("held.plan.json", ReadFile(plan)).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {"edited", {"bulk", "run", editedPlan}, Env(), "changed after it was made"},
      {"the sheet given for its plan",
       {"bulk", "run", temp_ / "sheet.csv"},
       Env(),
       "not a bulk plan (not JSON): give the file \"morvix bulk plan\" wrote"},
      {"run elsewhere", {"bulk", "run", temp_ / "held.plan.json"}, Env(), "another run"},
      {"another account", {"bulk", "run", plan}, otherAccount, "made for the account"},
      {"journal off", {"bulk", "run", plan}, journalOff, "needs the journal"},
      {"--no-journal", {"--no-journal", "bulk", "run", plan}, Env(), "needs the journal"},
      {"--no-journal, status",
       {"--no-journal", "bulk", "status", plan},
       Env(),
       "needs the journal"},
      {"no number column",
       {"bulk", "plan", temp_.Write("a.csv", "who,text\nx,y\n"), "--text-column", "text"},
       Env(),
       "columns: who, text"},
      {"no such placeholder",
       {"bulk", "plan", temp_.Write("b.csv", Sheet(1)), "--template", "Hi {nmae}"},
       Env(),
       "{nmae} names no column"},
      {"no text", {"bulk", "plan", temp_.Write("c.csv", Sheet(1))}, Env(), "give the text once"},
      {"neither UTF-8 nor GB18030",
       {"bulk", "plan", temp_.Write("d.csv", "ab\xFF\xFF"), "--text-column", "x"},
       Env(),
       "offset 2"},
  };
  for (const auto& c : cases) {
    const Finished f = Morvix(c.args, c.env);
    EXPECT_EQ(f.exitCode, 2) << c.what << ": " << f.err;
    EXPECT_NE(f.err.find(c.says), std::string::npos) << c.what << ": " << f.err;
  }
  ::close(lockFd);
  EXPECT_TRUE(simulator_->store().Messages().empty());
}

// The outcome beside each row, as a spreadsheet program gets it; read back
// by Python's csv module, not by our own reader.
TEST_F(BulkCli, TheStatusAsCsvIsTheInputWithItsOutcomeAndIsRefusedForAChangedInput) {
  const std::string input = "mobile,name\n13800000001,\"Li, Lei\"\n13800000004,=1+1\n";
  const std::string plan = Plan(input);
  const Finished run = Morvix({"bulk", "run", plan});
  EXPECT_EQ(run.exitCode, 1) << run.err;  // 13800000004 is refused by the simulator
  // --journal names another journal, where this plan has not run.
  const Finished elsewhere =
      Morvix({"--journal", temp_ / "other.sqlite3", "bulk", "status", plan, "--json"});
  ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  // Parsed into a variable first: a range-for over a member of the
  // temporary would walk a document already destroyed.
  const Json elsewhereStatus = Json::parse(elsewhere.out);
  for (const Json& row : elsewhereStatus.at("rows")) EXPECT_EQ(row["state"], "planned");
  struct stat locks {};  // the plans' locks, private beside the journal
  ASSERT_EQ(::stat((temp_ / "bulk-runs").c_str(), &locks), 0);
  EXPECT_EQ(locks.st_mode & 0777, 0700u);
  const Json status = Json::parse(Morvix({"bulk", "status", plan, "--json"}).out);
  const std::string id = status["rows"][0]["message_id"];
  ASSERT_FALSE(id.empty());

  const std::string out = temp_ / "outcome.csv";
  const Finished csv = Morvix({"bulk", "status", plan, "--format", "csv", "--excel", "-o", out});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Finished read = CsvRowsInPython(out);
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const Json rows = Json::parse(read.out);
  EXPECT_EQ(rows, Json::parse(R"([
    ["mobile", "name", "state", "message_id", "delivery", "status_word", "detail"],
    ["13800000001", "Li, Lei", "accepted", ")" +
                              id + R"(", "pending", "", ""],
    ["13800000004", "'=1+1", "refused", "", "refused", "", "303 refused number: 13800000004"]
  ])"));

  temp_.Write("sheet.csv", input + "13800000005,late\n");
  const Finished changed = Morvix({"bulk", "status", plan, "--format", "csv"});
  EXPECT_EQ(changed.exitCode, 2);
  EXPECT_NE(changed.err.find("no longer the one the plan was made from"), std::string::npos)
      << changed.err;
}

}  // namespace
