// A bulk plan's run against the simulator in this process: every row sent
// once and a run started again sending nothing; rows left sending settled
// by their submission; uncertain rows kept back; rows of the same input
// accepted under another plan skipped; the account refused, the throttle
// and a refused connection; the pace on a clock the test moves; a run that
// cannot start; the plan's locks; a cancel with exchanges in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Journal.h"
#include "bulk/Plan.h"
#include "bulk/Run.h"
#include "bulk/Spreadsheet.h"
#include "bulk/Template.h"
#include "cli/Process.h"
#include "journal/JournalFixture.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace compose::bulk;
using journal::PlanRowState;
using testsupport::kDemoCorp;
using testsupport::kDemoLogin;
using testsupport::kDemoPassword;
using Ending = RunResult::Ending;
using namespace std::chrono_literals;

const UntTavrel::Credentials kDemo{kDemoCorp, kDemoLogin, kDemoPassword};

UntTavrel::Gateway GatewayAt(const std::string& address) {
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = address;
  settings.codePage = "CP936";
  settings.stallTimeout = 10s;
  std::string error;
  auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) throw std::runtime_error(error);
  return *gateway;
}

// The plan of a sheet "mobile,name" with the text "Dear {name}" (or one
// column "mobile,text"), for the demo account at `gateway`.
Plan PlanOf(const std::string& csv, const std::string& gateway, std::size_t batch = 100,
            const std::string& input = "input-1") {
  const auto table = ReadTable(csv, ',');
  if (!std::holds_alternative<Table>(table)) throw std::runtime_error("bad sheet");
  const Table& t = std::get<Table>(table);
  RowSource source;
  source.numberColumn = 0;
  if (t.header[1] == "text") {
    source.textColumn = 1;
  } else {
    source.text = std::get<Template>(Template::Parse("Dear {name}", t.header));
  }
  PlanSettings settings;
  settings.gateway = gateway;
  settings.corpId = kDemoCorp;
  settings.loginName = kDemoLogin;
  settings.codePage = "CP936";
  settings.batch = batch;
  PlanInput in;
  in.sha256 = input;
  return MakePlan(t, source, {}, settings, in, *UntTavrel::CodePage::Open("CP936"));
}

// "mobile,name" and `rows` rows of numbers from 13900000000 up.
std::string Sheet(int rows) {
  std::string csv = "mobile,name\n";
  for (int i = 0; i < rows; ++i) {
    csv += std::to_string(13900000000LL + i) + ",N" + std::to_string(i) + "\n";
  }
  return csv;
}

std::map<int, PlanRowState> States(journal::Journal& j, const Plan& plan) {
  std::map<int, PlanRowState> states;
  const auto rows = j.PlanRows(PlanId(plan));
  for (const auto& v : *rows) states[v.row] = v.state;
  return states;
}

std::int64_t StoredRecipients(gatewaysim::Simulator& sim) {
  return sim.store().Counts(kDemoCorp, 0).recipients;
}

// A clock that moves only when the run waits, and moves the simulator's
// clock along with it; it records every wait.
class TestClock final : public RunClock {
 public:
  explicit TestClock(gatewaysim::ManualClock* simulator = nullptr) : simulator_(simulator) {}
  Clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void WaitUntil(Clock::time_point until, const std::function<bool()>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    waits.push_back(until - Clock::time_point{});
    if (until > now_) {
      if (simulator_) simulator_->Advance(std::chrono::duration<double>(until - now_).count());
      now_ = until;
    }
  }
  std::vector<Clock::duration> waits;  // each wait's end, from the clock's start

 private:
  std::mutex mutex_;
  Clock::time_point now_{};
  gatewaysim::ManualClock* simulator_;
};

struct BulkRunFixture : ::testing::Test {
  testsupport::TempFolder folder;
  journal::Journal journal = testsupport::OpenJournal(folder.path() / "journal.sqlite3");

  RunJob Job(const Plan& plan) {
    RunJob job;
    job.journal = &journal;
    job.planId = PlanId(plan);
    return job;
  }

