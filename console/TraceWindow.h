// The trace window: the exchanges the window's commands made, one entry per
// exchange, each shown as it crossed the wire (the digest's steps with the
// password and the first stage hidden, every request and reply with line
// breaks visible, long bodies folded, the timings), with "copy as curl" and
// "copy as a program" (the exchange as a program that runs again, in one of
// six languages).
//
// It keeps the last 50 exchanges in memory, recorded from start-up unless
// the setting (or "记录" here) turns recording off; nothing is written to
// disk unless the user saves it, as text or as HAR (every exchange kept, for
// a browser's developer tools). Its status bar says what a button did.
#pragma once

#include <QDateTime>
#include <QWidget>
#include <deque>
#include <vector>

#include "Codegen.h"
#include "Modal.h"
#include "Trace.h"

class QCheckBox;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

class TraceWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t kKept = 50;
  // Bodies longer than this are folded until "显示完整内容" is ticked.
  static constexpr std::size_t kFoldedBody = 2048;

  struct Exchange {
    QDateTime when;
    QString command;  // the command that made it ("发送短信")
    std::vector<UntTavrel::TraceEntry> entries;
    // The gateway it went to: the code page its fields were sent in.
    UntTavrel::GatewaySettings gateway;
  };

  explicit TraceWindow(QWidget* parent = nullptr);
  ~TraceWindow() override;

  bool Recording() const;
  void SetRecording(bool on);
  // The status bar's text.
  QString StatusText() const;

  // Adds the trace of one command made against `gateway`: one entry per
  // exchange (each ends with its outcome), the oldest dropped past kKept.
  void AddCommand(const QString& command, const std::vector<UntTavrel::TraceEntry>& entries,
                  const UntTavrel::GatewaySettings& gateway = {});
  const std::deque<Exchange>& Exchanges() const { return exchanges_; }
  // The selected exchange's text as shown.
  QString ShownText() const;
  // Selects the newest exchange.
  void SelectLast();

  // Where the save dialog and a failure to save are shown.
  void UseModal(console::Modal& modal) { modal_ = &modal; }

 signals:
  // The user ticked or cleared "记录".
  void RecordingChanged(bool on);

 private:
  void ShowSelected();
  void CopyAsCurl();
  void CopyAsProgram(codegen::Language language);
  void Save();
  // Every exchange kept, as HAR 1.2 for a browser's developer tools.
  void SaveAsHar();
  void Clear();
  static QString Title(const Exchange& exchange);
  void ShowPlaceholder();

  QCheckBox* chkRecord;
  QCheckBox* chkUnfold;
  QListWidget* lstExchanges;
  QPlainTextEdit* txtTrace;
  QPushButton* btnCurl;
  QToolButton* btnProgram;
  QPushButton* btnSave;
  QPushButton* btnSaveHar;
  QPushButton* btnClear;
  class QStatusBar* stbTrace;
  std::deque<Exchange> exchanges_;
  console::Modal* modal_ = &console::DesktopModal();
};
