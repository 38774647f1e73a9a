// The window's modal things answered by the test: the file names and save
// choices it has queued, the settings dialog filled in by a function of
// its own, the yes-or-no questions answered as queued, the failures
// collected. Nothing modal ever opens; a question with no answer queued is
// answered "cancelled" (or "no") and counted.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QStringList>
#include <deque>
#include <functional>

#include "Modal.h"

namespace testsupport {

class ScriptedModal : public console::Modal {
 public:
  // The next open dialog picks this file ("" : cancelled).
  void SetNextFileName(const QString& path) { files_.push_back(path); }
  // The next save dialog picks this path with this name filter.
  void SetNextSaveFile(const QString& path, const QString& filter = {}) {
    saves_.push_back({path, filter});
  }
  // The next dialog of the window's own is handed to `answer`, which fills
  // it in and gives whether it was accepted.
  void SetNextDialogAnswer(std::function<bool(QDialog&)> answer) {
    dialogs_.push_back(std::move(answer));
  }

  // The next yes-or-no question is answered so.
  void SetNextConfirm(bool yes) { confirms_.push_back(yes); }
  // The questions asked, in order.
  const QStringList& Questions() const { return questions_; }

  // The failures shown, in order.
  const QStringList& Errors() const { return errors_; }
  // Questions asked with no answer queued.
  int Unanswered() const { return unanswered_; }
  // Where the last open dialog started.
  const QString& LastOpenFolder() const { return lastOpenFolder_; }

  void ShowError(QWidget*, const QString& message) override { errors_ << message; }

  QString OpenFile(QFileDialog& dialog) override {
    lastOpenFolder_ = dialog.directory().absolutePath();
    return Take(files_, QString());
  }

  std::optional<console::SaveChoice> SaveFile(QWidget*, const QString&, const QString&,
                                              const QStringList&) override {
    return Take(saves_, std::optional<console::SaveChoice>());
  }

  bool Confirm(QWidget*, const QString& question) override {
    questions_ << question;
    return Take(confirms_, false);
  }

  bool Exec(QDialog& dialog) override {
    const auto answer = Take(dialogs_, std::function<bool(QDialog&)>());
    return answer ? answer(dialog) : false;
  }

 private:
  template <typename T, typename Fallback>
  Fallback Take(std::deque<T>& queue, Fallback fallback) {
    if (queue.empty()) {
      ++unanswered_;
      return fallback;
    }
    Fallback next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  std::deque<QString> files_;
  std::deque<console::SaveChoice> saves_;
  std::deque<bool> confirms_;
  QStringList questions_;
  std::deque<std::function<bool(QDialog&)>> dialogs_;
  QStringList errors_;
  QString lastOpenFolder_;
  int unanswered_ = 0;
};

}  // namespace testsupport