  // A simulator that lets one submit a second through and answers 310 to
  // the rest, on a manual clock that a run's TestClock moves with its own.
  struct Throttling {
    std::shared_ptr<gatewaysim::ManualClock> clock;
    std::unique_ptr<gatewaysim::Simulator> sim;
  };
  Throttling ThrottlingSimulator() {
    Throttling t;
    t.clock = std::make_shared<gatewaysim::ManualClock>();
    t.sim = testsupport::StartSimulator("", 0, 10u << 20, t.clock);
    std::string error;
    t.sim->faults().Add(*gatewaysim::ParseFault("submit:throttle=1", &error));
    return t;
  }
};

TEST(BulkRunVerdict, EachWayASubmitEndsDecidesWhatTheRunDoes) {
  using UntTavrel::Outcome;
  using UntTavrel::TransportKind;
  const struct {
    const char* what;
    Outcome outcome;
    std::string code;
    int status;
    TransportKind transport;
    bool sent;
    SubmitVerdict verdict;
  } cases[] = {
      {"100 with an id", Outcome::Replied, "100", 200, TransportKind::None, true,
       SubmitVerdict::Accepted},
      {"303 refused number", Outcome::Replied, "303", 200, TransportKind::None, true,
       SubmitVerdict::Refused},
      {"310 throttled", Outcome::Replied, "310", 200, TransportKind::None, true,
       SubmitVerdict::Throttled},
      {"201 unknown CorpID", Outcome::Replied, "201", 200, TransportKind::None, true,
       SubmitVerdict::AccountRefused},
      {"203 wrong password", Outcome::Replied, "203", 200, TransportKind::None, true,
       SubmitVerdict::AccountRefused},
      {"215 challenge of another session", Outcome::Replied, "215", 200, TransportKind::None, true,
       SubmitVerdict::AccountRefused},
      {"216 is no account code", Outcome::Replied, "216", 200, TransportKind::None, true,
       SubmitVerdict::Refused},
      {"connection refused", Outcome::Transport, "", 0, TransportKind::Refused, false,
       SubmitVerdict::Retry},
      {"name not found", Outcome::Transport, "", 0, TransportKind::NameNotFound, false,
       SubmitVerdict::Retry},
      {"no TLS handshake", Outcome::Transport, "", 0, TransportKind::Tls, false,
       SubmitVerdict::NotSent},
      {"sent, then a stall", Outcome::Transport, "", 0, TransportKind::StallTimeout, true,
       SubmitVerdict::Uncertain},
      {"the challenge got a 503", Outcome::HttpError, "", 503, TransportKind::None, false,
       SubmitVerdict::Retry},
      {"the challenge got a 404", Outcome::HttpError, "", 404, TransportKind::None, false,
       SubmitVerdict::NotSent},
      {"the submit got a 403", Outcome::HttpError, "", 403, TransportKind::None, true,
       SubmitVerdict::Refused},
      {"the submit got a 502", Outcome::HttpError, "", 502, TransportKind::None, true,
       SubmitVerdict::Uncertain},
      {"cancelled after sending", Outcome::Cancelled, "", 0, TransportKind::None, true,
       SubmitVerdict::Uncertain},
      {"cancelled before sending", Outcome::Cancelled, "", 0, TransportKind::None, false,
       SubmitVerdict::NotSent},
      {"the journal could not be written", Outcome::LocalFailure, "", 0, TransportKind::None, false,
       SubmitVerdict::LocalFailure},
  };
  for (const auto& c : cases) {
    compose::SendResult result;
    result.reply.outcome = c.outcome;
    result.reply.code = c.code;
    result.reply.text = c.code.empty() ? "failed" : c.code + " text";
    result.reply.httpStatus = c.status;
    result.reply.transport = c.transport;
    result.reply.requestSent = c.sent;
    if (c.code == "100") result.messageId = "7";
    EXPECT_EQ(JudgeSubmit(result), c.verdict) << c.what;
  }
}

// The run writes its rows as sending in the submit's last step before the
// request; when that fails, nothing goes.
TEST_F(BulkRunFixture, AStepBeforeSendingThatFailsStopsTheSubmit) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  compose::JobHooks hooks;
  hooks.journal = &journal;
  std::optional<std::int64_t> given;
  hooks.beforeSending = [&](std::int64_t id) {
    given = id;
    return std::string("the rows could not be written");
  };
  UntTavrel::Submission submission;
  submission.Mobs = "13800000001";
  submission.Msg = "hello";
  const compose::SendResult result = compose::Submit(gateway, kDemo, submission, hooks);
  EXPECT_EQ(result.reply.outcome, UntTavrel::Outcome::LocalFailure);
  EXPECT_EQ(result.reply.text, "the rows could not be written");
  ASSERT_TRUE(given);
  EXPECT_EQ(result.journalId, given);
  journal::MessageQuery query;
  query.journalId = *given;
  const auto messages = journal.Messages(query);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front().state, journal::SubmissionState::NotSent);
  EXPECT_EQ(StoredRecipients(*sim), 0);
}

