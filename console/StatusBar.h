// The window's status bar: on the left what is running or how the last
// command ended (elided to fit, whole in its tool tip), then the upload
// progress while there is one, then the buttons, added in order.
//
// While a command runs the text counts its seconds, from the runner it
// follows.
#pragma once

#include <QStatusBar>
#include <QString>
#include <QTimer>

class CommandRunner;
class QLabel;
class QProgressBar;
class QPushButton;
struct CommandProgress;

namespace console {

class StatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit StatusBar(QWidget* parent = nullptr);

  // A button at the right end, after the ones added before it; as wide as
  // its caption needs.
  QPushButton* AddButton(const char* objectName, const QString& caption, const QString& toolTip);

  // Shows the text's first line, elided to fit, in red when `failure`; the
  // tool tip and Text() give it whole.
  void ShowText(const QString& text, bool failure = false);
  const QString& Text() const { return text_; }
  bool ShowsFailure() const { return failure_; }

  // While the runner's command runs: "正在发送短信… 1.2 秒", and the upload
  // progress; both end when it does.
  void Follow(const CommandRunner& runner);
  // What a running command shows now ("（正在取消）" once cancel was asked).
  void ShowRunning();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowProgress(const CommandProgress& progress);
  void Elide();

  QLabel* Label14;  // what is running, or what the last command did
  QProgressBar* ProgressBar1;
  QTimer elapsedTimer_;
  const CommandRunner* runner_ = nullptr;
  QString text_;
  bool failure_ = false;
};

}  // namespace console
