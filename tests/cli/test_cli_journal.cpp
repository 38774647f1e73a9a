// morvix and its journal, as processes against the simulator: a message to
// seven numbers waited for until the time-out, a fetch killed while its
// output is blocked, two loops of sends into one journal, a send killed in
// flight, a journal that cannot be opened, the records of long messages,
// and what history finds and exports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CliFixture.h"
#include "Journal.h"
#include "control/Faults.h"
#include "protocol/Rules.h"
#include "support/CsvReadBack.h"

namespace {

using namespace testsupport;
using Json = nlohmann::json;

// 80 Chinese characters: UCS-2, a long message of two parts.
std::string TwoPartText() {
  std::string text;
  // A single UCS-2 message holds 70 characters and a part of a long one 67, so these 40 pairs, 80
  // characters, split as 67 + 13.
  for (int i = 0; i < 40; ++i) text += "会议";
  return text;
}

// Lets a test look at the journal from its own process, beside what the commands print. The path
// has to match the children's default, or OpenJournal would look at a different file from the one
// they wrote.
class CliJournal : public CliTest {
 protected:
  // The journal the children write by default (XDG_DATA_HOME is the test's).
  std::string JournalFile() const { return temp_ / "data/morvix/journal.sqlite3"; }
  // Throws where a test would assert, because ASSERT_* cannot be used in a function that returns a
  // value; gtest reports the exception as a failure of the test.
  journal::Journal OpenJournal() const {
    auto opened = journal::Journal::Open(JournalFile());
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  // Needs the output of a send run with --json. Exit 1 passes as well as 0, since a partly refused
  // send ends with 1 and still prints its message id; output that is not JSON throws from the
  // parse.
  std::string SentId(const Finished& sent) {
    EXPECT_EQ(sent.exitCode == 0 || sent.exitCode == 1, true) << sent.err;
    return Json::parse(sent.out)["message_id"].get<std::string>();
  }
};

// Sends one two-part message to seven numbers, each with its own rule, and checks that the wait's
// JSON and then the journal alone give the same outcome. The silent number keeps the wait from
// ending early, so it runs into its time-out.
TEST_F(CliJournal, SevenNumbersWaitedForUntilTheTimeOutEachInItsState) {
  gatewaysim::Options options = TestOptions();
  // Reports have to be due well inside the 4 s that the wait below is given, the one with "after":
  // 2 included; otherwise more numbers than the silent one would still be pending.
  options.reportDelaySeconds = 1;
  // Short delays, so that nothing waits for half a minute of real time.
  options.rules = std::make_shared<gatewaysim::Rules>(gatewaysim::Rules::FromJson(R"({"rules": [
    {"recipient": "13800000001", "outcome": "deliver"},
    {"recipient": "13800000002", "outcome": "fail", "status": "UNDELIV"},
    {"recipient": "13800000003", "outcome": "silent"},
    {"recipient": "13800000004", "outcome": "refuse", "code": 303, "text": "refused number"},
    {"recipient": "13800000005", "outcome": "deliver", "parts": ["DELIVRD", "UNDELIV"]},
    {"recipient": "13800000006", "outcome": "deliver", "after": 2},
    {"recipient": "13800000007", "outcome": "fail", "status": "EXPIRED"}]})"));
  // Put in place before the first command, so that the send, the wait and the status checks all
  // meet these rules.
  simulator_ = StartSimulatorWith(options);

  const Finished sent = RunSim({"send", "--json", "--kind", "long", "--text", TwoPartText(), "--to",
                                "13800000001,13800000002,13800000003,13800000004,13800000005,"
                                "13800000006,13800000007"});
  ASSERT_EQ(sent.exitCode, 1) << sent.err;  // partly refused
  const Json s = Json::parse(sent.out);
  ASSERT_TRUE(s["journal_id"].is_string()) << sent.out;
  const std::string id = s["message_id"];

