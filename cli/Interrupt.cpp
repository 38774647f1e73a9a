#include "Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace cli {

namespace {

std::atomic<int> signalPipe{-1};
// Set by the handler itself (a lock-free store is safe there).
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt(int) {
  const int saved = errno;
  signalled.store(true);
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char byte = 'I';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Interrupt::Interrupt() {
  signalled.store(false);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  signalPipe.store(pipe_[1]);
  // The watcher starts with SIGINT blocked, so the signal goes to the main
  // thread, where a blocking read then returns.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  watcher_ = std::thread([this] { Watch(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read from the terminal or standard input returns EINTR,
  // so that a prompt can end too.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
}

Interrupt::~Interrupt() {
  signal(SIGINT, SIG_DFL);
  signalPipe.store(-1);
  if (watcher_.joinable()) {
    const char byte = 'Q';
    (void)!::write(pipe_[1], &byte, 1);
    watcher_.join();
  }
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

bool Interrupt::Interrupted() const noexcept { return signalled.load(); }

void Interrupt::Watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 'Q') return;
    token_.Cancel();
    // A second Ctrl+C ends the program at once.
    signal(SIGINT, SIG_DFL);
  }
}

}  // namespace cli
