// The program's only window: the account and recipient fields, the text and
// multimedia pages, the two receive commands and the result log.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Gateway.h"
#include "Multimedia.h"

namespace Ui {
class TForm1;
}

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

  // Seams for tests, so nothing modal opens: how a failure is shown (default
  // a critical message box), how a file is chosen (default OpenDialog1), and
  // the directory whose "tmp/" takes the working files (default the
  // executable's).
  using ErrorPresenter = std::function<void(const QString& message)>;
  using FileChooser = std::function<QString()>;
  void SetErrorPresenter(ErrorPresenter presenter) { presentError_ = std::move(presenter); }
  void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void SetWorkingFileBase(QString directory) { workingFileBase_ = std::move(directory); }

 public slots:
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();

 protected:
  void resizeEvent(QResizeEvent* event) override;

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
  void LogReply(const std::string& reply);
  void LogItems(const std::vector<compose::LogItem>& items);

  UntTavrel::Gateway gateway_;
  std::unique_ptr<Ui::TForm1> ui;
  QFileDialog* OpenDialog1;
  QString logText_;
  ErrorPresenter presentError_;
  FileChooser chooseFile_;
  QString workingFileBase_;
};
