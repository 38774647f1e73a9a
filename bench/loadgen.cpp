// A load generator for the gateway simulator and for the trivial server that
// stands as its ceiling: keep-alive connections on epoll, each client doing
// whole exchanges (the challenge, the two-stage digest computed from it,
// then a submit carrying the digest and the session cookie), one after the
// other. Optional dashboards behave as the dashboard's page does: an event
// stream, and on each change a read of the state on a connection of their
// own, from the version last read.
//
// Written against the sockets and OpenSSL's MD5 only, so that the code it
// measures is never in its own path, and it reports its own CPU time beside
// the rate so that it is never the hidden bottleneck.
//
//   loadgen --port P --clients N [--seconds S] [--warmup S] [--threads T]
//           [--dashboards D] [--challenges-only]
// Prints one line of name=value pairs: exchanges per second, latency of an
// exchange (p50, p99, max, in ms), the generator's CPU in cores, failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DemoDigest.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchdemo::Digest;
using benchdemo::kCorpId;
using benchdemo::kLogin;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// One response read off a keep-alive connection: status, the cookie and
// the body; framed by Content-Length (both servers measured frame so).
struct Response {
  int status = 0;
  bool close = false;
  std::string cookie;  // NAME=VALUE of the first Set-Cookie
  std::string body;
};

// Takes one whole response from the front of `in`; false while it is not
// all there. Sets `bad` for a response it cannot frame.
bool TakeResponse(std::string& in, Response& out, bool& bad) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string_view head(in.data(), end);
  out = Response{};
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    bad = true;
    return false;
  }
  out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  bool framed = false;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    if (StartsWithIgnoringCase(line, "content-length:")) {
      length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      framed = true;
    } else if (StartsWithIgnoringCase(line, "connection:")) {
      out.close = line.find("close") != std::string_view::npos;
    } else if (StartsWithIgnoringCase(line, "set-cookie:") && out.cookie.empty()) {
      std::string_view value = line.substr(11);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.cookie = std::string(value.substr(0, value.find(';')));
    }
    pos = next;
  }
  if (!framed) {
    bad = true;
    return false;
  }
  if (in.size() < end + 4 + length) return false;
  out.body.assign(in, end + 4, length);
  in.erase(0, end + 4 + length);
  return true;
}

struct Totals {
  std::uint64_t exchanges = 0, failures = 0, reconnects = 0;
  std::uint64_t events = 0, stateReads = 0, stateBytes = 0;
  std::vector<double> latencies;  // ms, of the exchanges in the window
};

class Worker;

// One socket of the generator, with what it is for.
struct Peer {
  enum class Kind { kClient, kEvents, kState };
  Kind kind = Kind::kClient;
  int fd = -1;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  // A client: the step it waits for, and when its exchange began.
  bool awaitingSubmit = false;
  Clock::time_point began;
  std::uint64_t serial = 0;
  // A dashboard: its state connection, the version it has read, and
  // whether a change came while a read was out.
  Peer* state = nullptr;
  bool reading = false;
  bool again = false;
  std::string version;
};

class Worker {
 public:
  Worker(const std::string& host, int port, Clock::time_point from, Clock::time_point until,
         bool challengesOnly)
      : host_(host),
        port_(port),
        from_(from),
        until_(until),
        challengesOnly_(challengesOnly),
        epoll_(epoll_create1(0)) {}
  ~Worker() {
    for (auto& p : peers_) {
      if (p->fd >= 0) ::close(p->fd);
    }
    ::close(epoll_);
  }

  void AddClient(std::uint64_t serialBase) {
    auto peer = std::make_unique<Peer>();
    peer->serial = serialBase;
    Open(*peer);
    StartExchange(*peer);
    peers_.push_back(std::move(peer));
  }

  void AddDashboard() {
    auto state = std::make_unique<Peer>();
    state->kind = Peer::Kind::kState;
    Open(*state);
    auto events = std::make_unique<Peer>();
    events->kind = Peer::Kind::kEvents;
    events->state = state.get();
    Open(*events);
    Send(*events,
         "GET /sim/events HTTP/1.1\r\nHost: " + host_ + "\r\nAccept: text/event-stream\r\n\r\n");
    peers_.push_back(std::move(state));
    peers_.push_back(std::move(events));
  }