  // 13800000003 gets no report, so the wait cannot finish by itself: it polls at half-second
  // intervals until 4 s are over and exits 5, although the other six numbers are settled by then.
  const Finished waited =
      RunSim({"report", "--json", "--wait", id, "--timeout", "4", "--interval", "0.5"});
  EXPECT_EQ(waited.exitCode, 5) << waited.err;
  const Json w = Json::parse(waited.out);
  EXPECT_EQ(w["timed_out"], true);
  EXPECT_EQ(w["message"]["journal_id"], s["journal_id"]);
  // Maps a number to its own state followed by the states of its parts, as in "failed delivered
  // failed". Being keyed by number, the comparison does not depend on the order in which
  // recipients are listed.
  std::map<std::string, std::string> states;
  for (const Json& r : w["message"]["recipients"]) {
    std::string parts;
    for (const Json& p : r["parts"]) parts += " " + p["state"].get<std::string>();
    states[r["mobile"]] = r["state"].get<std::string>() + parts;
  }
  // One undelivered part is enough to make a recipient failed, as 13800000005 shows. A refused
  // number has its refusal repeated for both parts, and a silent one stays pending in both.
  const std::map<std::string, std::string> expected = {
      {"13800000001", "delivered delivered delivered"},
      {"13800000002", "failed failed failed"},
      {"13800000003", "pending pending pending"},
      {"13800000004", "refused refused refused"},
      {"13800000005", "failed delivered failed"},
      {"13800000006", "delivered delivered delivered"},
      {"13800000007", "expired expired expired"}};
  EXPECT_EQ(states, expected);
  // The counts are of recipients, not parts, and add up to seven: 1 and 6 delivered, 2 and 5
  // failed, 7 expired, 4 refused, 3 pending.
  EXPECT_EQ(w["message"]["summary"], "2 delivered, 2 failed, 1 expired, 1 refused, 1 pending");

