// Bulk plans in the journal: the upgrades of version-1 and version-2 files,
// and a plan's rows from planned to accepted, found again by a later plan of
// the same input.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Journal.h"
#include "journal/JournalFixture.h"

namespace {

namespace fs = std::filesystem;
using journal::PlanRowState;
using testsupport::kAccount;
using testsupport::OpenJournal;
using testsupport::TempFolder;

// tests/data/journal/version1.sqlite3 was written by Python's sqlite3 module
// with the version-1 schema: one account (http://127.0.0.1:8765, 1001,
// admin) and one accepted submission, message id 7, to 13800138000.
TEST(JournalUpgrade, AVersionOneFileIsUpgradedInPlaceAndKeepsItsRows) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  fs::copy_file(MORVIX_TEST_DATA "/journal/version1.sqlite3", file);
  fs::permissions(file, fs::perms(0600));
  journal::Journal j = OpenJournal(file);
  const journal::Account old{"http://127.0.0.1:8765", "1001", "admin"};
  journal::MessageQuery query;
  query.account = old;
  auto messages = j.Messages(query);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].text, "written by version 1");
  EXPECT_EQ((*messages)[0].messageId, "7");
  auto added = j.AddPlan(old, "plan-a", "input", {{2, "13800138000", PlanRowState::Planned, ""}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
}

// The names of the file's indexes on `table` with the condition of each
// ("" for a full index), asked of SQLite on a connection of the test's own.
std::vector<std::pair<std::string, std::string>> IndexesOf(const fs::path& file,
                                                           const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, &sqlite3_close);
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT name, coalesce(substr(sql, instr(sql, 'WHERE')), '') FROM sqlite_master"
      " WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY name",
      -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::pair<std::string, std::string>> found;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                       sql.rfind("WHERE", 0) == 0 ? sql : "");
  }
  return found;
}

// The names of the file's indexes on the recipient table.
std::vector<std::string> RecipientIndexes(const fs::path& file) {
  std::vector<std::string> names;
  for (const auto& [name, condition] : IndexesOf(file, "recipient")) names.push_back(name);
  return names;
}

// tests/data/journal/version2.sqlite3 was written by Python's sqlite3 module
// with the version-2 schema: one account (http://127.0.0.1:8765, 1001, demo);
// J1 accepted as message 7 to 13800138000 (delivered, its report and part
// stored), 13800138001 (pending) and 13800138002 (failed, UNDELIV); J2 partly
// refused as message 8, 13800138000 refused with 303 and 13800138003 pending.
// Version 3 finds recipients by state through an index of the states past
// pending only: every state and number still finds its messages, and a
// report still settles a pending recipient of the old file.
TEST(JournalUpgrade, AVersionTwoFileFindsItsRecipientsByStateAndNumberAsBefore) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  fs::copy_file(MORVIX_TEST_DATA "/journal/version2.sqlite3", file);
  fs::permissions(file, fs::perms(0600));
  EXPECT_EQ(RecipientIndexes(file),
            (std::vector<std::string>{"recipient_by_mobile", "recipient_by_state"}));
  {
    journal::Journal j = OpenJournal(file);
    const auto found = [&](const std::string& status, const std::string& to) {
      journal::MessageQuery q;
      q.status = status;
      q.to = to;
      q.now = 1766400000000 + 24 * 3600 * 1000;  // a day after both: pending is overdue
      auto messages = j.Messages(q);
      std::vector<std::int64_t> ids;
      if (!messages) {
        ADD_FAILURE() << messages.error();
        return ids;
      }
      for (const journal::MessageView& m : *messages) ids.push_back(m.journalId);
      return ids;
    };
    struct Case {
      std::string status, to;
      std::vector<std::int64_t> before, afterReport;  // newest first
    };
    const Case cases[] = {
        {"pending", "", {2, 1}, {2}},
        {"overdue", "", {2, 1}, {2}},
        {"delivered", "", {1}, {1}},
        {"failed", "", {1}, {1}},
        {"expired", "", {}, {}},
        {"accepted", "", {1}, {1}},
        {"partly_refused", "", {2}, {2}},
        {"", "13800138000", {2, 1}, {2, 1}},
        {"", "13800138001", {1}, {1}},
        {"pending", "13800138003", {2}, {2}},
        {"delivered", "13800138003", {}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("status " + c.status + ", to " + c.to);
      EXPECT_EQ(found(c.status, c.to), c.before);
    }
    const std::string raw = "7|13800138001|DELIVRD|2026-12-22 03:33:19";
    ASSERT_TRUE(j.AddReports(kAccount, {{raw, true, "7", "13800138001", "DELIVRD",
                                         "2026-12-22 03:33:19", std::nullopt, std::nullopt}}));
    for (const Case& c : cases) {
      SCOPED_TRACE("after the report: status " + c.status + ", to " + c.to);
      EXPECT_EQ(found(c.status, c.to), c.afterReport);
    }
    journal::MessageQuery q;
    q.journalId = 1;
    q.withParts = true;
    const auto messages = j.Messages(q);
    ASSERT_TRUE(messages && messages->size() == 1);
    EXPECT_EQ(journal::Summary(messages->front()), "2 delivered, 1 failed");
  }
  EXPECT_EQ(RecipientIndexes(file),
            (std::vector<std::string>{"recipient_by_final_state", "recipient_by_mobile"}));
}

