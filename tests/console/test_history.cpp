// The history window: a message sent from the window shows each number's
// state once "收状态报告" has fetched its reports; the CSV it exports reads
// back, by Python's csv module, as the journal's rows; it follows writes of
// another connection; and a journal that cannot be opened is asked about
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Export.h"
#include "FormHelpers.h"
#include "HistoryWindow.h"
#include "Modal.h"
#include "ScriptedModal.h"
#include "TraceWindow.h"
#include "cli/Process.h"
#include "support/CsvReadBack.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;

// A window on a simulator of the test's own, whose modal questions are
// answered by `modal`. The form is made when first asked for, so that a
// test can first set the environment the window reads as it starts.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = StartSimulator(); }
  // The form goes before what the test set up for it.
  void TearDown() override { form_.reset(); }

  TForm1& Form() {
    if (!form_) {
      form_ = std::make_unique<TForm1>(MakeGateway(simulator_->BaseAddress()));
      form_->UseModal(modal);
    }
    return *form_;
  }
  // The form with the demo account typed in.
  TForm1& FormWithAccount() {
    TForm1& form = Form();
    TypeAccount(form, "1001", "demo", "demo123");
    return form;
  }
  // The form with the demo account, these numbers and this text typed in.
  TForm1& FormWithMessage(const QString& mobs, const QString& text) {
    TForm1& form = FormWithAccount();
    SetMemo(form, "edtMobs", mobs);
    SetMemo(form, "edtMsg", text);
    return form;
  }

  TempDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  ScriptedModal modal;  // named as the tests' own was
  std::unique_ptr<TForm1> form_;
};

// With the journal in a file of the test's own.
class HistoryTest : public WindowTest {
 protected:
  std::string file_ = temp_ / "journal.sqlite3";
  ScopedEnv journalFile_{"MORVIX_JOURNAL", file_};
};

// Each with a journal set up its own way.
class HistoryJournal : public WindowTest {};

HistoryWindow* OpenHistory(TForm1& form) {
  Click(form, "Button10");
  auto* history = form.findChild<HistoryWindow*>(QStringLiteral("HistoryWindow"));
  EXPECT_NE(history, nullptr);
  return history;
}

TEST_F(HistoryTest, ASentMessageShowsEachNumbersStateAfterTheReportsAreFetched) {
  TForm1& form = FormWithMessage("13800000001\n13800000002\n13800000004\n13800000003",
                                 QString::fromUtf8("会议改到三点"));
  Click(form, "Button1");
  ASSERT_EQ(simulator_->store().Messages().size(), 1u);

  HistoryWindow* history = OpenHistory(form);
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->isVisible());
  console::SentModel& sent = history->Sent();
  ASSERT_EQ(sent.rowCount(), 1);
  const auto summary = [&] {
    return sent.data(sent.index(0, console::SentModel::kSummary), Qt::DisplayRole).toString();
  };
  EXPECT_EQ(summary(), QString::fromUtf8("1 被拒，3 等待中"));
  EXPECT_EQ(sent.data(sent.index(0, console::SentModel::kMessageId), Qt::DisplayRole).toString(),
            QString::number(simulator_->store().Messages()[0].id));

  // The window's own fetch: the history reads again when it ends.
  Click(form, "Button6");
  EXPECT_EQ(summary(), QString::fromUtf8("1 送达，1 失败，1 被拒，1 等待中"));
  history->SelectJournalEntry(sent.MessageAt(0).journalId);
  const QStringList parts = history->ShownParts();
  ASSERT_EQ(parts.size(), 4);
  EXPECT_TRUE(parts[0].startsWith(QString::fromUtf8("13800000001||送达|DELIVRD|20")))
      << parts[0].toStdString();
  EXPECT_TRUE(parts[1].startsWith(QString::fromUtf8("13800000002||失败|UNDELIV|20")))
      << parts[1].toStdString();
  EXPECT_EQ(parts[2], QString::fromUtf8("13800000004||被拒|303 refused number|"));
  EXPECT_EQ(parts[3], QString::fromUtf8("13800000003||等待中||"));

  // Ctrl+H shows the same window.
  history->hide();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // The offscreen platform activates no window by itself.
  QApplication::setActiveWindow(&form);
  QTest::keyClick(&form, Qt::Key_H, Qt::ControlModifier);
  EXPECT_TRUE(history->isVisible());
}