// The rows a run killed in the middle of a journal write wrote there
// (bulk_killed_in_a_group): "sending N ..." and "ended N ...".
std::map<std::string, std::set<int>> RowsOfTheWrite(const std::string& file) {
  std::map<std::string, std::set<int>> rows;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    for (int row; words >> row;) rows[what].insert(row);
  }
  return rows;
}

// A submit's end is written with the next submit's beginning, and the
// writes of exchanges that arrive together share one commit. A run killed
// in such a write, before its commit or just after it (before its requests
// went), then run again: no row is stored twice; the rows whose outcome
// was lost are uncertain and not sent again; the rows whose beginning was
// lost are sent by the second run, those whose beginning was committed
// and whose request never went are uncertain and never sent.
TEST_F(BulkRunFixture, ARunKilledInTheMiddleOfAGroupedWriteSendsNoRowTwice) {
  const struct {
    const char* when;
    bool committed;
  } cases[] = {{"before-commit", false}, {"after-commit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto sim = testsupport::StartSimulator();
    const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
    const Plan plan = PlanOf(Sheet(40), gateway.BaseAddress(), 100, std::string("in-") + c.when);
    const std::string planFile = folder.path() / (std::string(c.when) + ".plan.json");
    ASSERT_EQ(WritePlanFile(planFile, plan), "");
    const std::string rowsFile = folder.path() / (std::string(c.when) + ".rows");
    {
      testsupport::Child child(
          BULK_KILLED_IN_A_GROUP,
          {planFile, (folder.path() / "journal.sqlite3").string(), c.when, "6", rowsFile},
          {{"MORVIX_PASSWORD", kDemoPassword}, {"NO_PROXY", "*"}});
      const testsupport::Finished killed = child.Wait();
      ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    }
    const auto write = RowsOfTheWrite(rowsFile);
    const std::set<int> sending = write.count("sending") ? write.at("sending") : std::set<int>{};
    const std::set<int> ended = write.count("ended") ? write.at("ended") : std::set<int>{};
    ASSERT_FALSE(sending.empty());
    ASSERT_FALSE(ended.empty());

    // What the kill left: the ended rows' outcome lost (before the commit)
    // or written; the sending rows planned (their beginning lost) or
    // sending, and none of them on the wire.
    const std::map<int, PlanRowState> left = States(journal, plan);
    for (int row : ended) {
      EXPECT_EQ(left.at(row), c.committed ? PlanRowState::Accepted : PlanRowState::Sending) << row;
    }
    for (int row : sending) {
      EXPECT_EQ(left.at(row), c.committed ? PlanRowState::Sending : PlanRowState::Planned) << row;
    }
    std::map<std::string, int> stored;
    for (const auto& m : sim->store().Messages()) {
      for (const std::string& r : m.recipients) ++stored[r];
    }
    for (int row : sending) EXPECT_EQ(stored.count(plan.rows[row - 2].number), 0u) << row;

    const RunResult again = RunPlan(gateway, kDemo, plan, Job(plan));
    EXPECT_EQ(again.rows.accepted + again.rows.uncertain, 40u);
    const std::set<int> uncertain(again.uncertainRows.begin(), again.uncertainRows.end());
    std::set<int> expected;  // at least: the ended rows lost, or the sending rows committed
    for (int row : c.committed ? sending : ended) expected.insert(row);
    for (int row : expected) EXPECT_EQ(uncertain.count(row), 1u) << row;
    stored.clear();
    for (const auto& m : sim->store().Messages()) {
      for (const std::string& r : m.recipients) ++stored[r];
    }
    for (const auto& [number, times] : stored) EXPECT_EQ(times, 1) << number;
    const std::map<int, PlanRowState> after = States(journal, plan);
    for (const auto& r : plan.rows) {
      const bool isStored = stored.count(r.number) == 1;
      if (after.at(r.row) == PlanRowState::Accepted) {
        EXPECT_TRUE(isStored) << r.row;
      }
      if (c.committed && sending.count(r.row)) {
        EXPECT_FALSE(isStored) << r.row;
      }
      if (!c.committed && sending.count(r.row)) {
        EXPECT_EQ(after.at(r.row), PlanRowState::Accepted) << r.row;
      }
    }
    // Nothing more is sent without --resend-uncertain.
    EXPECT_EQ(RunPlan(gateway, kDemo, plan, Job(plan)).submits, 0u);
  }
}

// 12 rows: 8 of their own text, 3 that share one text and go in one submit
// with 13800000004 (which the simulator refuses), and a bad number.
TEST_F(BulkRunFixture, EveryRowIsSentOnceAndARunStartedAgainSendsNothing) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  std::string csv = "mobile,text\n";
  for (int i = 0; i < 8; ++i)
    csv += std::to_string(13900000000LL + i) + ",own " + std::to_string(i) + "\n";
  csv += "13800000001,shared\n13800000004,shared\n13800000002,shared\n1.38E+10,shared\n";
  const Plan plan = PlanOf(csv, gateway.BaseAddress());
  ASSERT_EQ(Totals(plan).messages, 9u);

  RunJob job = Job(plan);
  job.concurrency = 4;
  std::vector<RunProgress> seen;
  job.progress = [&](const RunProgress& p) { seen.push_back(p); };
  const RunResult first = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(first.ending, Ending::Finished) << first.message;
  EXPECT_EQ(first.submits, 9u);
  EXPECT_EQ(first.rows.accepted, 10u);
  EXPECT_EQ(first.rows.refused, 1u);
  EXPECT_EQ(first.rows.skipped, 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().rowsDone, 11u);
  EXPECT_EQ(seen.back().rowsToSend, 11u);
  EXPECT_EQ(StoredRecipients(*sim), 11);

  const auto rows = *journal.PlanRows(PlanId(plan));
  const auto refused = std::find_if(rows.begin(), rows.end(),
                                    [](const auto& v) { return v.mobile == "13800000004"; });
  ASSERT_NE(refused, rows.end());
  EXPECT_EQ(refused->state, PlanRowState::Refused);
  EXPECT_EQ(refused->detail, "303 refused number");
  EXPECT_EQ(rows.front().state, PlanRowState::Accepted);
  EXPECT_FALSE(rows.front().messageId.empty());
  EXPECT_EQ(rows.back().detail.rfind("bad number: ", 0), 0u) << rows.back().detail;

  const RunResult again = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(again.ending, Ending::Finished);
  EXPECT_EQ(again.submits, 0u);
  EXPECT_EQ(StoredRecipients(*sim), 11);
}

