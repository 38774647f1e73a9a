// The dashboard at /sim/: a page for people on this machine that shows what
// the simulator received and did (accounts without their passwords,
// messages newest first with what became of each recipient, multimedia
// frames, uploads, incoming messages, faults in force, recent requests),
// with forms to queue an incoming message and to add and clear faults. It
// is plain HTML, CSS and a script of its own built into the program, under
// a Content-Security-Policy that allows no inline script; the page follows
// changes through server-sent events (/sim/events) and reads the state as
// JSON (/sim/state).
//
// Every address here is an admin address: loopback only, checked by Admin.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "CodePage.h"
#include "control/Faults.h"
#include "http/Http.h"
#include "store/Store.h"

namespace gatewaysim {

class Dashboard {
 public:
  struct AccountName {
    std::string corpId, loginName;
  };
  // One line of the recent requests.
  struct RequestLine {
    double at = 0;
    std::string method, path;
    int status = 0;
    double milliseconds = 0;
    std::string note;
    std::string explanation;  // a refused digest: the mistakes it matches, in words
  };

  Dashboard(Store& store, FaultBook& faults, UntTavrel::CodePage codePage,
            std::vector<AccountName> accounts, const MovableClock& clock);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // The simulator's own base, to tell its references from addresses
  // elsewhere; set once bound.
  void SetBase(std::string base);

  // A request was answered: kept among the recent ones, and the pages that
  // watch are told, unless it was the dashboard reading its own state.
  void Record(RequestLine line);
  // Something changed that the pages should show.
  void Changed();

  // GET /sim/, /sim/app.js, /sim/style.css.
  HttpResponse File(const HttpRequest& request) const;
  // GET /sim/state: everything the page shows, as JSON.
  HttpResponse State(const HttpRequest& request);
  // GET /sim/events: a server-sent event "change" whenever the state moves.
  HttpResponse Events(const HttpRequest& request);
  // POST /sim/faults with fault=FAULT: "100 ID FAULT", or 302 with the reason.
  HttpResponse AddFault(const HttpRequest& request);
  // POST /sim/faults/clear with id=ID, or nothing for all: "100 cleared N".
  HttpResponse ClearFaults(const HttpRequest& request);

  // The headers every dashboard reply carries (the page's policy among them).
  static void Secure(HttpResponse& response);

  struct Hub;  // the streams that wait for a change

 private:
  Store& store_;
  FaultBook& faults_;
  const UntTavrel::CodePage codePage_;
  const std::vector<AccountName> accounts_;
  const MovableClock& clock_;
  std::string base_;
  std::mutex mutex_;
  std::deque<RequestLine> requests_;
  std::shared_ptr<Hub> hub_;
  std::thread heartbeat_;
};

}  // namespace gatewaysim
