// Runs the window's commands off the GUI thread, one at a time.
//
// A command is a job: a function that makes its exchanges on a worker
// thread (a QThread of its own, joined before the next job starts) and
// gives back what the window shows. The runner signals when a job starts,
// its progress, and its outcome or failure, always on the thread the runner
// lives on (the GUI thread), so the window writes its log only from there.
// While a job runs, Run() refuses another: a press is dropped, never queued.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Gateway.h"
#include "Trace.h"

// One line the log gets: a time-stamped entry or a bare line (a notice).
struct LogLine {
  bool stamped = true;
  QString text;  // final: the reply rule already applied
};

// What a finished job hands to the window.
struct CommandOutcome {
  std::vector<LogLine> log;
  bool cancelled = false;  // the cancel token ended an exchange
  // A submit went out whole and got no reply: the gateway may have acted on it.
  bool mayHaveBeenAccepted = false;
  // How the command failed, for the status bar in red: the gateway's
  // refusal, the HTTP status line, the transport failure, the upload that
  // failed and why; "" when it ended with a success code (or was cancelled).
  QString failure;
  // A short note for the status bar after that; "" none.
  QString note;
  // A failure of the local file work, for the window's error display.
  QString localError;
  // The wire trace of every exchange the job made, when tracing was on.
  std::vector<UntTavrel::TraceEntry> trace;
  // Why the journal did not keep what the command sent or fetched; "" when
  // it did (or is off). `journalStopped`: the submit was not sent for it.
  QString journalError;
  bool journalStopped = false;
};

// Upload progress: which upload of the command it is, and the bytes of the
// current file.
struct CommandProgress {
  QString label;  // "上传图片", ...; "" for an exchange that is not an upload
  int upload = 0;
  int uploads = 0;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
};

class CommandRunner : public QObject {
  Q_OBJECT

 public:
  // What a job is given on its worker thread.
  class Context {
   public:
    // The hooks for every exchange of the job: the trace (when on), the
    // progress of uploads, the cancel token.
    const UntTavrel::CallHooks& Hooks() const { return hooks_; }
    const UntTavrel::CancelToken& Cancel() const { return *cancel_; }
    // Announces the next exchange; an upload resets the byte count.
    void Step(const QString& label, int upload, int uploads);

   private:
    friend class CommandRunner;
    UntTavrel::CallHooks hooks_;
    const UntTavrel::CancelToken* cancel_ = nullptr;
    CommandRunner* runner_ = nullptr;
  };

  using Job = std::function<CommandOutcome(Context&)>;

  explicit CommandRunner(QObject* parent = nullptr);
  // Cancels a running job and waits for its thread.
  ~CommandRunner() override;

  // Starts the job under a name shown while it runs ("发送短信"); false, and
  // nothing happens, while another job runs.
  bool Run(const QString& name, Job job, bool traced);
  // From the start of Run() until its outcome has been signalled.
  bool Busy() const { return thread_ != nullptr; }
  const QString& Name() const { return name_; }
  qint64 ElapsedMs() const { return clock_.isValid() ? clock_.elapsed() : 0; }

  // Asks the running job to stop; its exchanges end within 200 ms.
  void Cancel();
  bool CancelRequested() const;
  // Waits up to `timeout` for the job's thread to end and signals its
  // outcome at once; true when no job is left running.
  bool Wait(std::chrono::milliseconds timeout);

 signals:
  void Started(const QString& name);
  void Progressed(const CommandProgress& progress);
  void Finished(const CommandOutcome& outcome);
  // The job threw: its message.
  void Failed(const QString& message);

 private:
  void OnThreadFinished();
  void PostProgress();
  void Deliver();

  std::unique_ptr<QThread> thread_;
  std::unique_ptr<UntTavrel::CancelToken> cancel_;
  std::unique_ptr<UntTavrel::TraceRecorder> recorder_;
  Context context_;
  QString name_;
  QElapsedTimer clock_;

  // Filled on the worker, read on this thread once the worker has ended.
  CommandOutcome outcome_;
  QString failure_;
  bool threw_ = false;

  // The latest progress, coalesced: the worker overwrites it and posts at
  // most one delivery at a time.
  std::mutex progressMutex_;
  CommandProgress progress_;
  std::atomic<bool> progressPosted_{false};
};