TEST_F(HistoryTest, TheExportedCsvReadsBackAsTheJournalsRows) {
  // A text that a spreadsheet would run as a formula, quotes, a comma and a
  // line break in a cell.
  TForm1& form =
      FormWithMessage("13800000001\n13800000002", QString::fromUtf8("=1+1, \"引号\"\n第二行"));
  Click(form, "Button1");
  SetMemo(form, "edtMobs", "13800000007");
  SetMemo(form, "edtMsg", QString::fromUtf8("@提醒"));
  Click(form, "Button1");
  Click(form, "Button6");

  HistoryWindow* history = OpenHistory(form);
  ASSERT_NE(history, nullptr);
  const std::string csv = temp_ / "export.csv";
  modal.SetNextSaveFile(QString::fromStdString(csv));
  QTest::mouseClick(history->findChild<QPushButton*>(QStringLiteral("btnExport")), Qt::LeftButton);
  EXPECT_TRUE(modal.Errors().isEmpty()) << modal.Errors().join("\n").toStdString();
  struct stat st {};
  ASSERT_EQ(::stat(csv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back by Python's csv module, the mark taken off by utf-8-sig.
  const Finished read = CsvRowsInPython(csv);
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const auto rows = nlohmann::json::parse(read.out).get<std::vector<std::vector<std::string>>>();

  // What the journal holds, through a connection of the test's own, with a
  // leading "'" where a cell would be a formula.
  auto opened = journal::Journal::Open(file_);
  ASSERT_TRUE(opened) << opened.error();
  journal::MessageQuery q;
  q.withParts = true;
  const auto messages = opened->Messages(q);
  ASSERT_TRUE(messages && messages->size() == 2);
  std::vector<std::vector<std::string>> expected = {journal::SentCsvColumns()};
  for (const auto& m : *messages) {
    for (auto cells : journal::SentCsvCells(m)) {
      for (std::string& cell : cells) {
        if (!cell.empty() && std::string("=+-@").find(cell[0]) != std::string::npos)
          cell = "'" + cell;
      }
      expected.push_back(cells);
    }
  }
  EXPECT_EQ(rows, expected);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][15], "'@提醒");
  EXPECT_EQ(rows[2][15], "'=1+1, \"引号\"\r\n第二行");
}

TEST_F(HistoryTest, AnotherConnectionsWriteIsShownWithinTheNextPoll) {
  HistoryWindow* history = OpenHistory(Form());
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->Sent().rowCount(), 0);

  // As morvix in another process would: a connection of its own.
  auto other = journal::Journal::Open(file_);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->RecordSubmission(
      {simulator_->BaseAddress(), "1001", "demo"},
      {"normal", {"13800000001"}, "from morvix", "CP936", 1, "", std::nullopt},
      {journal::SubmissionState::Accepted, "5", "100 5", {}}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return history->Sent().rowCount() == 1; }, 5000));
  ASSERT_EQ(history->Sent().rowCount(), 1);
  EXPECT_EQ(history->Sent().MessageAt(0).text, "from morvix");
}

