/*
 * Keeps the log twice: text_ holds the lines exactly as given, and the memo shows them rendered
 * for reading. AppendLine and Clear change both together, and saving works from text_, so the file
 * does not depend on what the memo did to the line ends. The menu does not save by itself; it
 * emits SaveRequested, and Save is called from outside with the dialogs and folder to use.
 */
#include "ResultLog.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <memory>

#include "ConsoleText.h"
#include "Modal.h"

namespace console {

QString ResultLog::KeepLineEndsFilter() { return QStringLiteral("保留日志中的换行 CR LF (*)"); }
QString ResultLog::PlainLineFeedsFilter() { return QStringLiteral("仅 LF 换行 (*)"); }

// The memo becomes the QObject parent, so the log is deleted along with it.
ResultLog::ResultLog(QPlainTextEdit* memo) : QObject(memo), memo_(memo) {
  memo_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(memo_, &QWidget::customContextMenuRequested, this, &ResultLog::ShowMenu);
}

void ResultLog::AppendLine(const QString& line) {
  text_ += line + QStringLiteral("\r\n");
  memo_->appendPlainText(RenderLogText(line));
  // Scrolls to the end even if the user had scrolled up.
  memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
}

QString ResultLog::TextWithLineFeeds() const { return RenderLogText(text_); }

void ResultLog::Clear() {
  text_.clear();
  memo_->clear();
}

void ResultLog::ShowMenu(const QPoint& position) {
  // The caller owns the standard menu, hence the unique_ptr; exec below blocks, so the menu
  // outlives the choice made in it.
  std::unique_ptr<QMenu> menu(memo_->createStandardContextMenu());
  menu->addSeparator();
  QAction* save = menu->addAction(QStringLiteral("保存日志…"));
  save->setObjectName(QStringLiteral("actSaveLog"));
  QAction* clear = menu->addAction(QStringLiteral("清除"));
  clear->setObjectName(QStringLiteral("actClearLog"));
  save->setEnabled(!text_.isEmpty());
  connect(save, &QAction::triggered, this, &ResultLog::SaveRequested);
  connect(clear, &QAction::triggered, this, &ResultLog::Clear);
  menu->exec(memo_->viewport()->mapToGlobal(position));
}

std::optional<QString> ResultLog::Save(Modal& modal, const QString& folder) {
  const std::optional<SaveChoice> choice = modal.SaveFile(
      memo_, QStringLiteral("保存日志"), folder, {KeepLineEndsFilter(), PlainLineFeedsFilter()});
  if (!choice || choice->path.isEmpty()) return std::nullopt;
  // Any filter other than the plain LF one keeps the line ends as they are held.
  const QString text = choice->filter == PlainLineFeedsFilter() ? TextWithLineFeeds() : text_;
  QFile file(choice->path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
    modal.ShowError(memo_, QStringLiteral("%1: %2").arg(choice->path, file.errorString()));
    return std::nullopt;
  }
  return choice->path;
}

}  // namespace console
