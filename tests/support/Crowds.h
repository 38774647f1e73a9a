// Crowds of hostile clients for the simulator's front, in the tests (a
// small connection cap) and in the benchmark (thousands): each client of a
// crowd connects, sends the same bytes, and then does what its kind does
// (nothing, a byte now and then, or hangs up). And a challenge asked on a
// connection of its own, which no crowd may keep from being answered.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/RawClient.h"

namespace testsupport {

class Crowd {
 public:
  // COUNT clients to 127.0.0.1:PORT, each sending `bytes` once connected;
  // `receiveBuffer` and `connectWithin` as RawClient takes them (a small
  // buffer for clients that never read what they are sent).
  Crowd(int port, int count, const std::string& bytes, int receiveBuffer = 0,
        std::chrono::milliseconds connectWithin = {}) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(
          std::make_unique<RawClient>("127.0.0.1", port, receiveBuffer, connectWithin));
      if (!bytes.empty()) clients_.back()->Send(bytes);
    }
  }

  std::size_t size() const { return clients_.size(); }
  std::size_t Connected() const {
    std::size_t n = 0;
    for (const auto& c : clients_) n += c->connected() ? 1 : 0;
    return n;
  }

  // Each client sends these bytes too (a trickle's next byte, say); the
  // ones the server has closed say nothing.
  void SendEach(const std::string& bytes) {
    for (auto& c : clients_) c->Send(bytes);
  }

  // Each client hangs up, as one that gave up.
  void HangUp() { clients_.clear(); }

  // The status line each client has read by the deadline ("" for none, or
  // for a client the server closed without one), all of them waited for
  // together; returns sooner once `enough` of them have ended.
  std::vector<std::string> StatusLines(std::chrono::milliseconds wait,
                                       std::size_t enough = static_cast<std::size_t>(-1)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> got(clients_.size());
    std::vector<bool> done(clients_.size(), false);
    std::size_t left = clients_.size();
    while (left > 0 && clients_.size() - left < enough) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) break;
      std::vector<pollfd> polls;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (done[i]) continue;
        polls.push_back({clients_[i]->fd(), POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(polls.data(), polls.size(), static_cast<int>(remaining.count())) <= 0) break;
      for (std::size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        const std::size_t i = which[k];
        char buffer[512];
        const ssize_t n = ::recv(polls[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got[i].append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || got[i].find("\r\n") != std::string::npos) {
          done[i] = true;
          --left;
          got[i] = StatusLine(got[i]);
        }
      }
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!done[i]) got[i].clear();
    }
    return got;
  }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
};

// How many of the lines are exactly this one.
inline std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == line ? 1 : 0;
  return n;
}

// The sockets this process holds open: in a test that runs the server in
// its own process, what a crowd that hung up leaves behind.
inline std::size_t SocketsOpen() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

// A figure of /proc/PROCESS/status in KiB ("VmRSS", "VmHWM"; PROCESS a pid
// or "self"); 0 when it cannot be read.
inline std::uint64_t StatusKiB(const std::string& process, const std::string& key) {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// The process's peak resident size (VmHWM) starts again from its size now.
inline bool ResetPeakResident(const std::string& process) {
  std::ofstream out("/proc/" + process + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A challenge asked for on a connection of its own: the reply's body, or
// "" when none came within the time.
inline std::string ChallengeWithin(int port, std::chrono::milliseconds wait) {
  RawClient raw("127.0.0.1", port, 0, wait);
  if (!raw.Send("GET /sms/getMD5str/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  const std::string reply = raw.ReadToEnd(wait);
  return StatusLine(reply) == "HTTP/1.1 200 OK" ? BodyOf(reply) : std::string();
}

}  // namespace testsupport
