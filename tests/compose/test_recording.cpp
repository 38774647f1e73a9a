// The jobs writing the journal: how each way a submit can end is kept, the
// fifth field of a long message's report read, every job's record against
// the simulator, a journal that cannot be written, and no secret in the
// journal's bytes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Jobs.h"
#include "Journal.h"
#include "Multimedia.h"
#include "Recording.h"
#include "Replies.h"
#include "journal/JournalFixture.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
using State = journal::SubmissionState;
using UntTavrel::Outcome;
using UntTavrel::TransportKind;

// Builds the reply an exchange would have left behind, so that the classification is tested
// without a network. The defaults fit an exchange that got HTTP 200; the transport rows pass
// status 0. `sent` has no default because it decides between NotSent and Uncertain.
UntTavrel::Reply Ended(Outcome outcome, std::string text, std::string code, bool sent,
                       TransportKind transport = TransportKind::None, int status = 200) {
  UntTavrel::Reply reply;
  reply.outcome = outcome;
  reply.text = std::move(text);
  reply.code = std::move(code);
  reply.requestSent = sent;
  reply.transport = transport;
  reply.httpStatus = status;
  return reply;
}

// What matters is whether the message may have been taken. With nothing sent the state is NotSent,
// whatever the error; once sent, a 4xx counts as Refused, while a 5xx, a stall or a cancel leaves
// it Uncertain. The cancelled rows keep status 200, so that status alone must not pass for
// acceptance.
TEST(Recording, EachWayASubmitEndsIsKeptAsItsState) {
  const struct {
    const char* name;
    UntTavrel::Reply reply;
    State state;
    // The word after the code in the reply's first line: "100 42" gives "42". Empty when the
    // gateway named none, the uncertain rows included.
    std::string messageId;
    // Counts the single numbers turned down, one per line after the first. A submit refused as a
    // whole has 0, since its refusal belongs to no one number.
    std::size_t refusals;
  } cases[] = {
      {"accepted", Ended(Outcome::Replied, "100 42", "100", true), State::Accepted, "42", 0},
      {"partly refused",
       Ended(Outcome::Replied, "100 42\n13800000004|303|refused number", "100", true),
       State::PartlyRefused, "42", 1},
      {"refused by the gateway", Ended(Outcome::Replied, "203 wrong password", "203", true),
       State::Refused, "", 0},
      {"a 4xx status after sending",
       Ended(Outcome::HttpError, "HTTP/1.1 403", "", true, TransportKind::None, 403),
       State::Refused, "", 0},
      {"a 5xx status after sending: it may have been taken",
       Ended(Outcome::HttpError, "HTTP/1.1 502 Bad Gateway", "", true, TransportKind::None, 502),
       State::Uncertain, "", 0},
      {"the challenge failed: the submit never went",
       Ended(Outcome::HttpError, "HTTP/1.1 500", "", false, TransportKind::None, 500),
       State::NotSent, "", 0},
      {"connection refused",
       Ended(Outcome::Transport, "Could not connect", "", false, TransportKind::Refused, 0),
       State::NotSent, "", 0},
      {"name not found",
       Ended(Outcome::Transport, "Could not resolve host", "", false, TransportKind::NameNotFound,
             0),
       State::NotSent, "", 0},
      {"sent whole, then no reply within the stall time-out",
       Ended(Outcome::Transport, "Operation timed out", "", true, TransportKind::StallTimeout, 0),
       State::Uncertain, "", 0},
      {"cancelled before sending", Ended(Outcome::Cancelled, "cancelled", "", false),
       State::NotSent, "", 0},
      {"cancelled after sending", Ended(Outcome::Cancelled, "cancelled", "", true),
       State::Uncertain, "", 0},
      {"a local failure", Ended(Outcome::LocalFailure, "cannot read", "", false), State::NotSent,
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same two steps serve every row, so the reader must also take replies that hold only a
    // transport error and no gateway code.
    const journal::SubmitOutcome outcome = compose::OutcomeOf(compose::ReadSubmitReply(c.reply));
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.messageId, c.messageId);
    EXPECT_EQ(outcome.refusals.size(), c.refusals);
    // The text is kept whole whatever the state, so a line such as "Could not connect" can be read
    // in the journal later.
    EXPECT_EQ(outcome.reply, c.reply.text);
  }
}

