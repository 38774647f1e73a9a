// The program's only window: the account and recipient fields, the text and
// multimedia pages, the two receive commands and the result log, and below
// them a status bar with what is running, upload progress, cancel, the
// trace and the settings.
//
// A command reads its fields when pressed and runs its exchanges on a
// worker (CommandRunner), one command at a time; its results reach the log
// when it has finished, on the GUI thread. A press while one runs does
// nothing.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CommandRunner.h"
#include "ConsoleSettings.h"
#include "Gateway.h"
#include "SettingsDialog.h"

namespace Ui {
class TForm1;
}

class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;
class TraceWindow;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window talks to `gateway` (by default the build's address).
  explicit TForm1(UntTavrel::Gateway gateway = UntTavrel::Gateway::BuildDefault(),
                  QWidget* parent = nullptr);
  ~TForm1() override;

  struct Credentials {
    std::string CorpID;
    std::string LoginName;
    std::string Password;
  };

  // The three account fields, each trimmed.
  Credentials ReadCredentials() const;
  // Adds "[HH:NN:SS]:", CR LF and the text as new lines at the end of the log.
  void AppendLogEntry(const QString& text);
  // Adds a line without a time stamp.
  void AppendLogLine(const QString& line);
  // The log's text as the commands wrote it, line ends included (CR LF after
  // each line; a reply's own line ends as CR CR LF).
  const QString& LogText() const { return logText_; }

  const UntTavrel::Gateway& Gateway() const { return gateway_; }

  // A command is running (from its press until its results are logged).
  bool Busy() const { return runner_.Busy(); }
  CommandRunner& Runner() { return runner_; }
  // Stops the running command (the cancel button and Esc).
  void CancelCommand();

  // The trace window, built on first use; showing it turns recording on.
  TraceWindow* Trace();
  void ShowTrace();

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
  bool RememberAccount() const { return stored_.rememberAccount; }

  // The log's context menu: save it (line ends as the log holds them, or
  // plain LF) and clear it.
  struct LogSaveChoice {
    QString path;
    bool plainLineFeeds = false;
  };
  void SaveLog();
  void ClearLog();
  // The log's text with every line end as a single LF.
  QString LogTextWithLineFeeds() const;

  // The file dialog of the picture and sound buttons, built on first use.
  QFileDialog* OpenDialog();
  const QString& LastFolder() const { return lastFolder_; }

  // Seams for tests, so nothing modal opens: how a failure is shown (default
  // a critical message box), how a file is chosen (default OpenDialog1), the
  // directory whose "tmp/" takes the working files (default
  // compose::WorkingFileBase: the executable's in the build tree, the user's
  // cache folder once installed), how the settings dialog is answered
  // (default: shown modally; true when accepted), and where the log is saved
  // (default a save dialog).
  using ErrorPresenter = std::function<void(const QString& message)>;
  using FileChooser = std::function<QString()>;
  using SettingsPresenter = std::function<bool(SettingsDialog& dialog)>;
  using LogSaveChooser = std::function<std::optional<LogSaveChoice>()>;
  void SetErrorPresenter(ErrorPresenter presenter) { presentError_ = std::move(presenter); }
  void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void SetWorkingFileBase(QString directory) { workingFileBase_ = std::move(directory); }
  void SetSettingsPresenter(SettingsPresenter presenter) {
    presentSettings_ = std::move(presenter);
  }
  void SetLogSaveChooser(LogSaveChooser chooser) { chooseLogSave_ = std::move(chooser); }

  // The status bar's text as shown (elided to fit) and in full.
  QString StatusText() const { return statusText_; }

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

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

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
  void OnStarted(const QString& name);
  void OnProgress(const CommandProgress& progress);
  void OnFinished(const CommandOutcome& outcome);
  void OnFailed(const QString& message);
  void ShowStatus(const QString& text);
  void ShowLogMenu(const QPoint& position);
  void UpdateTitle();
  void StoreSettings();
  console::StoredSettings CurrentStoredSettings() const;
  void BuildStatusBar();
  void BuildChecks();
  void UpdateTextCheck();
  void UpdatePreflight();

  UntTavrel::Gateway gateway_;
  std::unique_ptr<Ui::TForm1> ui;
  QFileDialog* OpenDialog1 = nullptr;
  QString logText_;
  ErrorPresenter presentError_;
  FileChooser chooseFile_;
  QString workingFileBase_;
  SettingsPresenter presentSettings_;
  LogSaveChooser chooseLogSave_;

  CommandRunner runner_;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* Label14 = nullptr;  // what is running, or what the last command did
  QProgressBar* ProgressBar1 = nullptr;
  QPushButton* Button7 = nullptr;  // 取消
  QPushButton* Button8 = nullptr;  // 跟踪
  QPushButton* Button9 = nullptr;  // 设置
  QLabel* Label15 = nullptr;       // the text page's live check, below its send button
  QLabel* Label16 = nullptr;       // the multimedia page's size, right of its send button
  QTimer elapsedTimer_;
  QString statusText_;
  QWidget* focusBefore_ = nullptr;
  TraceWindow* trace_ = nullptr;

  // Settings: where they are stored (empty: nowhere), what was stored, and
  // the address given for this run only.
  QString settingsPath_;
  console::StoredSettings stored_;
  std::string runAddress_;
  bool insecure_ = false;
  QString lastFolder_;
};
