// A gateway-like loopback peer whose answers can be held back: each address
// may answer at once, after a delay, or not until the test ends (a peer
// that has the request and never replies). Built on RawHttpServer, which
// serves one connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/RawHttpServer.h"

namespace testsupport {

class SlowGateway {
 public:
  static constexpr std::chrono::milliseconds kForever{-1};

  struct Answer {
    std::string body = "100 1";
    std::chrono::milliseconds delay{0};  // kForever: held until the peer is destroyed
  };

  // `answers` by path ("/sms/putMt/"); the challenge and anything not named
  // answer at once.
  explicit SlowGateway(std::map<std::string, Answer> answers)
      : state_(std::make_shared<State>()), answers_(std::move(answers)) {
    server_ = std::make_unique<RawHttpServer>([state = state_,
                                               answers = answers_](const RawRequest& request) {
      RawResponse response;
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (path == "/sms/getMD5str/") {
        response.headers = "Set-Cookie: SID=s1; Path=/\r\n";
        response.body = "0123456789abcdef0123456789abcdef";
        return response;
      }
      ++state->received;
      auto it = answers.find(path);
      const Answer answer = it == answers.end() ? Answer{} : it->second;
      response.body = answer.body;
      const auto start = std::chrono::steady_clock::now();
      ++state->holding;
      while (!state->released &&
             (answer.delay == kForever || std::chrono::steady_clock::now() - start < answer.delay))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --state->holding;
      return response;
    });
  }
  ~SlowGateway() {
    state_->released = true;
    server_.reset();
  }

  std::string BaseAddress() const { return server_->BaseAddress(); }
  // Requests other than the challenge that have arrived whole.
  int Received() const { return state_->received; }
  // Requests being held back right now.
  int Holding() const { return state_->holding; }
  std::vector<RawRequest> Answered() const { return server_->Requests(); }

 private:
  struct State {
    std::atomic<int> received{0};
    std::atomic<int> holding{0};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<RawHttpServer> server_;
};

// A port that accepts connections and never says a word: not even the
// challenge is answered.
class SilentPeer {
 public:
  // The kernel completes the handshakes; nobody reads.
  SilentPeer() {
    const LoopbackListener listener = ListenOnLoopback(16);
    listener_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentPeer() { ::close(listener_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
