// The test API under /sim/api/, for an integrator's own tests: what arrived
// (messages with their recipients, parts, outcomes and reports; the request
// journal as JSON and as HAR; counts), and what a test may change (a reset
// of one CorpID or of everything, a report made due now, the clock moved
// forward). Admin addresses: loopback only, under the admin rules for Host
// and Origin (Admin::Refusal). Request bodies are JSON, sent as
// application/json; every reply is JSON, an error as {"error": "..."} with
// its HTTP status (400 bad request, 404 unknown message, 409 a reset that
// could not wait for the requests in progress, 415 not JSON).
//
//   GET  /sim/api/messages?to=&corp=&text=&kind=&since=&limit=
//   GET  /sim/api/requests?corp=        GET /sim/api/requests.har?corp=
//   GET  /sim/api/counts?corp=
//   POST /sim/api/reset   {"corp": "1001"} or {}
//   POST /sim/api/report  {"message": ID, "mobile": "N", "part": P, "status": "DELIVRD"}
//   GET  /sim/api/clock   POST /sim/api/clock {"advance": SECONDS}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "Clock.h"
#include "CodePage.h"
#include "control/Faults.h"
#include "control/RequestJournal.h"
#include "http/Http.h"
#include "store/Store.h"

namespace gatewaysim {

// The gateway's requests in progress, which a reset waits for: each holds a
// pass until it is answered (a submit until its commit). A request that
// comes while a reset waits or works came after the reset, and is let in.
class RequestGate {
 public:
  class Pass {
   public:
    explicit Pass(RequestGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }

   private:
    RequestGate* gate_;
  };

  // Never waits.
  Pass Enter();
  // Runs `work` once no request is inside, within `wait`; false (and
  // `work` not run) when they did not all leave in time.
  bool WhenEmpty(std::chrono::milliseconds wait, const std::function<void()>& work);

 private:
  void Leave();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t inside_ = 0;
};

class TestApi {
 public:
  static constexpr std::chrono::milliseconds kResetWait{5000};

  TestApi(Store& store, FaultBook& faults, MovableClock& clock, RequestJournal& journal,
          RequestGate& gate, const UntTavrel::CodePage& codePage, std::function<void()> changed)
      : store_(store),
        faults_(faults),
        clock_(clock),
        journal_(journal),
        gate_(gate),
        codePage_(codePage),
        changed_(std::move(changed)) {}

  // The simulator's own base; set once bound.
  void SetBase(std::string base) { base_ = std::move(base); }

  HttpResponse Messages(const HttpRequest& request);
  HttpResponse Requests(const HttpRequest& request);
  HttpResponse Har(const HttpRequest& request);
  HttpResponse Counts(const HttpRequest& request);
  HttpResponse Reset(const HttpRequest& request);
  HttpResponse Report(const HttpRequest& request);
  HttpResponse Clock(const HttpRequest& request);

 private:
  Store& store_;
  FaultBook& faults_;
  MovableClock& clock_;
  RequestJournal& journal_;
  RequestGate& gate_;
  const UntTavrel::CodePage& codePage_;
  std::function<void()> changed_;
  std::string base_;
};

}  // namespace gatewaysim
