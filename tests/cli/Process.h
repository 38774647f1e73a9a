// Runs the morvix executable as a child process with a chosen environment
// and standard input, in a session of its own (so no controlling terminal:
// it can never prompt), and collects what it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Finished {
  int exitCode = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

// A program's arguments and environment in the form execve takes them,
// made before a fork (nothing is allocated in the child).
class ExecArguments {
 public:
  ExecArguments(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    args_.push_back(program);
    args_.insert(args_.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (auto& s : args_) argv_.push_back(s.data());
    for (auto& s : env_) envp_.push_back(s.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  char** Argv() { return argv_.data(); }
  char** Envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, std::string input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return;
    ExecArguments exec(program, args, env);
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(program.c_str(), exec.Argv(), exec.Envp());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    writer_ = std::thread([fd = in[1], input = std::move(input)] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    reader_ = std::thread([this] { Read(); });
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  Finished Wait() {
    Finished f;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    f.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = out_;
    f.err = err_;
    return f;
  }

 private:
  void Read() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool waited_ = false;
  std::string out_, err_;
  std::thread reader_, writer_;
  std::chrono::steady_clock::time_point start_;
};

// What a run of a program wrote to a pseudo-terminal (its stdout and stderr),
// and its exit code.
struct TerminalRun {
  int exitCode = -1;
  std::string screen;
};

// Runs program with stdout and stderr on a pseudo-terminal, its output
// processing off so that the bytes arrive as written; stdin /dev/null.
inline TerminalRun RunOnTerminal(const char* program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
  TerminalRun run;
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return run;
  termios mode{};
  ::tcgetattr(terminal, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(terminal, TCSANOW, &mode);
  ExecArguments exec(program, args, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    ::close(master);
    ::execve(program, exec.Argv(), exec.Envp());
    ::_exit(127);
  }
  ::close(terminal);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    run.screen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace testsupport