// The fifth field may be missing, but when present it must be n/m with n from 1 to m: 2/3 and 3/3
// pass, 0/3 and 4/3 do not. An empty field after a last bar is not the same as no field. A bad
// part fails the whole line instead of giving a record without its part.
TEST(Recording, ALongMessagesReportLinesCarryTheirPart) {
  // A std::string with its leading bar, so that each row can join it to literals with `+`.
  const std::string time = "|2024-05-01 10:00:00";
  const struct {
    std::string line;
    bool parses;
    std::optional<int> part, parts;
  } cases[] = {
      {"5|13800138000|DELIVRD" + time, true, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD" + time + "|2/3", true, 2, 3},
      {"5|13800138000|UNDELIV" + time + "|3/3", true, 3, 3},
      {"5|13800138000|DELIVRD" + time + "|0/3", false, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD" + time + "|4/3", false, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD" + time + "|2", false, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD" + time + "|2/3|x", false, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD" + time + "|", false, std::nullopt, std::nullopt},
      {"5|13800138000|DELIVRD|2024-05-01", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = compose::ParseReportLine(c.line);
    // An ASSERT, because the checks below dereference `r`; rows that rightly fail to parse leave
    // at the next line.
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    EXPECT_EQ(r->part, c.part);
    EXPECT_EQ(r->parts, c.parts);
    EXPECT_EQ(r->raw, c.line);
  }
  // A reply read line by line: the records that parse and the lines that do
  // not, in order; `lines` only when all parse.
  UntTavrel::Reply reply =
      Ended(Outcome::Replied,
            "100 3\r\n5|13800138000|DELIVRD" + time + "|1/2\r\nnot a report\r\n" +
                "5|13800138000|DELIVRD" + time + "|2/2\r\n",
            "100", true);
  // The "100 3" line is the status and is not counted as a report. Of the three lines after it two
  // parse and one does not, and the carriage returns are gone from the one kept as unparsed. The
  // line end after the last report adds no empty entry.
  const compose::ReportsResult r = compose::ReadReportsReply(reply);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1].part, 2);
  EXPECT_EQ(r.unparsed, std::vector<std::string>{"not a report"});
  EXPECT_FALSE(r.lines);
  // With a code other than 100 the lines after the first are not taken for reports at all: "x|y"
  // shows up neither as a record nor as unparsed.
  const compose::ReportsResult refused =
      compose::ReadReportsReply(Ended(Outcome::Replied, "203 wrong\nx|y", "203", true));
  EXPECT_TRUE(refused.records.empty());
  EXPECT_TRUE(refused.unparsed.empty());
}

TEST(Recording, RecipientsOfAMobsField) {
  // Commas and line breaks both separate, spaces around a number are dropped, and the empty pieces
  // left by the blank line and the last comma vanish. The order is kept.
  EXPECT_EQ(compose::RecipientsOf("13800000001, 13800000002\r\n\r\n 13800000003 ,"),
            (std::vector<std::string>{"13800000001", "13800000002", "13800000003"}));
  EXPECT_TRUE(compose::RecipientsOf(" \r\n").empty());
}