// Rows left sending by a run that ended before writing what became of
// them: the journal's submissions settle them.
TEST_F(BulkRunFixture, RowsLeftSendingTakeTheirSubmissionsStateAndUncertainOnesWait) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan plan = PlanOf(Sheet(4), gateway.BaseAddress());
  const std::string id = PlanId(plan);
  const journal::Account who{gateway.BaseAddress(), kDemoCorp, kDemoLogin};
  std::vector<journal::PlanRowEntry> entries;
  for (const auto& r : plan.rows) entries.push_back({r.row, r.number, PlanRowState::Planned, ""});
  ASSERT_TRUE(journal.AddPlan(who, id, plan.input.sha256, entries));
  auto leftSending = [&](int row, std::optional<journal::SubmissionState> ended) {
    const auto begun = journal.BeginSubmission(
        who, {"normal", {plan.rows[row - 2].number}, plan.rows[row - 2].text, "CP936", 1, "", {}});
    ASSERT_TRUE(begun);
    ASSERT_TRUE(journal.SetPlanRows(id, {row}, PlanRowState::Sending, "", *begun));
    if (ended) {
      ASSERT_TRUE(journal.FinishSubmission(*begun, {*ended, "9", "100 9", {}}));
    }
  };
  leftSending(2, journal::SubmissionState::Accepted);  // accepted: settled so
  leftSending(3, journal::SubmissionState::NotSent);   // never went: planned again
  leftSending(4, std::nullopt);                        // no outcome: uncertain

  RunJob job = Job(plan);
  const RunResult first = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(first.ending, Ending::Finished) << first.message;
  EXPECT_EQ(first.settled, 3u);
  EXPECT_EQ(first.submits, 2u);  // rows 3 and 5
  EXPECT_EQ(first.uncertainRows, std::vector<int>{4});
  // The summary the run made of what it wrote is what the journal holds.
  const auto rows = journal.PlanRows(id);
  ASSERT_TRUE(rows && rows->size() == 4u);
  ASSERT_TRUE(rows->at(2).submission);
  EXPECT_EQ(first.uncertainIn, std::vector<std::int64_t>{*rows->at(2).submission});
  EXPECT_EQ(first.rows.accepted, 3u);
  EXPECT_EQ(first.rows.uncertain, 1u);
  EXPECT_EQ(StoredRecipients(*sim), 2);
  EXPECT_EQ(States(journal, plan), (std::map<int, PlanRowState>{{2, PlanRowState::Accepted},
                                                                {3, PlanRowState::Accepted},
                                                                {4, PlanRowState::Uncertain},
                                                                {5, PlanRowState::Accepted}}));

  EXPECT_EQ(RunPlan(gateway, kDemo, plan, job).submits, 0u);  // the uncertain row waits
  job.resendUncertain = true;
  const RunResult resent = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(resent.submits, 1u);
  EXPECT_TRUE(resent.uncertainRows.empty());
  EXPECT_EQ(StoredRecipients(*sim), 3);
}

