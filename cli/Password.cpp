#include "Password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Errors.h"
#include "OwnedFd.h"
#include "Text.h"

namespace cli {

namespace {

constexpr char kThreeWays[] =
    "no password: set MORVIX_PASSWORD, give --password-file FILE (readable by its owner only), "
    "or run on a terminal to be asked";

// Overwrites a string's bytes before it goes away.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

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
  bool interrupted = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (interrupt.Interrupted()) {
        interrupted = true;
        break;
      }
      continue;
    }
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (canHide) ::tcsetattr(tty, TCSAFLUSH, &saved);
  if (interrupted) {
    (void)!::write(tty, "\n", 1);
    Wipe(line);
    throw Interrupted{};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string ReadPasswordFile(const std::string& path) {
  OwnedFd fd(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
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
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw LocalFileError("cannot read the password file \"" + path +
                           "\": " + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.find('\n') != std::string::npos) break;
  }
  std::string line = content.substr(0, content.find('\n'));
  Wipe(content);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadPassword(const PasswordSources& sources, const Interrupt& interrupt) {
  std::string password;
  if (!sources.file.empty()) {
    password = ReadPasswordFile(sources.file);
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
  std::string trimmed = compose::TrimControlText(password);
  Wipe(password);
  return trimmed;
}

}  // namespace cli
