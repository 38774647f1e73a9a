// The bulk sending window ("批量发送…") against the simulator: a GB18030
// sheet's plan with its figures (worked out by hand, and the same plan as
// `morvix bulk plan` makes of the file), a run that finishes with every row
// stored once, a run cancelled with requests in flight and resumed from
// its plan file in a new window (every row accepted once, the plan locked
// meanwhile), uncertain rows held back and said so, and bulk refused with
// the journal off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "BulkWindow.h"
#include "FormHelpers.h"
#include "ScriptedModal.h"
#include "bulk/Run.h"
#include "cli/Process.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
namespace bulk = compose::bulk;
using journal::PlanRowState;

// Runs the event loop until `done` holds; false when it has not within the
// safety deadline.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < deadline.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return done();
}

template <typename Widget>
Widget* In(BulkWindow& bulk, const char* name) {
  auto* widget = bulk.findChild<Widget*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

void Press(BulkWindow& bulk, const char* name) {
  auto* button = In<QPushButton>(bulk, name);
  EXPECT_TRUE(button->isEnabled()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

// The cells of one column of the plan's table, top to bottom.
QStringList ColumnOf(BulkWindow& bulk, int column) {
  QStringList cells;
  const console::BulkPlanModel& rows = bulk.Rows();
  for (int r = 0; r < rows.rowCount(); ++r)
    cells << rows.data(rows.index(r, column), Qt::DisplayRole).toString();
  return cells;
}

class BulkTest : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = StartSimulator(); }

  std::unique_ptr<TForm1> Window() {
    auto form = std::make_unique<TForm1>(MakeGateway(simulator_->BaseAddress()));
    form->UseModal(modal_);
    TypeAccount(*form, kDemoCorp, kDemoLogin, kDemoPassword);
    return form;
  }

  BulkWindow* OpenBulk(TForm1& form) {
    Click(form, "Button11");
    auto* bulk = form.findChild<BulkWindow*>(QStringLiteral("BulkWindow"));
    EXPECT_NE(bulk, nullptr);
    EXPECT_TRUE(bulk != nullptr && bulk->isVisible());
    return bulk;
  }

  // Picks the file with "选择文件…".
  void PickFile(BulkWindow& bulk, const std::string& path) {
    modal_.SetNextFileName(QString::fromStdString(path));
    Press(bulk, "btnBulkFile");
  }

  // The window opened, the sheet picked and planned with the template; null
  // (a failure noted) when any step fails.
  BulkWindow* PlanWith(TForm1& form, const std::string& sheet, const char* text) {
    BulkWindow* bulk = OpenBulk(form);
    if (bulk == nullptr) return nullptr;
    PickFile(*bulk, sheet);
    In<QPlainTextEdit>(*bulk, "edtTemplate")->setPlainText(QString::fromUtf8(text));
    Press(*bulk, "btnPlan");
    if (bulk->CurrentPlan() == nullptr) {
      ADD_FAILURE() << "no plan: " << bulk->StatusText().toStdString();
      return nullptr;
    }
    return bulk;
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = temp_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Each number the simulator stored, with how many times.
  std::map<std::string, int> StoredNumbers() {
    std::map<std::string, int> numbers;
    for (const auto& m : simulator_->store().Messages())
      for (const std::string& r : m.recipients) ++numbers[r];
    return numbers;
  }

  TempDir temp_;
  std::string journalFile_ = temp_ / "journal.sqlite3";
  ScopedEnv journalEnv_{"MORVIX_JOURNAL", journalFile_};
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  ScriptedModal modal_;
};

// A sheet as a Chinese spreadsheet program saves it: GB18030, no mark, CR
// LF. The header 手机号,姓名 and “Ann” are iconv's bytes (iconv -f UTF-8 -t
// GB18030: cad6bbfabac5 2c d0d5c3fb, a1b0 416e6e a1b1, 张三 d5c5c8fd).
// Worked by hand with "Dear {姓名}, your order ships today":
//   row 2  Tom               GSM-7, 1 part, one submit with row 8
//   row 3  “Ann”             UCS-2 for the curly quotes, 1 part
//   row 4  1.38E+10          bad number
//   row 5  row 2 again       duplicate
//   row 6  300 x             5 + 300 + 24 = 329 GSM-7 characters: 3 parts
//   row 7  138-0000-0005 张三 UCS-2 for 张 and 三, 1 part
//   row 8  Tom to another number
// rows 7, to send 5, messages 4, parts 1 + 1 + 3 + 1 + 1 = 7, UCS-2 2.
std::string Gb18030Sheet() {
  std::string csv = "\xCA\xD6\xBB\xFA\xBA\xC5,\xD0\xD5\xC3\xFB\r\n";
  csv += "13800000001,Tom\r\n";
  csv +=
      "13800000002,\xA1\xB0"
      "Ann\xA1\xB1\r\n";
  csv += "1.38E+10,Bob\r\n";
  csv += "13800000001,Tom\r\n";
  csv += "13800000003," + std::string(300, 'x') + "\r\n";
  csv += "138-0000-0005,\xD5\xC5\xC8\xFD\r\n";
  csv += "13800000004,Tom\r\n";
  return csv;
}

TEST_F(BulkTest, AFilesPlanIsShownWithItsTotalsAndIsTheCommandLinesPlan) {
  const std::string sheet = Write("customers.csv", Gb18030Sheet());
  auto form = Window();
  BulkWindow* bulk = OpenBulk(*form);
  ASSERT_NE(bulk, nullptr);
  PickFile(*bulk, sheet);

  EXPECT_EQ(In<QLabel>(*bulk, "lblEncoding")->text(),
            QString::fromUtf8("读作 GB18030（自动识别）"));
  EXPECT_EQ(In<QLabel>(*bulk, "lblColumns")->text(), QString::fromUtf8("手机号, 姓名"));
  EXPECT_EQ(In<QComboBox>(*bulk, "cmbNumberColumn")->currentText(), QString::fromUtf8("手机号"));
  // The header's columns offered as placeholders; one inserted at the cursor.
  auto* menu = In<QMenu>(*bulk, "mnuPlaceholders");
  QStringList offered;
  QAction* name = nullptr;
  for (QAction* action : menu->actions()) {
    offered << action->text();
    if (action->data().toString() == QString::fromUtf8("姓名")) name = action;
  }
  EXPECT_EQ(offered, QStringList({QString::fromUtf8("{手机号}"), QString::fromUtf8("{姓名}")}));
  ASSERT_NE(name, nullptr);
  auto* edit = In<QPlainTextEdit>(*bulk, "edtTemplate");
  QTest::keyClicks(edit, "Dear ");
  name->trigger();
  QTest::keyClicks(edit, ", your order ships today");
  EXPECT_EQ(edit->toPlainText(), QString::fromUtf8("Dear {姓名}, your order ships today"));

  Press(*bulk, "btnPlan");
  ASSERT_NE(bulk->CurrentPlan(), nullptr) << bulk->StatusText().toStdString();
  EXPECT_EQ(In<QLabel>(*bulk, "lblTotals")->text(),
            QString::fromUtf8("共 7 行：发送 5 行，4 条消息，计费 7 条（按分条计）；UCS-2 2 行"
                              "（由 “ U+201C、” U+201D、三 U+4E09、张 U+5F20 引起）\n"
                              "不发送 2 行：号码无效 1，重复 1"));
  using M = console::BulkPlanModel;
  EXPECT_EQ(ColumnOf(*bulk, M::kRow), QStringList({"2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(ColumnOf(*bulk, M::kNumber),
            QStringList({"13800000001", "13800000002", "1.38E+10", "13800000001", "13800000003",
                         "13800000005", "13800000004"}));
  EXPECT_EQ(ColumnOf(*bulk, M::kEncoding),
            QStringList({"GSM-7", "UCS-2", "GSM-7", "GSM-7", "GSM-7", "UCS-2", "GSM-7"}));
  EXPECT_EQ(ColumnOf(*bulk, M::kParts), QStringList({"1", "1", "1", "1", "3", "1", "1"}));
  EXPECT_EQ(ColumnOf(*bulk, M::kProblem), QStringList({"", "", QString::fromUtf8("号码无效"),
                                                       QString::fromUtf8("重复"), "", "", ""}));
  const QString planned = QString::fromUtf8("待发送"), skipped = QString::fromUtf8("已跳过");
  EXPECT_EQ(ColumnOf(*bulk, M::kState),
            QStringList({planned, planned, skipped, skipped, planned, planned, planned}));
  EXPECT_EQ(bulk->Rows().data(bulk->Rows().index(1, M::kText), Qt::DisplayRole).toString(),
            QString::fromUtf8("Dear “Ann”, your order ships today"));
  EXPECT_TRUE(In<QPushButton>(*bulk, "btnSend")->isEnabled());
  EXPECT_TRUE(simulator_->store().Messages().empty());  // planning sends nothing

  // The plan file beside the sheet, mode 600, is the plan morvix makes of
  // the same file and template.
  const std::string planFile = sheet + ".plan.json";
  EXPECT_EQ(bulk->PlanFile().toStdString(), planFile);
  struct stat st {};
  ASSERT_EQ(::stat(planFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A choice changed after planning: nothing is sent until it is planned
  // again.
  const std::string id = bulk::PlanId(*bulk->CurrentPlan());
  QTest::keyClick(edit, Qt::Key_Exclam);
  EXPECT_FALSE(In<QPushButton>(*bulk, "btnSend")->isEnabled());
  EXPECT_EQ(bulk->StatusText(), QString::fromUtf8("选择已改动：发送前请重新“生成计划”"));
  QTest::keyClick(edit, Qt::Key_Backspace);
  Press(*bulk, "btnPlan");
  EXPECT_EQ(bulk::PlanId(*bulk->CurrentPlan()), id);
  EXPECT_TRUE(In<QPushButton>(*bulk, "btnSend")->isEnabled());
#ifdef MORVIX_CLI
  Child morvix(MORVIX_CLI,
               {"bulk", "plan", sheet, "--template", "Dear {姓名}, your order ships today", "-o",
                temp_ / "cli.plan.json", "--json"},
               {{"PATH", "/usr/bin:/bin"},
                {"HOME", "/nonexistent"},
                {"MORVIX_GATEWAY", simulator_->BaseAddress()},
                {"MORVIX_CORP", kDemoCorp},
                {"MORVIX_LOGIN", kDemoLogin},
                {"MORVIX_JOURNAL", journalFile_},
                {"NO_PROXY", "*"}});
  const Finished done = morvix.Wait();
  ASSERT_EQ(done.exitCode, 0) << done.err;
  const auto cli = nlohmann::json::parse(done.out);
  EXPECT_EQ(cli["plan_id"], bulk::PlanId(*bulk->CurrentPlan()));
  EXPECT_EQ(cli["parts"], 7);
  EXPECT_EQ(cli["encoding"], "GB18030");
#endif
}

TEST_F(BulkTest, ARunFinishesAndTheSimulatorStoresEachRowOnce) {
  // 13800000004 is a number the simulator refuses (303).
  const std::string sheet =
      Write("notice.csv",
            "mobile,name\n13800000001,Tom\n13800000002,Ann\n13800000004,Bob\n13800000003,Tom\n");
  auto form = Window();
  BulkWindow* bulk = PlanWith(*form, sheet, "Hi {name}");
  ASSERT_NE(bulk, nullptr);
  EXPECT_EQ(bulk->CurrentPlan()->submits.size(), 3u);

  Press(*bulk, "btnSend");
  EXPECT_TRUE(bulk->Running());
  ASSERT_TRUE(WaitFor([&] { return !bulk->Running(); })) << bulk->StatusText().toStdString();
  EXPECT_TRUE(modal_.Errors().isEmpty()) << modal_.Errors().join("\n").toStdString();
  // The submit to 13800000004 alone was refused whole: not stored.
  EXPECT_EQ(StoredNumbers(), (std::map<std::string, int>{
                                 {"13800000001", 1}, {"13800000002", 1}, {"13800000003", 1}}));
  EXPECT_TRUE(bulk->StatusText().startsWith(QString::fromUtf8("发送完成：本次发送 4 行（4 条）")))
      << bulk->StatusText().toStdString();

  // Each row's state, the message ids the simulator gave.
  std::map<std::string, std::int64_t> ids;
  for (const auto& m : simulator_->store().Messages())
    for (const std::string& r : m.recipients) ids[r] = m.id;
  const auto accepted = [&](const char* number) {
    return QString::fromUtf8("已接受：消息编号 %1").arg(ids.at(number));
  };
  const QStringList states = ColumnOf(*bulk, console::BulkPlanModel::kState);
  ASSERT_EQ(states.size(), 4);
  EXPECT_EQ(states[0], accepted("13800000001"));
  EXPECT_EQ(states[1], accepted("13800000002"));
  EXPECT_EQ(states[2], QString::fromUtf8("被拒：303 refused number: 13800000004"))
      << states[2].toStdString();
  EXPECT_EQ(states[3], accepted("13800000003"));
  EXPECT_EQ(ids.at("13800000001"), ids.at("13800000003"));  // one submit for one text
  // Nothing is left to send.
  EXPECT_FALSE(In<QPushButton>(*bulk, "btnSend")->isEnabled());
  EXPECT_TRUE(In<QLabel>(*bulk, "lblRows")->text().endsWith(QString::fromUtf8("没有待发送的行")))
      << In<QLabel>(*bulk, "lblRows")->text().toStdString();

  // "收状态报告" in the main window: each row shows what its report says
  // (the simulator's demo numbers: ...01 delivered, ...02 undelivered, ...03
  // never reported).
  Click(*form, "Button6");
  const QStringList delivered = ColumnOf(*bulk, console::BulkPlanModel::kState);
  ASSERT_EQ(delivered.size(), 4);
  EXPECT_EQ(delivered[0], accepted("13800000001") + QString::fromUtf8("，送达 DELIVRD"));
  EXPECT_EQ(delivered[1], accepted("13800000002") + QString::fromUtf8("，失败 UNDELIV"));
  EXPECT_EQ(delivered[2], states[2]);
  EXPECT_EQ(delivered[3], accepted("13800000003"));
}

TEST_F(BulkTest, ReportsFetchedElsewhereShowInTheRowsWhenShownAndWhileShown) {
  const std::string sheet = Write("two.csv", "mobile,name\n13800000001,Tom\n13800000002,Ann\n");
  auto form = Window();
  BulkWindow* bulk = PlanWith(*form, sheet, "Hi {name}");
  ASSERT_NE(bulk, nullptr);
  Press(*bulk, "btnSend");
  ASSERT_TRUE(WaitFor([&] { return !bulk->Running(); })) << bulk->StatusText().toStdString();
  std::map<std::string, std::string> ids;
  for (const auto& m : simulator_->store().Messages())
    for (const std::string& r : m.recipients) ids[r] = std::to_string(m.id);
  ASSERT_EQ(ids.size(), 2u);
  const auto state = [&](int row) {
    return ColumnOf(*bulk, console::BulkPlanModel::kState).value(row).toStdString();
  };
  const std::string accepted1 = "已接受：消息编号 " + ids["13800000001"];
  const std::string accepted2 = "已接受：消息编号 " + ids["13800000002"];
  ASSERT_EQ(state(0), accepted1);

  // As `morvix report` in another process would: a connection of its own.
  auto other = journal::Journal::Open(journalFile_);
  ASSERT_TRUE(other) << other.error();
  const journal::Account account{simulator_->BaseAddress(), kDemoCorp, kDemoLogin};
  const auto report = [&](const std::string& mobile, const std::string& status) {
    const std::string id = ids[mobile];
    const std::string time = "2026-01-05 10:00:00";
    journal::FetchedReport line{id + "|" + mobile + "|" + status + "|" + time,
                                true,
                                id,
                                mobile,
                                status,
                                time,
                                std::nullopt,
                                std::nullopt};
    return other->AddReports(account, {line});
  };

  // Fetched while the window was hidden: read when it is shown again.
  bulk->hide();
  ASSERT_TRUE(report("13800000001", "DELIVRD"));
  bulk->show();
  EXPECT_EQ(state(0), accepted1 + "，送达 DELIVRD");
  // Fetched while it is shown: read at the next look at the journal.
  ASSERT_TRUE(report("13800000002", "UNDELIV"));
  EXPECT_TRUE(WaitFor([&] { return state(1) != accepted2; })) << state(1);
  EXPECT_EQ(state(1), accepted2 + "，失败 UNDELIV");
}

// Twenty rows, each its own submit, held back by the simulator so that
// requests are in flight when "取消" is pressed.
TEST_F(BulkTest, ARunCancelledThenResumedInANewWindowAcceptsEveryRowOnce) {
  std::string csv = "mobile,name\n";
  for (int i = 0; i < 20; ++i)
    csv += std::to_string(13900000000LL + i) + ",N" + std::to_string(i) + "\n";
  const std::string sheet = Write("twenty.csv", csv);
  std::string error;
  const int delay = simulator_->faults().Add(*gatewaysim::ParseFault("submit:delay=300", &error));

  std::string planFile;
  std::size_t acceptedBefore = 0;
  {
    auto form = Window();
    BulkWindow* bulk = PlanWith(*form, sheet, "Hi {name}");
    ASSERT_NE(bulk, nullptr);
    planFile = bulk->PlanFile().toStdString();

    Press(*bulk, "btnSend");
    auto* progress = In<QProgressBar>(*bulk, "pbBulk");
    ASSERT_TRUE(WaitFor([&] { return progress->value() >= 2; }));
    // The run holds the plan file's lock: morvix bulk run would be refused.
    auto second = bulk::LockPlanFile(planFile);
    ASSERT_TRUE(std::holds_alternative<bulk::PlanRefusal>(second));
    EXPECT_EQ(std::get<bulk::PlanRefusal>(second).kind, bulk::PlanRefusal::Kind::Locked);

    Press(*bulk, "btnCancel");
    ASSERT_TRUE(WaitFor([&] { return !bulk->Running(); }));
    EXPECT_TRUE(bulk->StatusText().startsWith(QString::fromUtf8("已取消：")))
        << bulk->StatusText().toStdString();
    EXPECT_TRUE(bulk->StatusText().endsWith(QString::fromUtf8("按“继续发送”发送其余的行")))
        << bulk->StatusText().toStdString();
    EXPECT_EQ(In<QPushButton>(*bulk, "btnSend")->text(), QString::fromUtf8("继续发送"));
    const bulk::RowCounts counts = bulk::CountStatus(bulk->Rows().Status());
    EXPECT_GT(counts.planned, 0u);
    EXPECT_EQ(counts.uncertain, 0u);  // the one in flight ended within the grace
    acceptedBefore = counts.accepted;
    EXPECT_EQ(simulator_->store().Messages().size(), acceptedBefore);
  }
  simulator_->faults().Remove(delay);

  // The window closed and opened again: the plan file opened, the rest sent.
  auto form = Window();
  BulkWindow* bulk = OpenBulk(*form);
  ASSERT_NE(bulk, nullptr);
  modal_.SetNextFileName(QString::fromStdString(planFile));
  Press(*bulk, "btnOpenPlan");
  ASSERT_NE(bulk->CurrentPlan(), nullptr) << bulk->StatusText().toStdString();
  EXPECT_EQ(
      In<QLabel>(*bulk, "lblRows")->text(),
      QString::fromUtf8("这个计划已发送过：已接受 %1，被拒 0，结果不明 0，待发送 %2，已跳过 0")
          .arg(acceptedBefore)
          .arg(20 - acceptedBefore));
  EXPECT_EQ(In<QPushButton>(*bulk, "btnSend")->text(), QString::fromUtf8("继续发送"));
  Press(*bulk, "btnSend");
  ASSERT_TRUE(WaitFor([&] { return !bulk->Running(); })) << bulk->StatusText().toStdString();
  EXPECT_TRUE(bulk->StatusText().startsWith(
      QString::fromUtf8("发送完成：本次发送 %1 行").arg(20 - acceptedBefore)))
      << bulk->StatusText().toStdString();
  const std::map<std::string, int> stored = StoredNumbers();
  EXPECT_EQ(stored.size(), 20u);
  for (const auto& [number, times] : stored) EXPECT_EQ(times, 1) << number;
  EXPECT_EQ(bulk::CountStatus(bulk->Rows().Status()).accepted, 20u);
  EXPECT_TRUE(modal_.Errors().isEmpty()) << modal_.Errors().join("\n").toStdString();
}

// A row left uncertain (sent, no reply: as a killed run leaves it) is not
// sent again, and the window says how many there are and where to look.
TEST_F(BulkTest, UncertainRowsAreHeldBackAndTheWindowSaysSo) {
  const std::string sheet =
      Write("three.csv", "mobile,name\n13800000001,A\n13800000002,B\n13800000003,C\n");
  auto form = Window();
  BulkWindow* bulk = PlanWith(*form, sheet, "Hi {name}");
  ASSERT_NE(bulk, nullptr);
  const std::string id = bulk::PlanId(*bulk->CurrentPlan());

  // What a run killed with row 4's request in flight leaves, written by a
  // connection of the test's own.
  {
    auto other = journal::Journal::Open(journalFile_);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->AddPlan({simulator_->BaseAddress(), kDemoCorp, kDemoLogin}, id,
                               bulk->CurrentPlan()->input.sha256,
                               {{2, "13800000001", PlanRowState::Planned, ""},
                                {3, "13800000002", PlanRowState::Planned, ""},
                                {4, "13800000003", PlanRowState::Planned, ""}}));
    ASSERT_TRUE(other->SetPlanRows(id, {4}, PlanRowState::Uncertain, "sent, and no reply"));
  }
  modal_.SetNextFileName(QString::fromStdString(bulk->PlanFile().toStdString()));
  Press(*bulk, "btnOpenPlan");
  EXPECT_EQ(
      In<QLabel>(*bulk, "lblUncertain")->text(),
      QString::fromUtf8("1 行已发出但没有收到回复（结果不明），网关可能已接受：这些行不会再次发送。"
                        "请在“记录”中按号码查看它们的状态报告。"));
  Press(*bulk, "btnSend");
  ASSERT_TRUE(WaitFor([&] { return !bulk->Running(); })) << bulk->StatusText().toStdString();
  EXPECT_EQ(StoredNumbers(), (std::map<std::string, int>{{"13800000001", 1}, {"13800000002", 1}}));
  EXPECT_EQ(ColumnOf(*bulk, console::BulkPlanModel::kState).last(), QString::fromUtf8("结果不明"));
  EXPECT_FALSE(In<QLabel>(*bulk, "lblUncertain")->text().isEmpty());
}

// The journal off, by MORVIX_JOURNAL for the run or by the setting: the
// plan is shown, sending is refused with the reason and nothing is sent.
TEST_F(BulkTest, WithTheJournalOffSendingIsRefused) {
  const std::string sheet = Write("off.csv", "mobile,name\n13800000001,A\n");
  const struct {
    bool byEnvironment;
    const char* hint;
  } cases[] = {{true, "MORVIX_JOURNAL=off"}, {false, "请在“设置”中勾选“保存发送记录”后再试"}};
  for (const auto& c : cases) {
    // Empty: no file chosen for the run, so the setting decides.
    const ScopedEnv environment("MORVIX_JOURNAL", c.byEnvironment ? "off" : "");
    auto form = Window();
    if (!c.byEnvironment) {
      SettingsDialog::Values values;
      values.gateway = form->Gateway().Settings();
      values.journal = false;
      form->ApplySettings(values, form->Gateway());
    }
    ASSERT_FALSE(form->Journal().Enabled()) << c.hint;
    BulkWindow* bulk = PlanWith(*form, sheet, "Hi {name}");
    ASSERT_NE(bulk, nullptr);
    EXPECT_EQ(In<QLabel>(*bulk, "lblRows")->text(),
              QString::fromUtf8("发送记录已关闭：批量发送需要它"));

    const int errors = modal_.Errors().size();
    Press(*bulk, "btnSend");
    EXPECT_FALSE(bulk->Running());
    ASSERT_EQ(modal_.Errors().size(), errors + 1) << c.hint;
    EXPECT_TRUE(
        modal_.Errors().last().startsWith(QString::fromUtf8("发送记录已关闭，不能批量发送")))
        << modal_.Errors().last().toStdString();
    EXPECT_TRUE(modal_.Errors().last().contains(QString::fromUtf8(c.hint)))
        << modal_.Errors().last().toStdString();
    EXPECT_TRUE(simulator_->store().Messages().empty()) << c.hint;
  }
}

}  // namespace