// tests/data/journal/version3.sqlite3 was written by Python's sqlite3 module
// (make_version3.py beside it) with the version-3 schema: J1 accepted as
// message 7 to 13800138000; J2 left sending by a process long gone; the
// plan "plan-v3" with row 2 accepted in J1, row 3 planned, row 4 sending in
// J2, row 5 skipped. Version 4 indexes a plan row by its submission, and a
// submission by its message id, only once it has one: every row keeps its
// state and submission, a report still finds its submission by the message
// id, a purge still lets go of the rows' submissions, and a new plan's rows
// are written and found by their submission.
TEST(JournalUpgrade, AVersionThreeFileKeepsItsPlanRowsAndFindsThemBySubmission) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  fs::copy_file(MORVIX_TEST_DATA "/journal/version3.sqlite3", file);
  fs::permissions(file, fs::perms(0600));
  using Indexes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(IndexesOf(file, "plan_row"), (Indexes{{"plan_row_of_submission", ""}}));
  {
    journal::Journal j = OpenJournal(file);
    EXPECT_EQ(IndexesOf(file, "plan_row"),
              (Indexes{{"plan_row_of_sent_submission", "WHERE submission IS NOT NULL"}}));
    EXPECT_EQ(IndexesOf(file, "submission"),
              (Indexes{{"submission_by_created", ""},
                       {"submission_by_given_message_id", "WHERE message_id IS NOT NULL"},
                       {"submission_of_account", ""},
                       {"submission_sending", "WHERE state = 'sending'"}}));

    struct Row {
      int row;
      PlanRowState state;
      std::optional<std::int64_t> submission;
      std::string messageId;
      std::optional<journal::SubmissionState> submissionState;
    };
    const auto rowsNow = [&] {
      std::vector<Row> rows;
      auto views = j.PlanRows("plan-v3");
      if (!views) {
        ADD_FAILURE() << views.error();
        return rows;
      }
      for (const journal::PlanRowView& v : *views) {
        rows.push_back({v.row, v.state, v.submission, v.messageId, v.submissionState});
      }
      return rows;
    };
    const auto expect = [](const std::vector<Row>& got, const std::vector<Row>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(want[i].row));
        EXPECT_EQ(got[i].row, want[i].row);
        EXPECT_EQ(got[i].state, want[i].state);
        EXPECT_EQ(got[i].submission, want[i].submission);
        EXPECT_EQ(got[i].messageId, want[i].messageId);
        EXPECT_EQ(got[i].submissionState, want[i].submissionState);
      }
    };
    using S = journal::SubmissionState;
    expect(rowsNow(), {{2, PlanRowState::Accepted, 1, "7", S::Accepted},
                       {3, PlanRowState::Planned, std::nullopt, "", std::nullopt},
                       {4, PlanRowState::Sending, 2, "", S::Uncertain},
                       {5, PlanRowState::Skipped, std::nullopt, "", std::nullopt}});

    // Message 7 is found through the new index: its report settles J1.
    ASSERT_TRUE(j.AddReports(
        kAccount, {{"7|13800138000|DELIVRD|2026-12-22 10:41:00", true, "7", "13800138000",
                    "DELIVRD", "2026-12-22 10:41:00", std::nullopt, std::nullopt}}));
    journal::MessageQuery q;
    q.journalId = 1;
    q.withParts = true;
    const auto messages = j.Messages(q);
    ASSERT_TRUE(messages && messages->size() == 1);
    EXPECT_EQ(journal::Summary(messages->front()), "1 delivered");

    // A new plan's row goes in a submission and is found by it.
    ASSERT_TRUE(j.AddPlan(kAccount, "plan-v4", "input-v3",
                          {{6, "13800138003", PlanRowState::Planned, ""}}));
    const journal::NewSubmission text{"normal", {"13800138003"}, "row six", "GBK", 1,
                                      "",       std::nullopt};
    auto begun = j.BeginSubmission(kAccount, text, {{"plan-v4", {6}, PlanRowState::Sending, ""}});
    ASSERT_TRUE(begun) << begun.error();
    auto newRows = j.PlanRows("plan-v4");
    ASSERT_TRUE(newRows && newRows->size() == 1);
    EXPECT_EQ(newRows->front().submission, *begun);
    EXPECT_EQ(newRows->front().state, PlanRowState::Sending);

    // A purge of every submission lets go of the rows that named one.
    ASSERT_TRUE(j.Purge(std::numeric_limits<journal::Millis>::max()));
    expect(rowsNow(), {{2, PlanRowState::Accepted, std::nullopt, "", std::nullopt},
                       {3, PlanRowState::Planned, std::nullopt, "", std::nullopt},
                       {4, PlanRowState::Sending, std::nullopt, "", std::nullopt},
                       {5, PlanRowState::Skipped, std::nullopt, "", std::nullopt}});
  }
}