TEST_F(BulkRunFixture, RowsAcceptedUnderAnotherPlanOfTheSameInputAreSkippedUnlessAgain) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan first = PlanOf(Sheet(3), gateway.BaseAddress(), 100);
  ASSERT_EQ(RunPlan(gateway, kDemo, first, Job(first)).rows.accepted, 3u);

  const Plan second = PlanOf(Sheet(3), gateway.BaseAddress(), 50);  // another id, same input
  ASSERT_NE(PlanId(first), PlanId(second));
  const RunResult skipped = RunPlan(gateway, kDemo, second, Job(second));
  EXPECT_EQ(skipped.skippedElsewhere, 3u);
  EXPECT_EQ(skipped.submits, 0u);
  EXPECT_EQ(journal.PlanRows(PlanId(second))->front().detail, kAcceptedElsewhere);

  RunJob again = Job(second);
  again.again = true;
  const RunResult sent = RunPlan(gateway, kDemo, second, again);
  EXPECT_EQ(sent.submits, 3u);
  EXPECT_EQ(sent.rows.accepted, 3u);
  EXPECT_EQ(StoredRecipients(*sim), 6);
}

TEST_F(BulkRunFixture, AnAccountRefusalStopsTheRunAndLeavesTheRowsPlanned) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan plan = PlanOf(Sheet(5), gateway.BaseAddress());
  const RunResult result = RunPlan(gateway, {kDemoCorp, kDemoLogin, "wrong"}, plan, Job(plan));
  EXPECT_EQ(result.ending, Ending::AccountRefused);
  EXPECT_NE(result.message.find("203"), std::string::npos) << result.message;
  EXPECT_EQ(result.submits, 1u);
  EXPECT_EQ(result.rows.planned, 5u);
}

// The simulator lets one submit a second through; the rest get 310 and are
// tried again after 1.5 s, on a clock that the run and the simulator share.
TEST_F(BulkRunFixture, AThrottledSubmitIsTriedAgainAfterItsBackoff) {
  const Throttling throttling = ThrottlingSimulator();
  const auto& sim = throttling.sim;
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan plan = PlanOf(Sheet(3), gateway.BaseAddress());
  TestClock clock(throttling.clock.get());
  RunJob job = Job(plan);
  job.clock = &clock;
  job.backoff = 1500ms;  // past the throttle's second
  const RunResult result = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(result.ending, Ending::Finished) << result.message;
  EXPECT_EQ(result.rows.accepted, 3u);
  EXPECT_EQ(result.submits, 5u);  // two of them throttled
  EXPECT_EQ(result.retried, 2u);
  EXPECT_EQ(StoredRecipients(*sim), 3);
}

