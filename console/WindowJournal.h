// The window's journal: which file (MORVIX_JOURNAL for the run, else the
// setting: on at $XDG_DATA_HOME/morvix/journal.sqlite3, or off), opened on
// the first command that needs it, and what happens when it cannot be
// opened or written: the window says so once and asks whether to go on
// without it for this run.
//
// The commands write it on their worker threads through the pointer they
// are given (a Journal guards its connection); the history window reads
// the same file through a connection of its own.
#pragma once

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

#include "CommandRunner.h"
#include "Journal.h"
#include "Modal.h"

class QWidget;

namespace console {

class WindowJournal {
 public:
  // `environment`: the value of MORVIX_JOURNAL ("" when unset): a file, or
  // "off".
  explicit WindowJournal(const QString& environment = {});

  // The file the window uses; empty when the journal is off.
  std::filesystem::path File() const;
  // Set off by MORVIX_JOURNAL=off, or for this run after a failure.
  bool Enabled() const { return enabled_ && !offForRun_; }
  // The setting; MORVIX_JOURNAL's file or "off" stays in force for the run.
  void SetEnabled(bool enabled);
  bool FixedForRun() const { return !environment_.isEmpty(); }

  // For a command about to start: the journal, opened if it is not yet;
  // null when it is off. When it cannot be opened, asks (once a run)
  // whether to go on without it: nullopt when the user says no, and the
  // command is not run.
  std::optional<std::shared_ptr<journal::Journal>> ForCommand(QWidget* parent, Modal& modal);

  // After a command whose journal write failed: the submit stopped before
  // anything was sent (`stopped`) asks whether to go on without the
  // journal for this run; a fetch that could not be kept only says so.
  // Gives the status bar's note.
  QString AfterFailure(const QString& error, bool stopped, QWidget* parent, Modal& modal);

  // Deletes every entry (after asking); "" or why not.
  QString Clear();

 private:
  QString environment_;
  bool enabled_ = true;
  bool offForRun_ = false;
  std::shared_ptr<journal::Journal> journal_;
};

// The command's outcome with the journal's failure noted: `error` from the
// job's result ("" when the journal kept it all); `stopped` when the submit
// was not sent for it.
CommandOutcome NoteJournal(CommandOutcome outcome, const std::string& error, bool stopped = false);

}  // namespace console
