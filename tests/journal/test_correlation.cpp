// The correlation rules as one table: each case is a short story of submits
// and fetched reports written to a journal of its own, and what every
// recipient reads as afterwards. The expected states are worked out by hand
// from the rules in Correlation.h, not by the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Correlation.h"
#include "Journal.h"
#include "journal/JournalFixture.h"

namespace {

using journal::FetchedReport;
using journal::Refusal;
using journal::SubmissionState;
using testsupport::kAccount;

// A report line as the gateway sends it: "id|mobile|status|time[|part/parts]".
FetchedReport Report(const std::string& id, const std::string& mobile, const std::string& status,
                     int part = 0, int parts = 0) {
  // Builds the raw line and the parsed fields from the same arguments so that they agree:
  // Report("7", A, "DELIVRD", 2, 3) has a raw line ending in "|2/3", with part 2 and parts 3. The
  // time is the same in every report, so no case can be decided by it, and two calls with equal
  // arguments give a true duplicate.
  FetchedReport r;
  r.raw = id + "|" + mobile + "|" + status + "|2026-12-22 03:33:19";
  r.parsed = true;
  r.messageId = id;
  r.mobile = mobile;
  r.status = status;
  r.time = "2026-12-22 03:33:19";
  // Parts are numbered from 1, so 0 is free to mean a report without the last field; part and
  // parts then keep their defaults.
  if (part != 0) {
    r.part = part;
    r.parts = parts;
    r.raw += "|" + std::to_string(part) + "/" + std::to_string(parts);
  }
  return r;
}

FetchedReport Unparsed(const std::string& raw) {
  // Only the raw line is filled in. The flag parsed keeps its default, which the case about
  // unparsed lines needs to be false.
  FetchedReport r;
  r.raw = raw;
  return r;
}

// One step of a story. A single struct serves all four kinds, and each kind reads only its own
// fields; the helpers below leave the rest at their defaults. Send records a submission with its
// outcome in one call, while Begin and Finish split the two so that a Fetch can fall between them.
struct Event {
  enum Kind { Send, Begin, Finish, Fetch } kind = Send;
  std::vector<std::string> to;  // Send, Begin
  int parts = 1;                // the message check's count
  std::string id;               // Send, Finish: the gateway's message id
  std::vector<Refusal> refused;
  bool wholeRefused = false;           // Send: the submit refused with no id
  std::vector<FetchedReport> reports;  // Fetch
  // Not owned: it points at one of the constants with static lifetime, kAccount or kOther, so
  // copying events is harmless.
  const journal::Account* account = &kAccount;
};

Event Send(std::vector<std::string> to, int parts, std::string id,
           std::vector<Refusal> refused = {}) {
  Event e;
  e.to = std::move(to);
  e.parts = parts;
  e.id = std::move(id);
  e.refused = std::move(refused);
  return e;
}
Event Begin(std::vector<std::string> to, int parts) {
  // The id stays empty because the gateway has not answered yet; it arrives with Finish.
  Event e = Send(std::move(to), parts, "");
  e.kind = Event::Begin;
  return e;
}
Event Finish(std::string id, std::vector<Refusal> refused = {}) {
  // Names no submission: the loop in the test applies it to the one most recently started.
  Event e;
  e.kind = Event::Finish;
  e.id = std::move(id);
  e.refused = std::move(refused);
  return e;
}
Event Refused(std::vector<std::string> to, int parts) {
  Event e = Send(std::move(to), parts, "");
  // Makes the loop replace the usual outcome with a refusal of the whole submit, so the empty id
  // set above is never taken for an accepted one.
  e.wholeRefused = true;
  return e;
}
Event Fetch(std::vector<FetchedReport> reports) {
  Event e;
  e.kind = Event::Fetch;
  e.reports = std::move(reports);
  return e;
}

// One recipient as read back: "STATE WORD [PART-STATE ...]".
struct Expected {
  // An index into the submissions of the case, not a journal id.
  int submission;  // 0 for the first Send or Begin of the case, 1 for the next
  std::string mobile;
  std::string reads;
};

std::string Describe(const journal::RecipientView& r) {
  // A recipient with one of two parts delivered reads "pending DELIVRD [delivered pending]". With
  // no status word yet the text keeps both spaces around it, as in "pending  [pending]", so the
  // expected strings must have them too.
  std::string text = std::string(journal::StateName(r.state)) + " " + r.statusWord + " [";
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    text += (i ? " " : "") + std::string(journal::StateName(r.parts[i].state));
  }
  return text + "]";
}