TEST_F(BulkRunFixture, ARefusedConnectionIsTriedAgainWithGrowingWaitsThenStopsTheRun) {
  auto sim = testsupport::StartSimulator();
  const std::string address = sim->BaseAddress();
  sim.reset();  // nothing listens there any more
  const UntTavrel::Gateway gateway = GatewayAt(address);
  const Plan plan = PlanOf(Sheet(2), address);
  TestClock clock;
  RunJob job = Job(plan);
  job.clock = &clock;
  job.retries = 3;
  const RunResult result = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(result.ending, Ending::Transport);
  EXPECT_EQ(result.submits, 0u);  // four tries, and nothing went
  EXPECT_EQ(result.retried, 3u);
  EXPECT_EQ(result.rows.planned, 2u);
  // Each try is first given its pace (no limit: now), then the back-off:
  // 1 s, 2 s, 4 s after the try before.
  EXPECT_EQ(clock.waits, (std::vector<RunClock::Clock::duration>{0s, 1s, 1s, 3s, 3s, 7s, 7s}));
}

// The stop after the last retry counts them as words do: "1 retry".
TEST_F(BulkRunFixture, TheStopAfterTheLastRetryCountsThem) {
  auto gone = testsupport::StartSimulator();
  const std::string address = gone->BaseAddress();
  gone.reset();  // nothing listens there any more
  const Plan refused = PlanOf(Sheet(1), address);
  const struct {
    int retries;
    const char* says;
  } cases[] = {
      {1, "nothing could be sent after 1 retry: "},
      {2, "nothing could be sent after 2 retries: "},
  };
  for (const auto& c : cases) {
    TestClock clock;
    RunJob job = Job(refused);
    job.clock = &clock;
    job.retries = c.retries;
    const RunResult result = RunPlan(GatewayAt(address), kDemo, refused, job);
    EXPECT_EQ(result.ending, Ending::Transport);
    EXPECT_EQ(result.message.rfind(c.says, 0), 0u) << result.message;
  }

  // One submit a second; the second row's retry comes 100 ms later.
  const Throttling throttling = ThrottlingSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(throttling.sim->BaseAddress());
  const Plan throttled = PlanOf(Sheet(2), gateway.BaseAddress());
  TestClock clock(throttling.clock.get());
  RunJob job = Job(throttled);
  job.clock = &clock;
  job.backoff = 100ms;
  job.retries = 1;
  const RunResult result = RunPlan(gateway, kDemo, throttled, job);
  EXPECT_EQ(result.ending, Ending::Throttled);
  EXPECT_EQ(result.message,
            "the gateway still throttled after 1 retry: "
            "310 throttled: more than 1 submit a second for this account");
}

// Submits of 1, 3 and 2 parts at 2 parts a second go at 0, 0.5 and 2 s.
TEST_F(BulkRunFixture, SubmitsArePacedByTheirPartsOnTheRunsClock) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  std::string csv = "mobile,text\n";
  csv += "13900000001,one\n";
  csv += "13900000002," + std::string(307, 'a') + "\n";  // 153 + 153 + 1: 3 parts
  csv += "13900000003," + std::string(200, 'b') + "\n";  // 153 + 47: 2 parts
  const Plan plan = PlanOf(csv, gateway.BaseAddress());
  TestClock clock;
  RunJob job = Job(plan);
  job.clock = &clock;
  job.rate = 2;
  const RunResult result = RunPlan(gateway, kDemo, plan, job);
  EXPECT_EQ(result.ending, Ending::Finished) << result.message;
  EXPECT_EQ(result.partsSent, 6u);
  EXPECT_EQ(clock.waits, (std::vector<RunClock::Clock::duration>{0ms, 500ms, 2000ms}));
}

TEST_F(BulkRunFixture, ARunThatCannotBeTheRightOneDoesNotStart) {
  auto sim = testsupport::StartSimulator();
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan plan = PlanOf(Sheet(1), gateway.BaseAddress());
  UntTavrel::GatewaySettings utf8;
  utf8.baseAddress = sim->BaseAddress();
  utf8.codePage = "UTF-8";
  const auto otherPage = *UntTavrel::Gateway::Make(utf8);
  const auto otherGateway = GatewayAt("http://127.0.0.1:9");
  const struct {
    const char* what;
    const UntTavrel::Gateway& gateway;
    UntTavrel::Credentials account;
    bool journal;
    const char* says;
  } cases[] = {
      {"no journal", gateway, kDemo, false, "needs the journal"},
      {"another gateway", otherGateway, kDemo, true, "made for the gateway"},
      {"another account", gateway, {"1002", kDemoLogin, "x"}, true, "made for the account"},
      {"another code page", otherPage, kDemo, true, "code page CP936"},
  };
  for (const auto& c : cases) {
    RunJob job = Job(plan);
    if (!c.journal) job.journal = nullptr;
    const RunResult result = RunPlan(c.gateway, c.account, plan, job);
    EXPECT_EQ(result.ending, Ending::NotStarted) << c.what;
    EXPECT_NE(result.message.find(c.says), std::string::npos) << c.what << ": " << result.message;
  }
  EXPECT_EQ(StoredRecipients(*sim), 0);
}

