// Bulk plans in the journal: the upgrade of a version-1 file, and a plan's
// rows from planned to accepted, found again by a later plan of the same
// input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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
