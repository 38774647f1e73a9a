#include "Password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Errors.h"
#include "Input.h"
#include "OwnedFd.h"
#include "Text.h"

namespace cli {

namespace {

constexpr char kThreeWays[] =
    "no password: set MORVIX_PASSWORD, give --password-file FILE (readable by its owner only), "
    "or run on a terminal to be asked";

// The longest first line a password file may have: a password is far
// shorter, and a file without a line break is not read on without end.
constexpr std::size_t kMaxPasswordLine = 64 * 1024;

// Appends to a secret without leaving a copy behind: when the string must
// grow, its bytes move to a larger buffer and the old one is wiped first.
void AppendSecret(std::string& secret, std::string_view more) {
  if (secret.size() + more.size() > secret.capacity()) {
    std::string larger;
    larger.reserve(std::max(secret.capacity() * 2, secret.size() + more.size()));
    larger.append(secret);
    WipeSecret(secret);
    secret.swap(larger);
  }
  secret.append(more);
}

// Wipes a buffer when it goes out of scope, on every way out.
struct WipedOnExit {
  void* bytes;
  std::size_t size;
  ~WipedOnExit() { OPENSSL_cleanse(bytes, size); }
};

// A line typed at the terminal with echo off.
std::string Prompt(int tty, const std::string& prompt, const Interrupt& interrupt) {
  (void)!::write(tty, prompt.data(), prompt.size());
  termios saved{};
  const bool canHide = ::tcgetattr(tty, &saved) == 0;
  if (canHide) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &hidden);
  }
  std::string line;
  line.reserve(256);
  bool interrupted = false;
  char c = 0;
  const WipedOnExit wipeChar{&c, sizeof c};
  for (;;) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (interrupt.Interrupted()) {
        interrupted = true;
        break;
      }
      continue;
    }
    if (n <= 0 || c == '\n') break;
    AppendSecret(line, std::string_view(&c, 1));
  }
  if (canHide) ::tcsetattr(tty, TCSAFLUSH, &saved);
  if (interrupted) {
    (void)!::write(tty, "\n", 1);
    WipeSecret(line);
    throw Interrupted{};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void WipeSecret(std::string& secret) noexcept {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string ReadPasswordFile(const std::string& path, const Interrupt& interrupt) {
  OwnedFd fd(new int(OpenToRead(path, interrupt)));
  if (*fd < 0)
    throw LocalFileError("cannot read the password file \"" + path + "\": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(*fd, &info) != 0)
    throw LocalFileError("cannot read the password file \"" + path + "\": " + std::strerror(errno));
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw UsageError("the password file \"" + path + "\" has mode " + mode +
                     ": group and others must have no rights to it (chmod 600 \"" + path + "\")");
  }
  // Read once, up to the first line break: each block is searched once and
  // only its part before the break is kept.
  std::string line;
  line.reserve(256);
  char buffer[4096];
  const WipedOnExit wipeBuffer{buffer, sizeof buffer};
  try {
    for (bool ended = false; !ended;) {
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        if (interrupt.Interrupted()) throw Interrupted{};
        continue;
      }
      if (n < 0)
        throw LocalFileError("cannot read the password file \"" + path +
                             "\": " + std::strerror(errno));
      if (n == 0) break;
      const auto* lineBreak = static_cast<const char*>(std::memchr(buffer, '\n', std::size_t(n)));
      const std::size_t kept = lineBreak ? std::size_t(lineBreak - buffer) : std::size_t(n);
      if (line.size() + kept > kMaxPasswordLine) {
        throw UsageError("the password file \"" + path +
                         "\" has no line break within its first 64 KiB: it holds the password "
                         "alone, on its first line");
      }
      AppendSecret(line, std::string_view(buffer, kept));
      ended = lineBreak != nullptr;
    }
  } catch (...) {
    WipeSecret(line);
    throw;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadPassword(const PasswordSources& sources, const Interrupt& interrupt) {
  std::string password;
  if (!sources.file.empty()) {
    password = ReadPasswordFile(sources.file, interrupt);
  } else if (const char* env = std::getenv("MORVIX_PASSWORD")) {
    password = env;
  } else {
    // A prompt only for a person: standard input or error on a terminal.
    OwnedFd tty(new int(-1));
    if (::isatty(STDIN_FILENO) || ::isatty(STDERR_FILENO))
      *tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*tty < 0) throw UsageError(kThreeWays);
    password = Prompt(*tty, sources.prompt, interrupt);
  }
  // Kept on the heap (a short string lives inside the object, and a move
  // would leave its bytes behind), so that moving it on copies nothing.
  std::string made = compose::TrimControlText(password);
  WipeSecret(password);
  std::string trimmed;
  trimmed.reserve(256);
  AppendSecret(trimmed, made);
  WipeSecret(made);
  return trimmed;
}

}  // namespace cli