// A plan's rows are written many to a statement: every count around the
// size of one statement's lot keeps each row whole, in its place.
TEST(JournalPlans, EveryRowOfAPlanIsWrittenWhateverItsCount) {
  TempFolder folder;
  journal::Journal j = OpenJournal(folder.path() / "journal.sqlite3");
  for (const int count : {1, 99, 100, 101, 250}) {
    SCOPED_TRACE(std::to_string(count) + " rows");
    std::vector<journal::PlanRowEntry> entries;
    for (int i = 0; i < count; ++i) {
      const bool skipped = i % 7 == 3;
      entries.push_back({i + 2, "1390000" + std::to_string(1000 + i),
                         skipped ? PlanRowState::Skipped : PlanRowState::Planned,
                         skipped ? "duplicate of row " + std::to_string(i + 1) : ""});
    }
    const std::string plan = "plan-" + std::to_string(count);
    ASSERT_TRUE(j.AddPlan(kAccount, plan, "input", entries));
    const auto rows = j.PlanRows(plan);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*rows)[i].row, entries[i].row);
      EXPECT_EQ((*rows)[i].mobile, entries[i].mobile);
      EXPECT_EQ((*rows)[i].state, entries[i].state);
      EXPECT_EQ((*rows)[i].detail, entries[i].detail);
      EXPECT_FALSE((*rows)[i].submission);
    }
  }
}

TEST(JournalPlans, RowsGoFromPlannedToAcceptedAndAreFoundByTheNextPlan) {
  TempFolder folder;
  journal::Journal j = OpenJournal(folder.path() / "journal.sqlite3");
  const std::vector<journal::PlanRowEntry> rows{
      {2, "13800000001", PlanRowState::Planned, ""},
      {3, "13800000002", PlanRowState::Planned, ""},
      {4, "1.38E+10", PlanRowState::Skipped, "bad number"},
  };
  ASSERT_TRUE(*j.AddPlan(kAccount, "plan-a", "input-1", rows));
  // Written once: a run started again finds its rows as they are.
  ASSERT_TRUE(j.SetPlanRows("plan-a", {3}, PlanRowState::Uncertain, "sent, no reply"));
  EXPECT_FALSE(*j.AddPlan(kAccount, "plan-a", "input-1", rows));

  const auto id =
      j.BeginSubmission(kAccount, {"normal", {"13800000001"}, "hi", "CP936", 1, "", std::nullopt});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(j.SetPlanRows("plan-a", {2}, PlanRowState::Sending, "", *id));
  ASSERT_TRUE(j.FinishSubmission(*id, {journal::SubmissionState::Accepted, "41", "100 41", {}}));
  ASSERT_TRUE(j.SetPlanRows("plan-a", {2}, PlanRowState::Accepted, ""));

  const auto view = j.PlanRows("plan-a");
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->size(), 3u);
  EXPECT_EQ((*view)[0].state, PlanRowState::Accepted);
  EXPECT_EQ((*view)[0].submission, *id);  // kept when the later state named none
  EXPECT_EQ((*view)[0].messageId, "41");
  // The submission's state and the row's number as its recipient.
  EXPECT_EQ((*view)[0].submissionState, journal::SubmissionState::Accepted);
  EXPECT_EQ((*view)[0].delivery, journal::RecipientState::Pending);
  EXPECT_FALSE((*view)[1].submissionState);
  EXPECT_FALSE((*view)[1].delivery);
  EXPECT_EQ((*view)[1].state, PlanRowState::Uncertain);
  EXPECT_EQ((*view)[1].detail, "sent, no reply");
  EXPECT_EQ((*view)[2].state, PlanRowState::Skipped);
  EXPECT_TRUE(j.PlanRows("no-such-plan")->empty());

  // Another plan of the same input knows row 2 went; one of another input,
  // or of another account, does not.
  EXPECT_EQ(*j.RowsAcceptedElsewhere(kAccount, "input-1", "plan-b"), std::vector<int>{2});
  EXPECT_TRUE(j.RowsAcceptedElsewhere(kAccount, "input-1", "plan-a")->empty());
  EXPECT_TRUE(j.RowsAcceptedElsewhere(kAccount, "input-2", "plan-b")->empty());
  const journal::Account other{kAccount.gateway, "1002", kAccount.login};
  EXPECT_TRUE(j.RowsAcceptedElsewhere(other, "input-1", "plan-b")->empty());

  // Clearing the journal takes the plans with it.
  ASSERT_TRUE(j.Clear());
  EXPECT_TRUE(j.PlanRows("plan-a")->empty());
}

}  // namespace