struct Case {
  const char* name;
  std::vector<Event> events;
  std::vector<Expected> expected;
  // Both counts are compared in every case, so a case that leaves them out claims that no report
  // was left over.
  std::int64_t unmatched = 0;  // reports tied to nothing at the end
  std::int64_t unparsed = 0;
};

// Differs from kAccount in the CorpID alone, so the case using it shows that the same gateway and
// login are not enough for a match.
const journal::Account kOther{"http://127.0.0.1:8765", "1002", "demo"};

Event OfOther(Event e) {
  e.account = &kOther;
  return e;
}

TEST(Correlation, TheRulesAsOneTable) {
  // The stories run from single reports to reused ids. A recipient is delivered only when each
  // part is, so parts 3 and 1 of 3 leave it pending, while one failed part settles it at once: a
  // lone REJECTD for part 2 of 2 reads as failed with part 1 still pending.
  const std::string A = "13800000001", B = "13800000002", C = "13800000003";
  const Case cases[] = {
      {"a short message delivered",
       {Send({A}, 1, "7"), Fetch({Report("7", A, "DELIVRD")})},
       {{0, A, "delivered DELIVRD [delivered]"}}},
      {"three parts in order",
       {Send({A}, 3, "7"), Fetch({Report("7", A, "DELIVRD", 1, 3), Report("7", A, "DELIVRD", 2, 3),
                                  Report("7", A, "DELIVRD", 3, 3)})},
       {{0, A, "delivered DELIVRD [delivered delivered delivered]"}}},
      {"parts out of order, over two fetches, one still to come",
       {Send({A}, 3, "7"), Fetch({Report("7", A, "DELIVRD", 3, 3)}),
        Fetch({Report("7", A, "DELIVRD", 1, 3)})},
       {{0, A, "pending DELIVRD [delivered pending delivered]"}}},
      {"a duplicate is applied once: it is not the missing part",
       {Send({A}, 2, "7"),
        Fetch({Report("7", A, "DELIVRD", 1, 2), Report("7", A, "DELIVRD", 1, 2)})},
       {{0, A, "pending DELIVRD [delivered pending]"}}},
      {"a failed part among delivered ones fails the recipient",
       {Send({A}, 3, "7"), Fetch({Report("7", A, "DELIVRD", 1, 3), Report("7", A, "UNDELIV", 2, 3),
                                  Report("7", A, "DELIVRD", 3, 3)})},
       {{0, A, "failed UNDELIV [delivered failed delivered]"}}},
      {"failed as soon as one part is, before the others are reported",
       {Send({A}, 2, "7"), Fetch({Report("7", A, "REJECTD", 2, 2)})},
       {{0, A, "failed REJECTD [pending failed]"}}},
      {"expired",
       {Send({A}, 1, "7"), Fetch({Report("7", A, "EXPIRED")})},
       {{0, A, "expired EXPIRED [expired]"}}},
      {"an intermediate ACCEPTD is kept as the latest word, then delivered",
       {Send({A, B}, 1, "7"), Fetch({Report("7", A, "ACCEPTD"), Report("7", B, "ENROUTE")}),
        Fetch({Report("7", A, "DELIVRD")})},
       {{0, A, "delivered DELIVRD [delivered]"}, {0, B, "pending ENROUTE [pending]"}}},
      {"a final word stands: a later one for the same part changes nothing",
       {Send({A}, 1, "7"), Fetch({Report("7", A, "DELIVRD")}), Fetch({Report("7", A, "UNDELIV")})},
       {{0, A, "delivered DELIVRD [delivered]"}}},
      {"the report's PARTS outranks the check's count",
       {Send({A}, 1, "7"), Fetch({Report("7", A, "DELIVRD", 1, 2)})},
       {{0, A, "pending DELIVRD [delivered pending]"}}},
      {"a report without PART/PARTS speaks for the whole message",
       {Send({A}, 3, "7"), Fetch({Report("7", A, "DELIVRD")})},
       {{0, A, "delivered DELIVRD [delivered]"}}},
      {"refusals of a partly refused submit; the others go on",
       {Send({A, B, C}, 1, "7", {{B, "303", "refused number"}}),
        Fetch({Report("7", A, "DELIVRD")})},
       {{0, A, "delivered DELIVRD [delivered]"},
        {0, B, "refused  [refused]"},
        {0, C, "pending  [pending]"}}},
      {"a partly refused submit of a long message: the refused number in every part, the"
       " others pending until their reports, which then decide them",
       {Send({A, B, C}, 2, "7", {{B, "303", "refused number"}}),
        Fetch({Report("7", A, "DELIVRD", 1, 2), Report("7", B, "DELIVRD", 1, 2)}),
        Fetch({Report("7", A, "DELIVRD", 2, 2), Report("7", C, "UNDELIV", 2, 2)})},
       {{0, A, "delivered DELIVRD [delivered delivered]"},
        {0, B, "refused  [refused refused]"},
        {0, C, "failed UNDELIV [pending failed]"}}},
      {"reports fetched before a partly refused submit's id was written: each joins its"
       " number, and the refused number's report leaves it refused",
       {Begin({A, B, C}, 1),
        Fetch({Report("7", A, "DELIVRD"), Report("7", B, "DELIVRD"), Report("7", C, "EXPIRED")}),
        Finish("7", {{B, "303", "refused number"}}), Fetch({Report("7", A, "UNDELIV")})},
       {{0, A, "delivered DELIVRD [delivered]"},
        {0, B, "refused  [refused]"},
        {0, C, "expired EXPIRED [expired]"}}},
      {"a submit refused whole: every number refused in every part, and a report for an id"
       " stays unmatched",
       {Refused({A, B}, 2), Fetch({Report("7", A, "DELIVRD")})},
       {{0, A, "refused  [refused refused]"}, {0, B, "refused  [refused refused]"}},
       1},
      {"a line that does not parse is kept and counted, and changes nothing",
       {Send({A}, 1, "7"), Fetch({Unparsed("7|13800000001"), Unparsed("")})},
       {{0, A, "pending  [pending]"}},
       0,
       2},
      {"an unknown id stays unmatched, then is matched when its submission's id is written",
       {Begin({A}, 2), Fetch({Report("7", A, "DELIVRD", 1, 2), Report("7", A, "DELIVRD", 2, 2)}),
        Finish("7")},
       {{0, A, "delivered DELIVRD [delivered delivered]"}}},
      {"a report of an id nobody sent stays unmatched",
       {Send({A}, 1, "7"), Fetch({Report("8", A, "DELIVRD"), Report("7", B, "DELIVRD")})},
       {{0, A, "pending  [pending]"}},
       2},
      {"an id reused after the simulator restarted joins the newest submission",
       {Send({A}, 1, "1"), Fetch({Report("1", A, "DELIVRD")}), Send({A}, 1, "1"),
        Fetch({Report("1", A, "UNDELIV")})},
       {{0, A, "delivered DELIVRD [delivered]"}, {1, A, "failed UNDELIV [failed]"}}},
      {"a reused id's report fetched before the new id was written moves to the new submission",
       {Send({A}, 1, "1"), Fetch({Report("1", A, "DELIVRD")}), Begin({A}, 1),
        Fetch({Report("1", A, "EXPIRED")}), Finish("1")},
       {{0, A, "delivered DELIVRD [delivered]"}, {1, A, "expired EXPIRED [expired]"}}},
      {"another account's report with the same id does not match",
       {Send({A}, 1, "7"), OfOther(Fetch({Report("7", A, "DELIVRD")}))},
       {{0, A, "pending  [pending]"}},
       1},
  };

  for (const Case& c : cases) {
    // Adds the name of the case to each failure message, since the checks below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    testsupport::TempFolder folder;
    // A clock that moves a second at every write, so that "fetched since the
    // submission began" never rests on two writes in the same millisecond.
    journal::OpenOptions options;
    // The closure keeps its own counter, hence mutable: the first call gives 1,800,000,001,000 and
    // each further call 1,000 more.
    options.clock = [t = journal::Millis{1'800'000'000'000}]() mutable { return t += 1000; };
    // Declared after the folder, so it is destroyed first and the file is closed before the folder
    // is removed. Each case has its own file, which lets nearly all of them use the id "7".
    journal::Journal j =
        testsupport::OpenJournal(folder.path() / "journal.sqlite3", std::move(options));
    // Journal ids in the order the story created them. Send and Begin each add one; Finish and
    // Fetch add none.
    std::vector<std::int64_t> submissions;
    for (const Event& e : c.events) {
      // Built for every event but used only by Send and Begin.
      journal::NewSubmission s{"normal", e.to, "text", "CP936", e.parts, "", std::nullopt};
      switch (e.kind) {
        case Event::Send: {
          // The state follows from the list of refusals: none means accepted, one or more means
          // partly refused.
          journal::SubmitOutcome outcome{
              e.refused.empty() ? SubmissionState::Accepted : SubmissionState::PartlyRefused, e.id,
              "100 " + e.id, e.refused};
          // With no id stored there is nothing for a later report to join, which is why the case
          // that refuses a submit whole ends with one unmatched report.
          if (e.wholeRefused) outcome = {SubmissionState::Refused, "", "-10", {}};
          auto id = j.RecordSubmission(*e.account, s, outcome);
          // A failed ASSERT returns from the whole test, so the remaining cases do not run either.
          ASSERT_TRUE(id) << id.error();
          submissions.push_back(*id);
          break;
        }
        case Event::Begin: {
          // Leaves the submission without a message id. Reports fetched now cannot be tied to it
          // until Finish writes the id.
          auto id = j.BeginSubmission(*e.account, s);
          ASSERT_TRUE(id) << id.error();
          submissions.push_back(*id);
          break;
        }
        case Event::Finish: {
          auto done = j.FinishSubmission(
              submissions.back(),
              {e.refused.empty() ? SubmissionState::Accepted : SubmissionState::PartlyRefused, e.id,
               "100 " + e.id, e.refused});
          ASSERT_TRUE(done) << done.error();
          break;
        }
        case Event::Fetch: {
          // The reports of one event go in together, in their listed order. Where a case needs a
          // later fetch it uses a second event, which also gets a later time from the clock.
          auto done = j.AddReports(*e.account, e.reports);
          ASSERT_TRUE(done) << done.error();
          break;
        }
      }
    }
    // Read only after the last event, so a state that a story passes through on the way is not
    // checked; a case about such a state has to end there.
    for (const Expected& x : c.expected) {
      journal::MessageQuery q;
      // Uses at() so that a wrong index in the table throws instead of reading past the end.
      q.journalId = submissions.at(x.submission);
      // Asks for the states of the parts, which Describe prints between the brackets.
      q.withParts = true;
      auto messages = j.Messages(q);
      ASSERT_TRUE(messages) << messages.error();
      ASSERT_EQ(messages->size(), 1u);
      const auto& recipients = messages->front().recipients;
      // Found by number, so the expected lines need not follow the order in which the journal
      // returns the recipients.
      const auto r = std::find_if(recipients.begin(), recipients.end(),
                                  [&](const auto& v) { return v.mobile == x.mobile; });
      ASSERT_NE(r, recipients.end()) << x.mobile;
      EXPECT_EQ(Describe(*r), x.reads) << "submission " << x.submission << ", " << x.mobile;
    }
    // Counts over all accounts, so that a report fetched for kOther is included.
    auto counts = j.Count(std::nullopt);
    ASSERT_TRUE(counts) << counts.error();
    // A known id is not enough for a match: in the case of an id nobody sent, "8" for A has no
    // submission and "7" for B names a number that was not among its recipients, which makes 2.
    EXPECT_EQ(counts->unmatchedReports, c.unmatched);
    // Lines that do not parse are counted here and not as unmatched as well: the case with two of
    // them expects 0 and 2.
    EXPECT_EQ(counts->unparsedReports, c.unparsed);
  }
}

