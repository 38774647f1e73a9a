// The window's modal things, behind one small interface: the failure
// message box, a yes-or-no question, the file dialogs and the settings
// dialog. The window and the
// trace window ask through it, so a test answers them itself (ScriptedModal
// in the tests) and never waits on a modal window.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QDialog;
class QFileDialog;
class QWidget;

namespace console {

// A file to save, and the name filter that was picked with it.
struct SaveChoice {
  QString path;
  QString filter;
};

// `path` with the extension of `filter`'s first pattern ("CSV 文件 (*.csv)":
// ".csv") when the name typed has none; otherwise as it stands.
QString WithFilterSuffix(const QString& path, const QString& filter);

class Modal {
 public:
  virtual ~Modal() = default;

  // A failure, shown as a critical message box over `parent`.
  virtual void ShowError(QWidget* parent, const QString& message) = 0;
  // Runs an open dialog the caller has set up; the file picked, "" when
  // cancelled.
  virtual QString OpenFile(QFileDialog& dialog) = 0;
  // A save dialog titled `title` that starts in `folder` and offers
  // `filters` (none: any file); nullopt when cancelled.
  virtual std::optional<SaveChoice> SaveFile(QWidget* parent, const QString& title,
                                             const QString& folder, const QStringList& filters) = 0;
  // Runs a dialog of the window's own (the settings); true when accepted.
  virtual bool Exec(QDialog& dialog) = 0;
  // A yes-or-no question over `parent`; true for yes.
  virtual bool Confirm(QWidget* parent, const QString& question) = 0;
};

// The modal things as a user sees them. One for the process.
Modal& DesktopModal();

}  // namespace console
