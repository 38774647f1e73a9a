// The bulk sending window ("批量发送…"): a spreadsheet's rows as messages,
// the same steps as `morvix bulk plan|run` (compose's bulk/Sheet.h and
// bulk/Run.h).
//
//   1. "选择文件…": the file read, its encoding found (or chosen) and its
//      columns shown;
//   2. the number column, and the text as a template (the header's columns
//      offered as "{column}" placeholders) or as a column;
//   3. "生成计划": every row checked and priced, shown as a table with the
//      plan's figures, the plan written beside the file (FILE.plan.json,
//      mode 600, the file morvix bulk run reads too);
//   4. "发送": the plan's rows sent on a worker thread with progress and
//      "取消"; every row's state is kept in the journal, so "继续发送" (or
//      "打开计划…" after the window was closed) sends only the rows still
//      planned. Rows sent with no reply are uncertain and never sent again
//      from here; the window says how many and where to check them.
//
// A run holds the plan file's lock and the plan's own lock beside the
// journal (LockPlanFile, RunPlan), so morvix and this window never run one
// plan at once. With the journal off, sending is refused.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BulkPlanModel.h"
#include "CommandRunner.h"
#include "Gateway.h"
#include "Journal.h"
#include "Modal.h"
#include "WindowJournal.h"
#include "bulk/Plan.h"
#include "bulk/Run.h"
#include "bulk/Sheet.h"

class QButtonGroup;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStatusBar;
class QTableView;

class BulkWindow : public QWidget {
  Q_OBJECT

 public:
  // What the window takes from the main window when it plans and sends:
  // the gateway and the account fields as they are then, and its journal.
  struct Source {
    std::function<UntTavrel::Gateway()> gateway;
    std::function<UntTavrel::Credentials()> account;
    console::WindowJournal* journal = nullptr;  // not owned; outlives the window
  };

  explicit BulkWindow(Source source, QWidget* parent = nullptr);
  ~BulkWindow() override;

  // Where the file dialogs, the failures and the questions are shown.
  void UseModal(console::Modal& modal) { modal_ = &modal; }

  // Reads the sheet (as "选择文件…" does): its encoding and columns.
  void OpenSheet(const QString& path);
  // Plans the sheet with the choices made ("生成计划") and writes the plan.
  void MakePlan();
  // Shows a plan file made before, here or by morvix ("打开计划…").
  void OpenPlan(const QString& path);
  // Sends the plan's rows still planned ("发送", "继续发送").
  void Send();
  // Stops the run ("取消"); requests in flight are given a moment to end.
  void Cancel();

  // Reads the rows' states again (after a fetch of reports), unless a run
  // is under way. Done also when the window is shown, and while it is shown
  // whenever another connection (morvix, for one) has changed the journal.
  void Refresh();

  bool Running() const { return runner_.Busy(); }
  // Waits up to `timeout` for a cancelled run to end.
  bool Wait(std::chrono::milliseconds timeout) { return runner_.Wait(timeout); }
  QString StatusText() const;
  const compose::bulk::Plan* CurrentPlan() const { return plan_.get(); }
  const QString& PlanFile() const { return planPath_; }
  console::BulkPlanModel& Rows() { return model_; }

 signals:
  // A run ended: the journal changed.
  void RunEnded();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Reads the states again when the journal's data_version moved.
  void PollJournal();
  void ChooseSheet();
  void ChoosePlan();
  void ReadSheetAgain();
  void ShowColumns();
  void InsertPlaceholder(const QString& column);
  // A choice changed after the plan was made: the plan shown is no longer
  // what the choices say, so it is not sent until made again.
  void ChoicesChanged();
  void ShowPlan();
  void ReadStates();
  void ShowProgress(const compose::bulk::RunProgress& progress);
  void OnRunEnded();
  void SetRunning(bool running);
  void Refuse(const QString& message);
  void ShowStatus(const QString& text, bool failure = false);
  // The journal for reading or a run; null when it is off (or off for the
  // run after a failure to open it).
  std::shared_ptr<journal::Journal> OpenJournal();
  QFileDialog* FileDialog();

  Source source_;
  console::Modal* modal_ = &console::DesktopModal();

  QLineEdit* edtBulkFile;
  QPushButton* btnBulkFile;
  QPushButton* btnOpenPlan;
  QComboBox* cmbEncoding;
  QLabel* lblEncoding;
  QLabel* lblColumns;
  QComboBox* cmbNumberColumn;
  QRadioButton* rbTemplate;
  QRadioButton* rbTextColumn;
  QPlainTextEdit* edtTemplate;
  QPushButton* btnPlaceholder;
  QMenu* mnuPlaceholders;
  QComboBox* cmbTextColumn;
  QComboBox* cmbKind;
  QSpinBox* spnBatch;
  QPushButton* btnPlan;
  QTableView* tblPlan;
  QLabel* lblTotals;
  QLabel* lblRows;
  QLabel* lblUncertain;
  QProgressBar* pbBulk;
  QPushButton* btnSend;
  QPushButton* btnCancel;
  QStatusBar* stbBulk;
  QFileDialog* fileDialog_ = nullptr;

  // The sheet read, and the file it came from with its bytes' SHA-256.
  std::optional<compose::bulk::Sheet> sheet_;
  QString sheetPath_;
  std::string sheetSha256_;
  // The plan shown and its file.
  std::unique_ptr<compose::bulk::Plan> plan_;
  QString planPath_;
  bool stale_ = false;  // the choices changed since the plan was made
  console::BulkPlanModel model_;

  // The run: its worker, the locked plan file and the journal it writes,
  // held until it ends, and its result.
  CommandRunner runner_;
  std::shared_ptr<compose::bulk::LockedPlan> locked_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<compose::bulk::RunResult> result_;

  // A read connection of the window's own, only to ask the journal's
  // data_version (a file watcher misses writes to its log); the file it
  // is on.
  QTimer poll_;
  std::optional<journal::Journal> watch_;
  std::filesystem::path watchedFile_;
  std::int64_t dataVersion_ = -1;
};