// Each test gets a simulator and a journal file of its own. Members are destroyed in reverse
// order, so the journal closes before the folder holding its file goes; keep `folder_` declared
// ahead of `file_`, which is built from it, and of `journal_`.
class RecordingJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator has to run first, since the gateway is made from its address.
    simulator_ = StartSimulator();
    gateway_.emplace(MakeGateway(simulator_->BaseAddress()));
    journal_.emplace(OpenJournal(file_));
  }
  // The account in the form the journal stores it, for comparing with kept messages and for
  // narrowing queries.
  journal::Account Account() const { return compose::JournalAccount(*gateway_, account_); }
  // Throws when there is not exactly one match, since gtest's ASSERT macros cannot be used in a
  // function that returns a value; gtest reports the exception as a failure of the test. Each call
  // reads the journal anew, so an earlier view does not change.
  journal::MessageView Message(std::int64_t id) {
    journal::MessageQuery q;
    q.journalId = id;
    q.withParts = true;
    auto found = journal_->Messages(q);
    if (!found || found->size() != 1) throw std::runtime_error("no J" + std::to_string(id));
    return found->front();
  }

  const UntTavrel::Credentials account_{kDemoCorp, kDemoLogin, kDemoPassword};
  TempFolder folder_;
  std::filesystem::path file_ = folder_.path() / "journal.sqlite3";
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  std::optional<UntTavrel::Gateway> gateway_;
  std::optional<journal::Journal> journal_;
};

TEST_F(RecordingJobs, ASendAndItsReportsPerRecipientAndPart) {
  compose::TextJob job;
  job.journal = &*journal_;
  // Four numbers with four different fates, as the checks at the end show: delivered, failed,
  // refused at the submit, and failed in its second part only.
  job.message.mobs = "13800000001\n13800000002\n13800000004\n13800000005";
  // 80 characters of Chinese: UCS-2, two parts of a long message.
  for (int i = 0; i < 40; ++i) job.message.text += "会议";
  job.message.kind = compose::TextKind::Long;
  const compose::SendResult sent = compose::SendText(*gateway_, account_, job);
  ASSERT_TRUE(sent.succeeded) << sent.reply.text;
  ASSERT_TRUE(sent.journalId);
  EXPECT_EQ(sent.journalError, "");
  const journal::MessageView m = Message(*sent.journalId);
  // One refused number does not make the send fail: `succeeded` is true while the state is
  // PartlyRefused.
  EXPECT_EQ(m.state, State::PartlyRefused);
  EXPECT_EQ(m.messageId, *sent.messageId);
  EXPECT_EQ(m.kind, "long");
  // A joined UCS-2 message carries 67 characters a part, so 80 make 67 + 13.
  EXPECT_EQ(m.parts, 2);
  EXPECT_EQ(m.codePage, "CP936");
  EXPECT_EQ(m.account, Account());
  EXPECT_EQ(m.account.gateway, simulator_->BaseAddress());

  compose::FetchJob fetch;
  fetch.journal = &*journal_;
  const compose::ReportsResult reports = compose::FetchReports(*gateway_, account_, fetch);
  ASSERT_TRUE(reports.succeeded) << reports.reply.text;
  EXPECT_EQ(reports.journalError, "");
  EXPECT_EQ(reports.records.size(), 6u) << reports.reply.text;  // two parts for three numbers
  // Read again, because `m` was taken before the reports came in.
  const journal::MessageView after = Message(*sent.journalId);
  ASSERT_EQ(after.recipients.size(), 4u);
  // Puts a recipient's state and its parts' status words in one string, one space before each
  // word, so that a single comparison covers both.
  const auto state = [&](std::size_t i) {
    std::string text(journal::StateName(after.recipients[i].state));
    for (const auto& p : after.recipients[i].parts) text += " " + p.statusWord;
    return text;
  };
  EXPECT_EQ(state(0), "delivered DELIVRD DELIVRD");
  EXPECT_EQ(state(1), "failed UNDELIV UNDELIV");
  // The two trailing spaces are two parts with empty status words: a refused number still has its
  // parts in the journal, but no report ever fills them.
  EXPECT_EQ(state(2), "refused  ");
  EXPECT_EQ(after.recipients[2].refusalCode, "303");
  // One failed part is enough to make the recipient failed, though the other was delivered.
  EXPECT_EQ(state(3), "failed DELIVRD UNDELIV");
  EXPECT_EQ(journal::Summary(after), "1 delivered, 2 failed, 1 refused");
}