  void Run() {
    epoll_event ready[256];
    while (Clock::now() < until_) {
      const int n = epoll_wait(epoll_, ready, 256, 50);
      for (int i = 0; i < n; ++i) {
        Peer& peer = *static_cast<Peer*>(ready[i].data.ptr);
        if (ready[i].events & (EPOLLERR | EPOLLHUP)) {
          Broken(peer);
          continue;
        }
        if (ready[i].events & EPOLLOUT) Flush(peer);
        if (ready[i].events & EPOLLIN) Receive(peer);
      }
    }
  }

  Totals& totals() { return totals_; }

 private:
  void Open(Peer& peer) {
    peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      std::perror("connect");
      std::exit(1);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = &peer;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, peer.fd, &event);
    peer.in.clear();
    peer.out.clear();
    peer.sent = 0;
  }

  void Reopen(Peer& peer) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, peer.fd, nullptr);
    ::close(peer.fd);
    ++totals_.reconnects;
    Open(peer);
  }

  void Send(Peer& peer, std::string bytes) {
    if (peer.sent == peer.out.size()) {
      peer.out = std::move(bytes);
      peer.sent = 0;
    } else {
      peer.out += bytes;
    }
    Flush(peer);
  }

  void Flush(Peer& peer) {
    while (peer.sent < peer.out.size()) {
      const ssize_t n =
          ::send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == ENOTCONN) return;  // EPOLLOUT comes back
        return Broken(peer);
      }
      peer.sent += static_cast<std::size_t>(n);
    }
  }

  void Receive(Peer& peer) {
    char buffer[64 << 10];
    for (;;) {
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        peer.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      return Broken(peer);  // closed by the server
    }
    if (peer.kind == Peer::Kind::kEvents) return Events(peer);
    Response response;
    bool bad = false;
    while (TakeResponse(peer.in, response, bad)) {
      if (peer.kind == Peer::Kind::kState) {
        StateRead(peer, response);
      } else {
        Answered(peer, response);
      }
      if (response.close) return Broken(peer);
    }
    if (bad) Broken(peer);
  }

  // The server closed: a client counts its exchange as failed and starts
  // over on a new connection; a dashboard reconnects both.
  void Broken(Peer& peer) {
    if (peer.kind == Peer::Kind::kClient) {
      if (InWindow()) ++totals_.failures;
      Reopen(peer);
      StartExchange(peer);
    } else if (Clock::now() < until_) {
      Reopen(peer);
      if (peer.kind == Peer::Kind::kEvents) {
        Send(peer, "GET /sim/events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
      } else {
        peer.reading = false;
      }
    }
  }

  bool InWindow() const {
    const auto now = Clock::now();
    return now >= from_ && now < until_;
  }

  void StartExchange(Peer& peer) {
    peer.began = Clock::now();
    peer.awaitingSubmit = false;
    Send(peer, "GET /sms/getMD5str/ HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  }

  void Answered(Peer& peer, const Response& response) {
    if (!peer.awaitingSubmit && challengesOnly_) peer.awaitingSubmit = true;  // counted alone
    if (!peer.awaitingSubmit) {
      if (response.status != 200 || response.body.empty()) {
        if (InWindow()) ++totals_.failures;
        return StartExchange(peer);
      }
      const std::string body = std::string("CorpID=") + kCorpId + "&LoginName=" + kLogin +
                               "&Password=" + Digest(response.body) + "&MD5str=" + response.body +
                               "&Mobs=13800138000&Msg=load+" + std::to_string(peer.serial++);
      std::string request = "POST /sms/putMt/ HTTP/1.1\r\nHost: " + host_;
      if (!response.cookie.empty()) request += "\r\nCookie: " + response.cookie;
      request += "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
      peer.awaitingSubmit = true;
      return Send(peer, std::move(request));
    }
    const auto end = Clock::now();
    if (end >= from_ && end < until_ && peer.began >= from_) {
      const bool good = challengesOnly_
                            ? response.status == 200 && !response.body.empty()
                            : response.status == 200 && response.body.rfind("100 ", 0) == 0;
      if (good) {
        ++totals_.exchanges;
        totals_.latencies.push_back(
            std::chrono::duration<double, std::milli>(end - peer.began).count());
      } else {
        ++totals_.failures;
      }
    }
    StartExchange(peer);
  }

  // Each "event: change" asks for a read, one at a time, as the page does.
  void Events(Peer& peer) {
    std::size_t end;
    while ((end = peer.in.find("\n\n")) != std::string::npos) {
      const std::string_view block(peer.in.data(), end);
      const bool change =
          block.starts_with("event: change") || block.find("\nevent: change") != block.npos;
      peer.in.erase(0, end + 2);
      if (!change) continue;
      if (InWindow()) ++totals_.events;
      Read(*peer.state);
    }
  }

  void Read(Peer& state) {
    if (state.reading) {
      state.again = true;
      return;
    }
    state.reading = true;
    state.again = false;
    std::string target = "/sim/state";
    if (!state.version.empty()) target += "?since=" + state.version;
    Send(state, "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  }

  void StateRead(Peer& state, const Response& response) {
    state.reading = false;
    if (InWindow()) {
      ++totals_.stateReads;
      totals_.stateBytes += response.body.size();
    }
    // {"version":N,...}
    const std::size_t at = response.body.find("\"version\":");
    if (at != std::string::npos) {
      const std::size_t from = at + 10;
      const std::size_t to = response.body.find_first_not_of("0123456789", from);
      state.version = response.body.substr(from, to - from);
    }
    if (state.again) Read(state);
  }

  const std::string host_;
  const int port_;
  const Clock::time_point from_, until_;
  const bool challengesOnly_;  // an exchange is the challenge alone
  const int epoll_;
  std::vector<std::unique_ptr<Peer>> peers_;
  Totals totals_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 8;
  int dashboards = 0;
  int threads = 1;
  double seconds = 5;
  double warmup = 1;
  bool challengesOnly = false;
  CLI::App app("Keep-alive load of challenge-and-submit exchanges, with optional dashboards.",
               "loadgen");
  app.add_option("--host", host, "an IPv4 loopback address")->capture_default_str();
  app.add_option("--port", port, "the server's port")->required();
  app.add_option("--clients", clients, "connections doing exchanges")->capture_default_str();
  app.add_option("--dashboards", dashboards, "event streams, each with a state connection")
      ->capture_default_str();
  app.add_option("--threads", threads, "epoll threads")->capture_default_str();
  app.add_option("--seconds", seconds, "measured time")->capture_default_str();
  app.add_option("--warmup", warmup, "time before it, not counted")->capture_default_str();
  app.add_flag("--challenges-only", challengesOnly,
               "each exchange is the challenge alone: the round trip without the submit");
  CLI11_PARSE(app, argc, argv);
  if (host.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "loadgen: loopback addresses only\n");
    return 2;
  }
  threads = std::max(1, std::min(threads, clients + dashboards));

  const auto start = Clock::now();
  const auto from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto until =
      from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t)
    workers.push_back(std::make_unique<Worker>(host, port, from, until, challengesOnly));
  for (int d = 0; d < dashboards; ++d) workers[d % threads]->AddDashboard();
  for (int c = 0; c < clients; ++c) workers[c % threads]->AddClient(std::uint64_t(c) << 40);

  std::atomic<double> cpuAtFrom{0};
  std::vector<std::thread> running;
  for (auto& worker : workers) running.emplace_back([&worker] { worker->Run(); });
  std::this_thread::sleep_until(from);
  cpuAtFrom = CpuSeconds();
  std::this_thread::sleep_until(until);
  const double cpu = CpuSeconds() - cpuAtFrom;
  for (auto& thread : running) thread.join();

  Totals all;
  for (auto& worker : workers) {
    Totals& t = worker->totals();
    all.exchanges += t.exchanges;
    all.failures += t.failures;
    all.reconnects += t.reconnects;
    all.events += t.events;
    all.stateReads += t.stateReads;
    all.stateBytes += t.stateBytes;
    all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  const auto at = [&](double q) {
    return all.latencies.empty() ? 0.0
                                 : all.latencies[static_cast<std::size_t>(
                                       q * static_cast<double>(all.latencies.size() - 1))];
  };
  std::printf(
      "rate=%.1f p50=%.3f p99=%.3f max=%.3f cpu=%.2f exchanges=%llu failures=%llu reconnects=%llu "
      "events=%llu reads=%llu read_kib_per_s=%.1f\n",
      static_cast<double>(all.exchanges) / seconds, at(0.5), at(0.99),
      all.latencies.empty() ? 0.0 : all.latencies.back(), cpu / seconds,
      static_cast<unsigned long long>(all.exchanges), static_cast<unsigned long long>(all.failures),
      static_cast<unsigned long long>(all.reconnects), static_cast<unsigned long long>(all.events),
      static_cast<unsigned long long>(all.stateReads),
      static_cast<double>(all.stateBytes) / 1024.0 / seconds);
  return 0;
}