// The refused number keeps its code and text from the submit's reply.
TEST(Correlation, ARefusedNumberKeepsItsCodeAndText) {
  testsupport::TempFolder folder;
  journal::Journal j = testsupport::OpenJournal(folder.path() / "journal.sqlite3");
  // The refused number is put first although it is the higher one, and the same refusal is given
  // twice, in the reply text and as a parsed entry.
  auto id = j.RecordSubmission(
      kAccount, {"normal", {"13800000004", "13800000001"}, "hi", "CP936", 1, "", std::nullopt},
      {SubmissionState::PartlyRefused,
       "9",
       "100 9\n13800000004|303|refused number",
       {{"13800000004", "303", "refused number"}}});
  ASSERT_TRUE(id) << id.error();
  journal::MessageQuery q;
  q.journalId = *id;
  const auto messages = j.Messages(q);
  // Stops here unless exactly one message was found, as front() below needs one.
  ASSERT_TRUE(messages && messages->size() == 1);
  const auto& m = messages->front();
  EXPECT_EQ(m.state, SubmissionState::PartlyRefused);
  // Index 0 has to be 13800000004, the first number of the submit, so this also relies on the
  // recipients not being sorted by number.
  EXPECT_EQ(m.recipients[0].refusalCode, "303");
  EXPECT_EQ(m.recipients[0].refusalText, "refused number");
  // The other number was accepted but has no report yet, so it counts as pending.
  EXPECT_EQ(journal::Summary(m), "1 refused, 1 pending");
}

}  // namespace