  // The same from the journal alone, per recipient and part.
  const Finished status = RunSim({"status", id});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  // The failing part is listed with its place in the message and the gateway's own status word,
  // which the summary above leaves out.
  EXPECT_NE(status.out.find("13800000005  2/2  failed  UNDELIV  20"), std::string::npos)
      << status.out;
  // The line breaks on both sides pin a whole line: the refused number is shown with "-" where a
  // part would stand, then the code and text from its rule.
  EXPECT_NE(status.out.find("\n13800000004  -  refused  303 refused number\n"), std::string::npos)
      << status.out;
  // An unknown journal entry and an unknown message id are both refused as bad input with exit 2;
  // the wait does not sit out a time-out for a message the journal does not know.
  EXPECT_EQ(RunSim({"status", "J999"}).exitCode, 2);
  EXPECT_EQ(RunSim({"report", "--wait", "424242"}).exitCode, 2);
}

TEST_F(CliJournal, WaitEndsWithZeroWhenEveryoneGotItAndOneWhenAnyFailed) {
  // No --timeout is given here: the wait has to end by itself once no recipient is pending.
  const std::string delivered =
      SentId(RunSim({"send", "--json", "--to", "13800000001,13800138000", "--text", "hi"}));
  const Finished ok = RunSim({"report", "--wait", delivered, "--interval", "0.2"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_NE(ok.out.find("2 delivered"), std::string::npos) << ok.out;
  // One number delivered and one failed. A single failure turns the wait's exit code from 0 to 1,
  // though nothing is pending and nothing timed out.
  const std::string failed =
      SentId(RunSim({"send", "--json", "--to", "13800000001,13800000002", "--text", "hi"}));
  EXPECT_EQ(RunSim({"report", "--wait", failed, "--interval", "0.2"}).exitCode, 1);
}

// Shows that fetched reports are stored before they are printed: the process is killed while it is
// stuck in a write to stdout, and the journal must hold all 150 reports even though the output was
// cut short.
TEST_F(CliJournal, AFetchKilledWhileItsOutputIsBlockedHasItsReportsInTheJournal) {
  std::string numbers;
  // 13900000000 to 13900000149, one per line. To fill 4096 bytes, 150 report lines need to average
  // 28 bytes.
  for (int i = 0; i < 150; ++i) numbers += std::to_string(13900000000LL + i) + "\n";
  const std::string file = temp_.Write("numbers.txt", numbers);
  ASSERT_EQ(RunSim({"send", "--to-file", file, "--text", "hi"}).exitCode, 0);

  // Its stdout a pipe of 4 KiB that nobody reads: 150 report lines fill it.
  int out[2];
  // Close-on-exec keeps the two original descriptors out of the new program. The copy that dup2
  // puts on descriptor 1 does not inherit the flag, so stdout stays open across the exec.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The kernel may round the size up and returns what it really set, so the loop below compares
  // with this value and not with 4096.
  const int capacity = ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // Filled completely before pointers into it are taken, because a growing vector would move its
  // strings. It is built before the fork, so that the child does nothing but dup2, execve and
  // _exit.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : Env(Simulator().BaseAddress())) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = MORVIX_CLI, command = "report";
  char* argv[] = {program.data(), command.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Until the pipe is full: the reply came, and printing it has blocked.
  int queued = 0;
  // FIONREAD gives the bytes waiting in the pipe without reading them, so looking does not unblock
  // the child. 2000 rounds of 5 ms are a 10 s deadline.
  for (int i = 0; i < 2000 && queued < capacity; ++i) {
    ::ioctl(out[0], FIONREAD, &queued);
    if (queued < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An expectation and not an assertion, so that a failure here still goes on to kill and reap the
  // child.
  EXPECT_EQ(queued, capacity) << "the output never blocked";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
  // Death by signal proves that the child was still running when it was killed; had it finished
  // its output it would have exited normally, and the counts below would show nothing about order.
  ASSERT_TRUE(WIFSIGNALED(status));

  journal::Journal j = OpenJournal();
  const auto counts = j.Count(std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  // Each of the 150 reports is there, and none is unmatched: they were joined to the message that
  // the earlier send left in the same journal.
  EXPECT_EQ(counts->reports, 150);
  EXPECT_EQ(counts->unmatchedReports, 0);
}

// Two threads each run 100 sends one after another, so two processes at a time compete for the
// journal. A lock that is not waited for would show as a failed send, a lost write as a missing
// row.
TEST_F(CliJournal, TwoLoopsOfAHundredSendsIntoOneJournalLoseNothing) {
  const auto env = Env(Simulator().BaseAddress());
  std::atomic<int> failures{0};
  std::vector<std::string> errors;
  std::mutex errorsMutex;
  // Runs in both threads at once, hence the atomic counter and the lock around the shared list.
  // The lock is taken after the child has ended, so it does not hold up the other loop's sends.
  const auto loop = [&] {
    for (int i = 0; i < 100; ++i) {
      const Finished sent = Run({"send", "--to", "13800000001", "--text", "hi"}, env);
      if (sent.exitCode != 0) {
        ++failures;
        const std::lock_guard<std::mutex> lock(errorsMutex);
        errors.push_back(sent.err);
      }
    }
  };
  std::thread a(loop), b(loop);
  a.join();
  b.join();
  // Both threads are joined by now, so the errors can be read without the lock.
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  journal::Journal j = OpenJournal();
  journal::MessageQuery accepted;
  accepted.status = "accepted";
  // Well above the 200 expected, so that a shortfall means lost rows and not a cut listing, and
  // surplus rows would show as well.
  accepted.limit = 1000;
  const auto found = j.Messages(accepted);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 200u);
  std::set<std::string> ids;
  for (const auto& m : *found) ids.insert(m.messageId);
  // 200 rows could still repeat one another; 200 different ids show that each send kept its own.
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(CliJournal, ASendKilledInFlightReadsAsUncertain) {
  gatewaysim::Options options = TestOptions();
  // The delay holds back the submit's reply, which leaves time to see the row as sending and kill
  // the process before an answer can change it.
  options.faults.push_back(*gatewaysim::ParseFault("submit:delay=3000", nullptr));
  simulator_ = StartSimulatorWith(options);
  Child send(MORVIX_CLI, {"send", "--to", "13800000001", "--text", "in flight"},
             Env(Simulator().BaseAddress()));
  // Until the request is at the gateway: its row is written as sending first.
  bool sending = false;
  // Up to 1000 rounds of at least 10 ms. The kill below must fall between the writing of the row
  // and the reply, so the journal itself is asked and no fixed sleep is used.
  for (int i = 0; i < 1000 && !sending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Skipped until the child has made the file, so that the test does not open a journal that is
    // not there yet.
    if (!std::filesystem::exists(JournalFile())) continue;
    journal::MessageQuery q;
    q.status = "sending";
    // Opened afresh in each round and closed again at the end of the statement, so the test does
    // not keep the journal open beside the running send.
    const auto found = OpenJournal().Messages(q);
    sending = found && found->size() == 1;
  }
  ASSERT_TRUE(sending);
  ::kill(send.pid(), SIGKILL);
  // Wait reports death by a signal as 128 plus its number, here 128 + 9 = 137. It also makes sure
  // the sender is gone before history looks at the row it left.
  EXPECT_EQ(send.Wait().exitCode, 128 + SIGKILL);

  const Finished uncertain = RunSim({"history", "--status", "uncertain", "--json"});
  ASSERT_EQ(uncertain.exitCode, 0) << uncertain.err;
  const Json u = Json::parse(uncertain.out);
  // The row was last seen as sending. With its process gone, the same entry is found under
  // uncertain, and its text is intact because it was stored before the reply.
  ASSERT_EQ(u["messages"].size(), 1u) << uncertain.out;
  EXPECT_EQ(u["messages"][0]["text"], "in flight");
  EXPECT_EQ(u["messages"][0]["state"], "uncertain");
  EXPECT_EQ(u["messages"][0]["summary"], "uncertain");
  // Its status says why, and what to look at before sending it again.
  const std::string entry = u["messages"][0]["journal_id"];
  // Asked for by journal entry, since the gateway's reply, which would bring a message id, was not
  // received.
  const Finished status = RunSim({"status", entry});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(
      status.out.find("uncertain\n    the process that sent it (" + std::to_string(send.pid()) +
                      ") ended before the gateway's reply was written; the gateway may "
                      "have accepted it: look for reports to its numbers"),
      std::string::npos)
      << status.out;
}

// A send that cannot be recorded is not made. The rest of the test shows the ways round it, with
// the same unusable path still in the environment for the first two.
TEST_F(CliJournal, AJournalThatCannotBeOpenedStopsTheSendBeforeAnythingGoes) {
  temp_.Write("plain", "a file where a folder should be");
  auto env = Env(Simulator().BaseAddress());
  // A path through a regular file: the folder it needs cannot be created whatever the user's
  // rights, so this holds for root too.
  env["MORVIX_JOURNAL"] = temp_ / "plain/journal.sqlite3";
  const Finished refused = Run({"send", "--to", "13800000001", "--text", "hi"}, env);
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_NE(refused.err.find("journal " + temp_ / "plain/journal.sqlite3" +
                             ": cannot create the folder " + temp_ / "plain"),
            std::string::npos)
      << refused.err;
  // The exit code alone would not show it: the gateway must have received nothing.
  EXPECT_TRUE(Simulator().store().Messages().empty());

  // Chosen off, or another file: sent.
  EXPECT_EQ(Run({"--no-journal", "send", "--to", "13800000001", "--text", "hi"}, env).exitCode, 0);
  const std::string other = temp_ / "other.sqlite3";
  // The option wins over MORVIX_JOURNAL, which still names the path that cannot be opened.
  EXPECT_EQ(Run({"--journal", other, "send", "--to", "13800000001", "--text", "hi"}, env).exitCode,
            0);
  env["MORVIX_JOURNAL"] = "off";
  EXPECT_EQ(Run({"send", "--to", "13800000001", "--text", "hi"}, env).exitCode, 0);
  // Three sends got through: with --no-journal, with --journal, and with the variable set to off.
  EXPECT_EQ(Simulator().store().Messages().size(), 3u);
  auto opened = journal::Journal::Open(other);
  ASSERT_TRUE(opened);
  // Of those three, just the one given this file was recorded in it.
  EXPECT_EQ(opened->Count(std::nullopt)->submissions, 1);
  // None of the runs fell back to the default journal, neither the refused one nor those with the
  // journal off.
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
  // Reading needs it: history with the journal off is bad usage.
  EXPECT_EQ(Run({"history"}, env).exitCode, 2);
}

TEST_F(CliJournal, ReportRecordsAreAlwaysAnArrayWithTheirPartsAndRawLines) {
  ASSERT_EQ(
      RunSim({"send", "--kind", "long", "--to", "13800138000", "--text", TwoPartText()}).exitCode,
      0);
  const Finished report = RunSim({"report", "--json"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  const Json r = Json::parse(report.out);
  // One recipient but two records, because the gateway reports each part by itself.
  ASSERT_EQ(r["records"].size(), 2u) << report.out;
  std::set<int> parts;
  for (const Json& record : r["records"]) {
    EXPECT_TRUE(record["part"].is_number_integer()) << record;
    EXPECT_EQ(record["parts"], 2);
    parts.insert(record["part"].get<int>());
    // The raw line as the gateway sent it, its fifth field PART/PARTS.
    EXPECT_EQ(record["raw"], record["message_id"].get<std::string>() + "|13800138000|DELIVRD|" +
                                 record["time"].get<std::string>() + "|" +
                                 std::to_string(record["part"].get<int>()) + "/2");
  }
  // A set, so the parts may come in either order, but a part reported twice in place of the other
  // would fail.
  EXPECT_EQ(parts, (std::set<int>{1, 2}));
  EXPECT_EQ(r["unparsed"], Json::array());
  // The text form says the part.
  ASSERT_EQ(
      RunSim({"send", "--kind", "long", "--to", "13800138000", "--text", TwoPartText()}).exitCode,
      0);
  // The message sent just above gives this fetch new reports to print; its last part is the one
  // looked for.
  EXPECT_NE(RunSim({"report"}).out.find("  DELIVRD  part 2/2\n"), std::string::npos);
}

// Fills the journal with two messages, their reports and one incoming text, then works from the
// journal alone: the later commands get an empty password.
TEST_F(CliJournal, HistoryFindsWhatItIsAskedForNeedsNoPasswordAndExportsPrivately) {
  const std::string first =
      SentId(RunSim({"send", "--json", "--to", "13800000001", "--text", "first"}));
  // The leading "=" is for the CSV export further down, where a spreadsheet would take such a cell
  // for a formula. The number is one whose message fails, which the status filters rely on.
  const std::string second =
      SentId(RunSim({"send", "--json", "--to", "13800000002", "--text", "=second"}));
  // Brings both messages' reports into the journal; without this fetch the filters for failed and
  // delivered would find nothing.
  ASSERT_EQ(RunSim({"report"}).exitCode, 0);
  httplib::Client admin(Simulator().BaseAddress());
  ASSERT_TRUE(admin.Post("/sim/mo", "CorpID=1001&Mobile=13900139000&Text=hello",
                         "application/x-www-form-urlencoded"));
  ASSERT_EQ(RunSim({"mo"}).exitCode, 0);

  const auto noPassword = Env(Simulator().BaseAddress(), "");
  // Runs a listing as JSON and returns the texts in the order listed, so the comparisons below
  // check the order as well as the selection.
  const auto texts = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("--json");
    const Finished f = Run(all, noPassword);
    EXPECT_EQ(f.exitCode, 0) << f.err;
    const Json document = Json::parse(f.out);
    std::vector<std::string> found;
    for (const Json& m : document["messages"]) found.push_back(m["text"]);
    return found;
  };
  using Texts = std::vector<std::string>;
  // Newest first, which is also why --limit 1 below gives "=second".
  EXPECT_EQ(texts({"history"}), (Texts{"=second", "first"}));
  EXPECT_EQ(texts({"history", "--to", "13800000002"}), Texts{"=second"});
  EXPECT_EQ(texts({"history", "--status", "failed"}), Texts{"=second"});
  EXPECT_EQ(texts({"history", "--status", "delivered"}), Texts{"first"});
  EXPECT_EQ(texts({"history", "--id", first}), Texts{"first"});
  EXPECT_EQ(texts({"history", "--limit", "1"}), Texts{"=second"});
  EXPECT_EQ(texts({"history", "--since", "1h"}), (Texts{"=second", "first"}));
  EXPECT_EQ(texts({"history", "--since", "2000-01-01T00:00Z", "--to", "13800000001"}),
            Texts{"first"});
  auto otherLogin = noPassword;
  otherLogin["MORVIX_LOGIN"] = "DEMO";  // reaches the gateway alike, but another account
  // The journal tells accounts apart by letter case, so DEMO sees nothing of demo's two messages
  // until --all-accounts is given.
  EXPECT_EQ(Json::parse(Run({"history", "--json"}, otherLogin).out)["messages"].size(), 0u);
  EXPECT_EQ(
      Json::parse(Run({"history", "--json", "--all-accounts"}, otherLogin).out)["messages"].size(),
      2u);
  // A status word that does not exist is refused, so a typing mistake is not answered with an
  // empty list.
  EXPECT_EQ(Run({"history", "--status", "lost"}, noPassword).exitCode, 2);

  const Finished text = Run({"history"}, noPassword);
  EXPECT_NE(text.out.find("  normal  message " + second + "  1 failed\n    to 13800000002\n"),
            std::string::npos)
      << text.out;
  const Finished incoming = Run({"history", "--incoming", "--json"}, noPassword);
  ASSERT_EQ(Json::parse(incoming.out)["incoming"].size(), 1u) << incoming.out;
  EXPECT_EQ(Json::parse(incoming.out)["incoming"][0]["text"], "hello");

  // JSON lines, and CSV for a spreadsheet into a file of mode 600.
  const Finished lines = Run({"history", "--format", "jsonl"}, noPassword);
  // Each line is a JSON document of its own, so the first is cut off at its line break before
  // parsing.
  EXPECT_EQ(Json::parse(lines.out.substr(0, lines.out.find('\n')))["text"], "=second");
  const std::string csv = temp_ / "sent.csv";
  ASSERT_EQ(Run({"history", "--format", "csv", "--excel", "-o", csv}, noPassword).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(csv.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Finished read =
      ReadCsvInPython(csv,
                      "rows = list(csv.DictReader(f))\n"
                      "print(len(rows), rows[0]['text'], rows[0]['recipient'], rows[0]['status'])");
  // Read back by Python's csv module, not by morvix. The apostrophe before "=second" makes a
  // spreadsheet treat the cell as text, and the status column holds the gateway's word, not
  // "failed".
  EXPECT_EQ(read.out, "2 '=second 13800000002 UNDELIV\n") << read.err;

  // A duration of zero back from now, so everything made so far falls before it: two messages,
  // their two reports and the incoming text.
  const Finished purged = Run({"history", "--purge", "--before", "0s"}, noPassword);
  EXPECT_EQ(purged.exitCode, 0) << purged.err;
  // rfind with position 0 matches at the start or not at all; the time that ends the line changes
  // from run to run and is left out.
  EXPECT_EQ(
      purged.out.rfind("deleted 2 messages, 2 reports and 1 incoming message from before ", 0), 0u)
      << purged.out;
  EXPECT_EQ(texts({"history"}), Texts{});
}

// What a new user trips over, each answered with what to try: a listing
// that finds nothing says whose it looked at (the account is keyed by the
// gateway's address too), no account names --all-accounts, a J<n> needs no
// account, a wait that timed out names who is still pending.
// --before takes each form its help names, "now" included (everything made
// so far), and names them when it cannot read one.
TEST_F(CliJournal, APurgeBeforeTakesEachFormItsHelpNames) {
  SentId(RunSim({"send", "--json", "--to", "13800000001", "--text", "hi"}));
  const auto env = Env(Simulator().BaseAddress(), "");
  // Runs history anew at each call, so it shows the journal as the latest purge left it.
  const auto listed = [&] { return Json::parse(Run({"history", "--json"}, env).out)["messages"]; };
  // The dates lie decades back, and the durations reach back 90 s or more, while the message is a
  // few seconds old; each form is accepted and deletes nothing.
  for (const char* when : {"2000-01-01", "2000-01-01T08:00", "2000-01-01 08:00:00+08:00",
                           "2000-01-01T00:00Z", "7d", "90s"}) {
    const Finished purged = Run({"history", "--purge", "--before", when}, env);
    EXPECT_EQ(purged.exitCode, 0) << when << ": " << purged.err;
  }
  EXPECT_EQ(listed().size(), 1u);  // none of those reaches back to the message
  const Finished now = Run({"history", "--purge", "--before", "now"}, env);
  EXPECT_EQ(now.exitCode, 0) << now.err;
  EXPECT_EQ(listed().size(), 0u);

  const Finished refused = Run({"history", "--purge", "--before", "yesterday"}, env);
  // A value that cannot be read ends in exit 2 instead of being taken for some default time, which
  // matters for a command that deletes.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("\"yesterday\" is neither a date (2026-12-22, 2026-12-22T10:00, "
                             "with an offset or Z if not local), a duration back from now (2h, "
                             "7d), nor now"),
            std::string::npos)
      << refused.err;
}

TEST_F(CliJournal, WhatFindsNothingOrTimesOutSaysWhyAndWhatToTry) {
  const Json sent = Json::parse(
      RunSim({"send", "--json", "--to", "13800000001,13800000003", "--text", "hi"}).out);
  const std::string entry = sent["journal_id"];

  // The same corporation and login at another address count as another account. Nothing needs to
  // listen on that port, as history reads the journal.
  const auto elsewhere = Env("http://127.0.0.1:9", "");
  const Finished nothing = Run({"history"}, elsewhere);
  EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
  // The hint goes to stderr, so a pipe that reads the listing gets an empty one.
  EXPECT_EQ(nothing.out, "");
  EXPECT_NE(nothing.err.find("no messages in the journal for 1001/demo at http://127.0.0.1:9 "
                             "(--all-accounts lists every account's)"),
            std::string::npos)
      << nothing.err;
  // With a filter the wording changes: other messages may exist, so it does not say that there are
  // none.
  const Finished noneFiltered = Run({"history", "--to", "13800000001"}, elsewhere);
  EXPECT_NE(noneFiltered.err.find("no message that matches in the journal for 1001/demo"),
            std::string::npos)
      << noneFiltered.err;
  const Finished asJson = Run({"history", "--json"}, elsewhere);
  EXPECT_EQ(asJson.err, "");  // the document says it: an empty list
  EXPECT_EQ(Json::parse(asJson.out)["messages"].size(), 0u);

  auto noAccount = elsewhere;
  noAccount.erase("MORVIX_CORP");
  noAccount.erase("MORVIX_LOGIN");
  const Finished refused = Run({"history"}, noAccount);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("MORVIX_CORP (or --all-accounts"), std::string::npos) << refused.err;
  // A journal entry number is enough by itself to find the message, while the plain listing above
  // has to know whose messages to list.
  const Finished byEntry = Run({"status", entry}, noAccount);
  EXPECT_EQ(byEntry.exitCode, 0) << byEntry.err;
  EXPECT_NE(byEntry.out.find("\n13800000003  -  pending\n"), std::string::npos) << byEntry.out;
  // --id takes a journal entry here, where the earlier history test gave it a message id.
  const Finished listed = Run({"history", "--all-accounts", "--id", entry, "--json"}, noAccount);
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out)["messages"].size(), 1u) << listed.out;
  const Finished noEntry = Run({"status", "J999"}, noAccount);
  EXPECT_EQ(noEntry.exitCode, 2);
  EXPECT_NE(noEntry.err.find("no entry J999 in the journal"), std::string::npos) << noEntry.err;

  // The first fetch fails; the next brings 13800000001's report; 13800000003
  // is never reported.
  std::string error;
  // Added to the running simulator after the send, so that the wait's first fetch is the one that
  // gets status 500.
  Simulator().faults().Add(*gatewaysim::ParseFault("report:status=500:next=1", &error));
  // With fetches half a second apart, 1.5 s leaves room for the failed one and for a repeat that
  // succeeds.
  const Finished waited = RunSim({"report", "--wait", sent["message_id"].get<std::string>(),
                                  "--timeout", "1.5", "--interval", "0.5"});
  EXPECT_EQ(waited.exitCode, 5) << waited.err;
  EXPECT_NE(waited.err.find("(tried again in 0.5 s)"), std::string::npos) << waited.err;
  // 13800000001 is no longer pending, so its report was fetched after the failure, and only the
  // silent number is named.
  EXPECT_NE(waited.err.find("timed out after 1.5 s with 1 recipient still pending: 13800000003"),
            std::string::npos)
      << waited.err;
}

}  // namespace