TEST(BulkPlanLock, ASecondHolderIsRefusedAndAnEditedPlanTooAndTheFileIsMode600) {
  testsupport::TempDir dir;
  const Plan plan = PlanOf(Sheet(2), "http://127.0.0.1:8765");
  const std::string path = dir / "sheet.plan.json";
  ASSERT_EQ(WritePlanFile(path, plan), "");
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    auto first = LockPlanFile(path);
    ASSERT_TRUE(std::holds_alternative<LockedPlan>(first));
    EXPECT_EQ(std::get<LockedPlan>(first).id, PlanId(plan));
    auto second = LockPlanFile(path);
    ASSERT_TRUE(std::holds_alternative<PlanRefusal>(second));
    EXPECT_EQ(std::get<PlanRefusal>(second).kind, PlanRefusal::Kind::Locked);
  }
  EXPECT_TRUE(std::holds_alternative<LockedPlan>(LockPlanFile(path)));  // released

  std::string text = PlanFileText(plan);
  text.replace(text.find("13900000001"), 11, "13900000009");
  dir.Write("edited.plan.json", text);
  auto edited = LockPlanFile(dir / "edited.plan.json");
  ASSERT_TRUE(std::holds_alternative<PlanRefusal>(edited));
  EXPECT_EQ(std::get<PlanRefusal>(edited).kind, PlanRefusal::Kind::NotAPlan);
  EXPECT_NE(std::get<PlanRefusal>(edited).message.find("changed"), std::string::npos);
}

// A cancel while submits are held back by the simulator: the run waits
// for them (the grace), the rest stay planned; the run started again sends
// only those, and every row is stored once.
TEST_F(BulkRunFixture, ACancelledRunIsResumedAndAnotherRunOfTheSamePlanIsRefusedMeanwhile) {
  auto sim = testsupport::StartSimulator();
  std::string error;
  const int delay = sim->faults().Add(*gatewaysim::ParseFault("submit:delay=300", &error));
  const UntTavrel::Gateway gateway = GatewayAt(sim->BaseAddress());
  const Plan plan = PlanOf(Sheet(20), gateway.BaseAddress());
  UntTavrel::CancelToken cancel;
  RunJob job = Job(plan);
  job.hooks.cancel = &cancel;
  job.concurrency = 2;
  std::atomic<bool> inFlight{false};
  job.progress = [&](const RunProgress& p) {
    if (p.rowsDone >= 2) inFlight = true;
  };
  RunResult cancelled;
  std::thread running([&] { cancelled = RunPlan(gateway, kDemo, plan, job); });
  while (!inFlight) std::this_thread::sleep_for(10ms);

  const RunResult refused = RunPlan(gateway, kDemo, plan, Job(plan));
  EXPECT_EQ(refused.ending, Ending::NotStarted);
  EXPECT_NE(refused.message.find("under way"), std::string::npos) << refused.message;

  cancel.Cancel();
  running.join();
  EXPECT_EQ(cancelled.ending, Ending::Cancelled);
  EXPECT_GT(cancelled.rows.planned, 0u);
  EXPECT_EQ(cancelled.rows.uncertain, 0u);  // those in flight ended within the grace
  EXPECT_EQ(static_cast<std::size_t>(StoredRecipients(*sim)), cancelled.rows.accepted);

  sim->faults().Remove(delay);
  const RunResult resumed = RunPlan(gateway, kDemo, plan, Job(plan));
  EXPECT_EQ(resumed.ending, Ending::Finished) << resumed.message;
  EXPECT_EQ(resumed.submits, cancelled.rows.planned);
  EXPECT_EQ(resumed.rows.accepted, 20u);
  EXPECT_EQ(StoredRecipients(*sim), 20);
}

}  // namespace
