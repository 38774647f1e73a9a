#include "Modal.h"

#include <QFileDialog>
#include <QMessageBox>

namespace console {

namespace {

class Desktop final : public Modal {
 public:
  void ShowError(QWidget* parent, const QString& message) override {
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

Modal& DesktopModal() {
  static Desktop desktop;
  return desktop;
}

}  // namespace console
