/*
 * Implements the modal interface with real Qt dialogs, and adds the helper that completes a typed
 * file name. Callers reach the one Desktop object through DesktopModal, and each call blocks until
 * the user answers. Cancelling comes back as an empty path, nullopt or false, so no call reports
 * it as an error.
 */
#include "Modal.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>

namespace console {

namespace {

class Desktop final : public Modal {
 public:
  void ShowError(QWidget* parent, const QString& message) override {
    // Without a parent the box has an empty title.
    QMessageBox::critical(parent, parent ? parent->window()->windowTitle() : QString(), message);
  }

  QString OpenFile(QFileDialog& dialog) override {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
  }

  std::optional<SaveChoice> SaveFile(QWidget* parent, const QString& title, const QString& folder,
                                     const QStringList& filters) override {
    QFileDialog dialog(parent, title, folder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return SaveChoice{dialog.selectedFiles().constFirst(), dialog.selectedNameFilter()};
  }

  bool Exec(QDialog& dialog) override { return dialog.exec() == QDialog::Accepted; }

  bool Confirm(QWidget* parent, const QString& question) override {
    return QMessageBox::question(parent, parent ? parent->window()->windowTitle() : QString(),
                                 question) == QMessageBox::Yes;
  }
};

}  // namespace

QString WithFilterSuffix(const QString& path, const QString& filter) {
  // Captures the letters after the first "*.": "report" with "CSV 文件 (*.csv)" becomes
  // "report.csv". A filter such as "(*)" has no match and leaves the path alone.
  static const QRegularExpression pattern(QStringLiteral(R"(\*\.(\w+))"));
  const QRegularExpressionMatch match = pattern.match(filter);
  if (!match.hasMatch() || !QFileInfo(path).suffix().isEmpty()) return path;
  return path + QLatin1Char('.') + match.captured(1);
}

Modal& DesktopModal() {
  // Made on the first call and shared by all later ones.
  static Desktop desktop;
  return desktop;
}

}  // namespace console