TEST_F(HistoryTest, AShownMessageTurnsOverdueWhenItsTimeComesWithNoWrite) {
  // The clock the list reads "overdue" against, moved by the test.
  journal::Millis now = journal::NowMillis();
  HistoryWindow* history = OpenHistory(Form());
  ASSERT_NE(history, nullptr);
  console::SentModel& sent = history->Sent();
  sent.SetClock([&now] { return now; });
  history->SetOverdue(std::chrono::minutes(30));

  auto other = journal::Journal::Open(file_);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->RecordSubmission(
      {simulator_->BaseAddress(), "1001", "demo"},
      {"normal", {"13800000003"}, "never reported", "CP936", 1, "", std::nullopt},
      {journal::SubmissionState::Accepted, "9", "100 9", {}}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return sent.rowCount() == 1; }, 5000));
  ASSERT_EQ(sent.rowCount(), 1);
  const auto summary = [&] {
    return sent.data(sent.index(0, console::SentModel::kSummary), Qt::DisplayRole).toString();
  };
  EXPECT_EQ(summary(), QString::fromUtf8("1 等待中"));
  history->SelectJournalEntry(sent.MessageAt(0).journalId);
  EXPECT_EQ(history->ShownParts(), QStringList{QString::fromUtf8("13800000003||等待中||")});

  // Past the overdue time, with nothing written meanwhile.
  now += std::chrono::milliseconds(std::chrono::minutes(31)).count();
  EXPECT_TRUE(QTest::qWaitFor([&] { return summary() == QString::fromUtf8("1 已超时"); }, 5000))
      << summary().toStdString();
  EXPECT_EQ(history->ShownParts(), QStringList{QString::fromUtf8("13800000003||已超时||")});
}

TEST_F(HistoryTest, WhatAColumnCutsIsWholeInItsTooltip) {
  auto journal = journal::Journal::Open(file_);
  ASSERT_TRUE(journal) << journal.error();
  const std::vector<std::string> numbers = {"13800000001", "13800000002", "13800000003",
                                            "13800000004", "13800000005", "13800000006",
                                            "13800000007"};
  ASSERT_TRUE(
      journal->RecordSubmission({simulator_->BaseAddress(), "1001", "demo"},
                                {"normal", numbers, "seven numbers", "CP936", 1, "", std::nullopt},
                                {journal::SubmissionState::PartlyRefused,
                                 "12",
                                 "100 12\n13800000004|303|refused number",
                                 {{"13800000004", "303", "refused number"}}}));
  HistoryWindow* history = OpenHistory(Form());
  ASSERT_NE(history, nullptr);
  const console::SentModel& sent = history->Sent();
  ASSERT_EQ(sent.rowCount(), 1);
  const auto cell = [&](int column, int role) {
    return sent.data(sent.index(0, column), role).toString().toStdString();
  };
  EXPECT_EQ(cell(console::SentModel::kRecipients, Qt::DisplayRole),
            "13800000001, 13800000002, 13800000003 等 7 个");
  EXPECT_EQ(cell(console::SentModel::kRecipients, Qt::ToolTipRole),
            "13800000001, 13800000002, 13800000003, 13800000004, 13800000005\n"
            "13800000006, 13800000007");
  EXPECT_EQ(cell(console::SentModel::kSummary, Qt::ToolTipRole),
            "1 被拒，6 等待中\n100 12\n13800000004|303|refused number");
}

TEST_F(HistoryTest, AnExportNamedWithoutAnExtensionIsWrittenAsCsv) {
  TForm1& form = FormWithMessage("13800000001", "hi");
  Click(form, "Button1");
  HistoryWindow* history = OpenHistory(form);
  ASSERT_NE(history, nullptr);
  // As typed into the save dialog: "export", the CSV filter chosen.
  modal.SetNextSaveFile(QString::fromStdString(temp_ / "export"),
                        QString::fromUtf8("CSV 文件 (*.csv)"));
  QTest::mouseClick(history->findChild<QPushButton*>(QStringLiteral("btnExport")), Qt::LeftButton);
  EXPECT_TRUE(modal.Errors().isEmpty()) << modal.Errors().join("\n").toStdString();
  EXPECT_TRUE(std::filesystem::exists(temp_ / "export.csv"));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "export"));
  EXPECT_TRUE(history->StatusText().endsWith(QString::fromStdString(temp_ / "export.csv")))
      << history->StatusText().toStdString();
}

TEST_F(HistoryJournal, WithTheJournalOffThereIsNothingToExport) {
  const ScopedEnv off("MORVIX_JOURNAL", "off");
  HistoryWindow* history = OpenHistory(Form());
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->StatusText(), QString::fromUtf8("记录已关闭"));
  EXPECT_FALSE(history->findChild<QPushButton*>(QStringLiteral("btnExport"))->isEnabled());
}