TEST_F(RecordingJobs, IncomingLinesAndAMultimediaMessageAreKept) {
  httplib::Client admin(simulator_->BaseAddress());
  // Plants an incoming message in the simulator, which the fetch below then finds.
  ASSERT_TRUE(admin.Post(
      "/sim/mo",
      "CorpID=1001&Mobile=13800138000&Text=" + UntTavrel::EncodeFormValue("收到，三点见"),
      "application/x-www-form-urlencoded"));
  compose::FetchJob fetch;
  fetch.journal = &*journal_;
  const compose::IncomingResult incoming = compose::FetchIncoming(*gateway_, account_, fetch);
  ASSERT_EQ(incoming.records.size(), 1u) << incoming.reply.text;
  journal::IncomingQuery q;
  q.account = Account();
  const auto kept = journal_->Incoming(q);
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_EQ((*kept)[0].text, "收到，三点见");
  EXPECT_EQ((*kept)[0].raw.rfind("13800138000|", 0), 0u) << (*kept)[0].raw;
  // The newline in front shows that the raw text is a line of the reply as it came, beginning
  // right after a line break.
  EXPECT_NE(incoming.reply.text.find("\n" + (*kept)[0].raw), std::string::npos);

  TempDir work;
  compose::MultimediaJob mms;
  mms.journal = &*journal_;
  mms.message.mobs = "13800000001";
  mms.message.title = "周报";
  mms.message.playTime = "5";
  // Just the eight bytes of the PNG signature. The hex escape \x89 ends at the P, which is no hex
  // digit.
  mms.message.picture = work.Write("photo.png", "\x89PNG\r\n\x1a\n");
  mms.message.text = "早上好";
  mms.workingFiles.directory = (work.path() / "work").string();
  const compose::MultimediaResult sent = compose::SendMultimedia(*gateway_, account_, mms);
  ASSERT_EQ(sent.ending, compose::MultimediaResult::Ending::Submitted) << sent.reply.text;
  ASSERT_TRUE(sent.submit && sent.submit->journalId);
  const journal::MessageView m = Message(*sent.submit->journalId);
  EXPECT_EQ(m.kind, "multimedia");
  EXPECT_EQ(m.text, "早上好");
  ASSERT_TRUE(m.multimedia);
  EXPECT_EQ(m.multimedia->title, "周报");
  EXPECT_EQ(m.multimedia->frame, sent.frameDescription);
  // The picture goes up first and the description last, because the description names the
  // reference the picture was given, which exists only after its upload.
  ASSERT_EQ(m.multimedia->uploads.size(), 3u);
  EXPECT_EQ(m.multimedia->uploads[0].role, "picture");
  EXPECT_EQ(m.multimedia->uploads[0].source, mms.message.picture);
  EXPECT_EQ(m.multimedia->uploads[2].role, "description");
  // The description's reference is what the submit carried.
  EXPECT_EQ(m.multimedia->uploads[2].reference, simulator_->store().Messages().back().msg);
  EXPECT_NE(sent.frameDescription.find(m.multimedia->uploads[0].reference), std::string::npos);

  // A picture that cannot be uploaded: nothing submitted, kept as not sent.
  mms.message.picture = (work.path() / "missing.png").string();
  // The job is otherwise the one that has just succeeded, so only the missing picture can be the
  // cause.
  const compose::MultimediaResult failed = compose::SendMultimedia(*gateway_, account_, mms);
  ASSERT_EQ(failed.ending, compose::MultimediaResult::Ending::UploadFailed);
  EXPECT_EQ(failed.journalError, "");
  journal::MessageQuery notSent;
  // Exactly one match also shows that the message submitted earlier is not counted as unsent.
  notSent.status = "not_sent";
  const auto unsent = journal_->Messages(notSent);
  ASSERT_TRUE(unsent && unsent->size() == 1);
  EXPECT_EQ(unsent->front().kind, "multimedia");
  EXPECT_EQ(unsent->front().reply, failed.reply.text);
}

