// The result log: the text as the commands wrote it (CR LF after each line,
// a reply's own line ends as CR CR LF), shown in Memo3 with one line break
// for each; its context menu saves it, with the line ends it holds or plain
// LF, and clears it.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

class QPlainTextEdit;

namespace console {

class Modal;

class ResultLog : public QObject {
  Q_OBJECT

 public:
  // The save dialog's two choices of line ends.
  static QString KeepLineEndsFilter();
  static QString PlainLineFeedsFilter();

  // Shows the log in `memo` and gives it the save and clear menu.
  explicit ResultLog(QPlainTextEdit* memo);

  // Adds the line, then CR LF.
  void AppendLine(const QString& line);
  const QString& Text() const { return text_; }
  // The text with every line end as a single LF.
  QString TextWithLineFeeds() const;
  void Clear();

  // Asks where to save it (starting in `folder`) and writes it as UTF-8;
  // the path it was saved to, nullopt when the user cancelled or the file
  // could not be written (that shown as a failure).
  std::optional<QString> Save(Modal& modal, const QString& folder);

 signals:
  // The menu's "保存日志…".
  void SaveRequested();

 private:
  void ShowMenu(const QPoint& position);

  QPlainTextEdit* memo_;
  QString text_;
};

}  // namespace console
