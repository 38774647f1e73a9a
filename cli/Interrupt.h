// Ctrl+C as a cancel: SIGINT only writes a byte to a pipe; a watcher thread
// reads it and sets the cancel token that every exchange is given, so the
// exchange ends cleanly (within 200 ms) on a normal thread.
#pragma once

#include <atomic>
#include <thread>

#include "Gateway.h"

namespace cli {

class Interrupt {
 public:
  // Installs the handler and starts the watcher. One per process.
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  const UntTavrel::CancelToken& Token() const noexcept { return token_; }
  // Whether Ctrl+C came. True as soon as the signal was handled, before the
  // watcher has seen it: a system call that returned EINTR for it can ask.
  bool Interrupted() const noexcept;

 private:
  void Watch();
  UntTavrel::CancelToken token_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

// Thrown where the program waits on something other than an exchange (a
// prompt, standard input) and Ctrl+C came.
struct Interrupted {};

}  // namespace cli
