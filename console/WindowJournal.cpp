/*
 * Opens the journal lazily and keeps one shared handle, which ForCommand and Clear both fill and
 * reuse. ForCommand turns a failed open into a question, AfterFailure does so for a stopped
 * submit, and a yes to either sets offForRun_, after which Enabled() is false and commands get a
 * null journal.
 */
#include "WindowJournal.h"

namespace console {

WindowJournal::WindowJournal(const QString& environment) : environment_(environment) {
  if (environment_ == QStringLiteral("off")) enabled_ = false;
}

std::filesystem::path WindowJournal::File() const {
  if (!Enabled()) return {};
  if (!environment_.isEmpty()) return environment_.toStdString();
  return journal::DefaultFile();
}

// Dropping the handle on a change makes the next use reopen the file; a command still holding its
// copy keeps that journal alive.
void WindowJournal::SetEnabled(bool enabled) {
  if (FixedForRun()) return;
  if (enabled != enabled_) journal_.reset();
  enabled_ = enabled;
}

std::optional<std::shared_ptr<journal::Journal>> WindowJournal::ForCommand(QWidget* parent,
                                                                           Modal& modal) {
  // An engaged optional holding null means run unrecorded; nullopt means do not run.
  if (!Enabled()) return std::shared_ptr<journal::Journal>();
  if (journal_) return journal_;
  auto opened = journal::Journal::Open(File());
  if (opened) {
    journal_ = std::make_shared<journal::Journal>(std::move(*opened));
    return journal_;
  }
  if (!modal.Confirm(parent, QStringLiteral("无法打开发送记录：%1\n\n本次运行不记录，继续吗？")
                                 .arg(QString::fromStdString(opened.error())))) {
    return std::nullopt;
  }
  offForRun_ = true;
  return std::shared_ptr<journal::Journal>();
}

QString WindowJournal::AfterFailure(const QString& error, bool stopped, QWidget* parent,
                                    Modal& modal) {
  if (!stopped) return QStringLiteral("未记入发送记录：%1").arg(error);
  // Once offForRun_ is set the question is not repeated. A yes does not resend the stopped
  // message, so the note asks for another press.
  if (!offForRun_ &&
      modal.Confirm(parent, QStringLiteral("发送记录无法写入，消息没有发出：%1\n\n"
                                           "本次运行不再记录，之后的命令照常运行吗？")
                                .arg(error))) {
    offForRun_ = true;
    journal_.reset();
    return QStringLiteral("本次运行不记录；请再按一次发送");
  }
  return QStringLiteral("发送记录无法写入，消息没有发出");
}

CommandOutcome NoteJournal(CommandOutcome outcome, const std::string& error, bool stopped) {
  outcome.journalError = QString::fromStdString(error);
  // With an empty error, `stopped` is ignored.
  outcome.journalStopped = !error.empty() && stopped;
  return outcome;
}

QString WindowJournal::Clear() {
  if (!Enabled()) return QStringLiteral("记录已关闭");
  if (!journal_) {
    auto opened = journal::Journal::Open(File());
    if (!opened) return QString::fromStdString(opened.error());
    journal_ = std::make_shared<journal::Journal>(std::move(*opened));
  }
  const auto cleared = journal_->Clear();
  return cleared ? QString() : QString::fromStdString(cleared.error());
}

}  // namespace console