TEST(SaveName, TheFiltersExtensionIsAddedOnlyToANameWithoutOne) {
  const struct {
    const char* path;
    const char* filter;
    const char* saved;
  } cases[] = {
      {"/tmp/a/export", "CSV 文件 (*.csv)", "/tmp/a/export.csv"},
      {"/tmp/a/export.csv", "CSV 文件 (*.csv)", "/tmp/a/export.csv"},
      {"/tmp/a/export.txt", "CSV 文件 (*.csv)", "/tmp/a/export.txt"},  // the user's own choice
      {"/tmp/a.d/trace", "HAR 文件 (*.har)", "/tmp/a.d/trace.har"},    // a dot in a folder
      {"/tmp/a/trace", "", "/tmp/a/trace"},                            // no filter
      {"/tmp/a/trace", "所有文件 (*)", "/tmp/a/trace"},                // no extension in it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::WithFilterSuffix(QString::fromUtf8(c.path), QString::fromUtf8(c.filter))
                  .toStdString(),
              c.saved)
        << c.path << " " << c.filter;
  }
}

TEST_F(HistoryJournal, OneThatCannotBeOpenedIsAskedAboutOnceAndTheCommandGoesOn) {
  std::ofstream(temp_ / "plain") << "a file where a folder should be";
  const ScopedEnv journalFile("MORVIX_JOURNAL", temp_ / "plain/journal.sqlite3");
  TForm1& form = FormWithMessage("13800000001", "hi");

  modal.SetNextConfirm(false);  // no: nothing is sent
  Click(form, "Button1");
  ASSERT_EQ(modal.Questions().size(), 1);
  EXPECT_TRUE(modal.Questions()[0].contains(QString::fromStdString(temp_ / "plain")))
      << modal.Questions()[0].toStdString();
  EXPECT_TRUE(simulator_->store().Messages().empty());

  modal.SetNextConfirm(true);  // yes: sent without the journal, and not asked again
  Click(form, "Button1");
  Click(form, "Button1");
  EXPECT_EQ(modal.Questions().size(), 2);
  EXPECT_EQ(simulator_->store().Messages().size(), 2u);
  EXPECT_FALSE(form.Journal().Enabled());
}

}  // namespace

namespace {

TEST_F(HistoryJournal, TheSettingsSayWhereItIsClearItAfterAskingAndTurnItOff) {
  ::unsetenv("MORVIX_JOURNAL");
  const ScopedEnv dataHome("XDG_DATA_HOME", temp_.path().string());
  const std::string file = temp_ / "morvix/journal.sqlite3";
  TForm1& form = FormWithMessage("13800000001", "hi");
  Click(form, "Button1");
  const auto submissions = [&] {
    auto j = journal::Journal::Open(file);
    return j ? j->Count(std::nullopt)->submissions : -1;
  };
  EXPECT_EQ(submissions(), 1);

  modal.SetNextConfirm(false);  // the first "清除记录…": not cleared
  modal.SetNextConfirm(true);   // the second: cleared
  QString shownFile;
  modal.SetNextDialogAnswer([&](QDialog& dialog) {
    shownFile = dialog.findChild<QLabel*>(QStringLiteral("lblJournalFile"))->text();
    auto* clear = dialog.findChild<QPushButton*>(QStringLiteral("btnClearJournal"));
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(submissions(), 1);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(submissions(), 0);
    dialog.findChild<QCheckBox*>(QStringLiteral("chkJournal"))->setChecked(false);
    dialog.accept();
    return true;
  });
  form.ShowSettings();
  EXPECT_EQ(shownFile.toStdString(), file);
  EXPECT_EQ(modal.Questions().size(), 2);
  EXPECT_FALSE(form.Journal().Enabled());
  Click(form, "Button1");
  EXPECT_EQ(simulator_->store().Messages().size(), 2u);
  EXPECT_EQ(submissions(), 0);  // off: the second send is not kept
}

}  // namespace
