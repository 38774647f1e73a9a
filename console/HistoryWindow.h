// The history window: what the journal holds, in two tabs. "已发送": the
// sent messages newest first (time, kind, recipients, the text's start, the
// gateway's message id, how many were delivered, failed, pending), and for
// the selected one each recipient and part with its state and report time;
// a search box (a number or a piece of the text) and "导出 CSV…". "已接收":
// the incoming messages.
//
// It reads the journal through a connection of its own and follows it: it
// reads again when the window's own commands end (Refresh) and, within a
// second, when another process (morvix) changed the file, which it learns
// from PRAGMA data_version (a file watcher would miss writes to the log).
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <optional>

#include "HistoryModels.h"
#include "Journal.h"
#include "Modal.h"

class QLineEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTableView;
class QTableWidget;

class HistoryWindow : public QWidget {
  Q_OBJECT

 public:
  explicit HistoryWindow(QWidget* parent = nullptr);
  ~HistoryWindow() override;

  // Reads this journal file (opened here, read only by this window); an
  // empty path, or one that cannot be opened, leaves the window empty with
  // the reason in its status bar.
  void UseJournal(const std::filesystem::path& file);
  void SetOverdue(std::chrono::milliseconds overdue);
  // Reads the journal again now, keeping the selection.
  void Refresh();
  // Where the save dialog and a failure to save are shown.
  void UseModal(console::Modal& modal) { modal_ = &modal; }

  QString StatusText() const;
  console::SentModel& Sent() { return sent_; }
  console::IncomingModel& Incoming() { return incoming_; }
  // The rows of the selected message's recipients and parts, as shown.
  QStringList ShownParts() const;
  void SelectJournalEntry(std::int64_t journalId);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void ShowSelected();
  void Search();
  void Export();
  void PollJournal();
  void ShowStatus();

  QTabWidget* tabHistory;
  QLineEdit* edtSearch;
  QPushButton* btnExport;
  QTableView* tblSent;
  QTableWidget* tblParts;
  QTableView* tblIncoming;
  QStatusBar* stbHistory;
  console::SentModel sent_;
  console::IncomingModel incoming_;
  std::optional<journal::Journal> journal_;
  QString journalError_;
  std::int64_t dataVersion_ = -1;
  QTimer poll_;
  console::Modal* modal_ = &console::DesktopModal();
};