TEST_F(RecordingJobs, AJournalThatCannotBeWrittenStopsTheSubmitButNotTheFetch) {
  // Another connection holds the write lock, and this journal waits for it
  // only a moment.
  journal::OpenOptions impatient;
  impatient.busyTimeout = std::chrono::milliseconds(50);
  // Opened before the lock below is taken, so that opening does not run into it.
  journal::Journal blocked = OpenJournal(file_, impatient);
  sqlite3* raw = nullptr;
  sqlite3_open(file_.c_str(), &raw);
  // Closes the connection, and so gives up its lock, even when an ASSERT leaves the test early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first write and
  // block nobody here.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  compose::TextJob job;
  job.journal = &blocked;
  job.message.mobs = "13800000001";
  job.message.text = "hi";
  const compose::SendResult sent = compose::SendText(*gateway_, account_, job);
  EXPECT_EQ(sent.reply.outcome, Outcome::LocalFailure);
  // The journal entry comes before the submit, so when it cannot be written nothing goes out.
  EXPECT_FALSE(sent.reply.requestSent);
  EXPECT_NE(sent.journalError.find("journal " + file_.string()), std::string::npos)
      << sent.journalError;
  EXPECT_NE(sent.journalError.find("database is locked"), std::string::npos) << sent.journalError;
  // The reply's text carries the same message, so a caller that shows only the reply still gives
  // the reason.
  EXPECT_EQ(sent.reply.text, sent.journalError);
  EXPECT_TRUE(simulator_->store().Messages().empty()) << "sent without a journal entry";

  // Sent without the journal, then fetched with the blocked one: the lines
  // are in the result, and it says they were not kept.
  job.journal = nullptr;
  ASSERT_TRUE(compose::SendText(*gateway_, account_, job).succeeded);
  compose::FetchJob fetch;
  fetch.journal = &blocked;
  const compose::ReportsResult reports = compose::FetchReports(*gateway_, account_, fetch);
  EXPECT_EQ(reports.records.size(), 1u) << reports.reply.text;
  EXPECT_NE(reports.journalError.find("database is locked"), std::string::npos);
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counted through the fixture's own journal once the lock is gone: the failed write left nothing
  // behind.
  EXPECT_EQ(journal_->Count(std::nullopt)->reports, 0);
}

// A file that cannot be opened gives an empty string and no error, so a missing -wal file adds
// nothing.
std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(RecordingJobs, NoSecretInTheJournalsBytes) {
  compose::TextJob job;
  job.journal = &*journal_;
  job.message.mobs = "13800000001";
  job.message.text = "hi";
  ASSERT_TRUE(compose::SendText(*gateway_, account_, job).succeeded);
  compose::FetchJob fetch;
  fetch.journal = &*journal_;
  ASSERT_TRUE(compose::FetchReports(*gateway_, account_, fetch).succeeded);
  ASSERT_TRUE(compose::FetchIncoming(*gateway_, account_, fetch).succeeded);
  // A refused submit keeps the gateway's reply: it must not carry them either.
  const UntTavrel::Credentials wrong{kDemoCorp, kDemoLogin, "not-the-password"};
  // The result is not looked at; only what this submit leaves in the journal matters.
  compose::SendText(*gateway_, wrong, job);

  // The first stage from md5sum: printf '1001DEMOdemo123' | md5sum.
  const std::string firstStage = "cb9aed9c029e399e8e7f9601f307878b";
  // The journal is still open, and with SQLite's write-ahead log recent commits may be only in the
  // -wal file, so both are searched.
  const std::string everything = Bytes(file_) + Bytes(file_.string() + "-wal");
  // A number that must be stored proves the search can find plain text; without it, the checks
  // below would pass on an empty string.
  ASSERT_NE(everything.find("13800000001"), std::string::npos) << "nothing read";
  for (const std::string& secret :
       {std::string(kDemoPassword), firstStage, std::string("not-the-password")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
