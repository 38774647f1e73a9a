/*
 * Runs one job at a time on a fresh thread and brings its progress and result back to the runner's
 * own thread. Run() resets the shared state before the thread starts; the worker then fills the
 * outcome, and Deliver() reads it after joining. Only the progress is shared while both threads
 * run, so it alone needs the mutex.
 */
#include "CommandRunner.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <exception>

void CommandRunner::Context::Step(const QString& label, int upload, int uploads) {
  {
    std::lock_guard<std::mutex> lock(runner_->progressMutex_);
    runner_->progress_ = CommandProgress{label, upload, uploads, 0, 0};
  }
  runner_->PostProgress();
}

CommandRunner::CommandRunner(QObject* parent) : QObject(parent) {}

// The cancel comes before the wait; otherwise destruction would block until the job ended by
// itself.
CommandRunner::~CommandRunner() {
  if (thread_) {
    if (cancel_) cancel_->Cancel();
    thread_->wait();
  }
}

bool CommandRunner::Run(const QString& name, Job job, bool traced) {
  if (thread_) return false;
  name_ = name;
  outcome_ = {};
  failure_.clear();
  threw_ = false;
  progress_ = {};
  cancel_ = std::make_unique<UntTavrel::CancelToken>();
  recorder_ = traced ? std::make_unique<UntTavrel::TraceRecorder>() : nullptr;

  context_ = Context();
  context_.runner_ = this;
  context_.cancel_ = cancel_.get();
  context_.hooks_.cancel = cancel_.get();
  context_.hooks_.observer = recorder_.get();
  context_.hooks_.progress = [this](std::uint64_t sent, std::uint64_t total) {
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      progress_.sent = sent;
      progress_.total = total;
    }
    PostProgress();
  };

  thread_.reset(QThread::create([this, job = std::move(job)] {
    // Nothing may escape a thread's function: a failure becomes the
    // runner's Failed signal.
    try {
      outcome_ = job(context_);
    } catch (const std::exception& e) {
      threw_ = true;
      failure_ = QString::fromUtf8(e.what());
    } catch (...) {
      threw_ = true;
      failure_ = QStringLiteral("未知错误");
    }
    if (recorder_) outcome_.trace = recorder_->Entries();
  }));
  thread_->setObjectName(QStringLiteral("command"));
  // finished is emitted on the worker thread; the queued connection moves the delivery to the
  // runner's thread.
  connect(thread_.get(), &QThread::finished, this, &CommandRunner::OnThreadFinished,
          Qt::QueuedConnection);
  clock_.start();
  thread_->start();
  emit Started(name_);
  return true;
}

void CommandRunner::Cancel() {
  if (cancel_) cancel_->Cancel();
}

bool CommandRunner::CancelRequested() const { return cancel_ && cancel_->Cancelled(); }

bool CommandRunner::Wait(std::chrono::milliseconds timeout) {
  if (!thread_) return true;
  if (!thread_->wait(QDeadlineTimer(timeout.count()))) return false;
  Deliver();
  return true;
}

void CommandRunner::OnThreadFinished() {
  // Wait() may have delivered this job already, and a later job may be
  // running by the time this queued call arrives.
  if (thread_ && thread_->isFinished()) Deliver();
}

void CommandRunner::PostProgress() {
  // exchange() returns the old flag, so while one delivery is waiting, further updates only
  // overwrite progress_.
  if (progressPosted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the copy is taken: an update that lands after the copy then posts a new
        // delivery and is not lost.
        progressPosted_ = false;
        CommandProgress copy;
        {
          std::lock_guard<std::mutex> lock(progressMutex_);
          copy = progress_;
        }
        // A delivery that arrives after the job was handed over is dropped.
        if (thread_) emit Progressed(copy);
      },
      Qt::QueuedConnection);
}

void CommandRunner::Deliver() {
  thread_->wait();
  thread_.reset();
  recorder_.reset();
  // The token stays readable for CancelRequested() until the next job.
  CommandOutcome outcome = std::move(outcome_);
  outcome_ = {};
  if (threw_) {
    emit Failed(failure_);
  } else {
    emit Finished(outcome);
  }
}
