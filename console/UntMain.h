// The program's only window: the account and recipient fields, the text and
// multimedia pages, the two receive commands and the result log, and below
// them a status bar with what is running, upload progress, cancel, the
// trace, the history, bulk sending and the settings.
//
// A command reads its fields when pressed and runs its exchanges on a
// worker (CommandRunner), one command at a time; its results reach the log
// when it has finished, on the GUI thread. A press while one runs does
// nothing.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "CommandRunner.h"
#include "ConsoleSettings.h"
#include "Gateway.h"
#include "SettingsDialog.h"
#include "WindowJournal.h"
#include "WindowSettings.h"

namespace Ui {
class TForm1;
}

class QLabel;
class QPushButton;
class BulkWindow;
class HistoryWindow;
class TraceWindow;

namespace console {
class Modal;
class ResultLog;
class StatusBar;
}  // namespace console

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window talks to `gateway` (by default the build's address).
  explicit TForm1(UntTavrel::Gateway gateway = UntTavrel::Gateway::BuildDefault(),
                  QWidget* parent = nullptr);
  ~TForm1() override;

  // The three account fields, each trimmed.
  UntTavrel::Credentials ReadCredentials() const;
  // Adds "[HH:NN:SS]:", CR LF and the text as new lines at the end of the log.
  void AppendLogEntry(const QString& text);
  // Adds a line without a time stamp.
  void AppendLogLine(const QString& line);
  // The log's text as the commands wrote it, line ends included (CR LF after
  // each line; a reply's own line ends as CR CR LF).
  const QString& LogText() const;

  const UntTavrel::Gateway& Gateway() const { return gateway_; }

  // A command is running (from its press until its results are logged).
  bool Busy() const { return runner_.Busy(); }
  CommandRunner& Runner() { return runner_; }
  // Stops the running command (the cancel button and Esc).
  void CancelCommand();

  // The trace window, built with the window; it records the last exchanges
  // from start-up unless the setting turns that off.
  TraceWindow* Trace();
  void ShowTrace();

  // The history window (the history button and Ctrl+H), built on first use:
  // what the journal holds, read through a connection of its own.
  HistoryWindow* History();
  void ShowHistory();
  // The bulk sending window (the "批量发送…" button), built on first use:
  // a spreadsheet's rows as messages, sent with this window's gateway and
  // account into its journal.
  BulkWindow* Bulk();
  void ShowBulk();
  // Which journal the commands write (MORVIX_JOURNAL, else the setting).
  console::WindowJournal& Journal() { return journal_; }

  // The settings: the dialog (the settings button and Ctrl+,), and what it
  // changes. With a settings file (UseSettingsFile), a change is stored
  // there; without one, it lasts for the run.
  void ShowSettings();
  void ApplySettings(const SettingsDialog::Values& values, const UntTavrel::Gateway& gateway);
  // `runAddress`: the address given for this run (--gateway, MORVIX_GATEWAY),
  // which a stored change leaves out. Fills the account from what was
  // remembered.
  void UseSettingsFile(const QString& path, const console::StoredSettings& stored,
                       const std::string& runAddress = {});
  bool RememberAccount() const { return settings_.RememberAccount(); }

  // The log's context menu: save it (line ends as the log holds them, or
  // plain LF) and clear it.
  void SaveLog();
  void ClearLog();
  // The log's text with every line end as a single LF.
  QString LogTextWithLineFeeds() const;

  // The file dialog of the picture and sound buttons, built on first use.
  QFileDialog* OpenDialog();
  const QString& LastFolder() const { return settings_.LastFolder(); }

  // Where the modal things are shown: the failure message box, the file
  // dialogs, the settings dialog (by default as a user sees them; a test
  // answers them itself). Not owned; it outlives the window.
  void UseModal(console::Modal& modal);
  // The directory whose "tmp/" takes the working files (default
  // console::WorkingFileBase: the executable's in the build tree, the user's
  // cache folder once installed).
  void SetWorkingFileBase(QString directory) { workingFileBase_ = std::move(directory); }

  // The status bar's text in full (the bar shows it elided to fit).
  QString StatusText() const;

 public slots:
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void Button9Click();
  void Button10Click();
  void Button11Click();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs one command; a failure it does not handle itself reaches the error
  // display, and the window stays usable.
  template <typename Command>
  void Guarded(Command&& command);
  void SendText();
  void SendMultimedia();
  void ReceiveMessages();
  void ReceiveReports();
  void ChooseFileInto(class QLineEdit* edit);
  void Start(const QString& name, CommandRunner::Job job);
  void SetBusy(bool busy);
  void OnFinished(const CommandOutcome& outcome);
  void OnFailed(const QString& message);
  void ShowError(const QString& message);
  void UpdateTitle();
  void SetTraceRecording(bool on);
  // The journal for a command about to start; nullopt: do not start it.
  std::optional<std::shared_ptr<journal::Journal>> JournalForCommand();
  void ClearJournal();
  void ApplyJournalSettings();
  console::ShownAccount ShownAccount() const;
  void BuildStatusBar();
  void BuildChecks();
  void UpdateTextCheck();
  void UpdatePreflight();

  UntTavrel::Gateway gateway_;
  std::unique_ptr<Ui::TForm1> ui;
  QFileDialog* OpenDialog1 = nullptr;
  console::ResultLog* log_ = nullptr;
  console::Modal* modal_;
  QString workingFileBase_;

  CommandRunner runner_;
  console::StatusBar* StatusBar1 = nullptr;
  QPushButton* Button7 = nullptr;   // 取消
  QPushButton* Button8 = nullptr;   // 跟踪
  QPushButton* Button9 = nullptr;   // 设置
  QPushButton* Button10 = nullptr;  // 记录
  QPushButton* Button11 = nullptr;  // 批量发送…
  QLabel* Label15 = nullptr;        // the text page's live check, below its send button
  QLabel* Label16 = nullptr;        // the multimedia page's size, right of its send button
  QWidget* focusBefore_ = nullptr;
  TraceWindow* trace_ = nullptr;
  HistoryWindow* history_ = nullptr;
  BulkWindow* bulk_ = nullptr;
  console::WindowSettings settings_;
  console::WindowJournal journal_;
};
