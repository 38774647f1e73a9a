// The dashboard at /sim/: a page for people on this machine that shows what
// the simulator received and did (accounts without their passwords,
// messages newest first with what became of each recipient, multimedia
// frames, uploads, incoming messages, faults in force, recent requests),
// with forms to queue an incoming message and to add and clear faults. It
// is plain HTML, CSS and a script of its own built into the program, under
// a Content-Security-Policy that allows no inline script; the page follows
// changes through server-sent events (/sim/events) and reads the state as
// JSON (/sim/state), after its first read only what changed since the one
// before (/sim/state?since=VERSION).
//
// An open page costs the simulator little however busy it is: the streams
// are told of changes at most a few times a second (a challenge, a file
// fetched or the page's own reads are no change), one reading of the store
// serves every page that asks for the same change within that time (and
// every first reading asked for while one is made), its replies made once
// and shared, not copied, and the readings are made on a thread of the
// dashboard's own, on the store's read connection beside the writer: a
// page's read never holds up a worker of the server.
//
// Every address here is an admin address: loopback only, checked by Admin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    std::string explanation;   // a refused digest: the mistakes it matches, in words
    std::uint64_t number = 0;  // in the order recorded, from 1; set by Record()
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
  // watch are told when it changed what they show (a read changes nothing,
  // and the dashboard's own reads are not kept).
  void Record(RequestLine line);
  // Something changed that the pages should show, anything at all.
  void Changed();

  // GET /sim/, /sim/app.js, /sim/style.css.
  HttpResponse File(const HttpRequest& request) const;
  // GET /sim/state: everything the page shows, as JSON, with "version";
  // with since=VERSION (a version this gave) only what changed after it
  // ("full": false): the sections that changed, new messages and request
  // lines as "newMessages" and "newRequests", newest first. Answered at
  // once from a reading fresh enough for it, else on the dashboard's
  // reading thread, which calls `respond` once the next reading is made.
  void State(const HttpRequest& request, Respond respond);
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
  // What the pages show, in parts that change apart.
  enum Section : std::size_t { kMessages, kIncoming, kUploads, kFaults, kSections };
  // One reading of the state, kept so that a later one can say what is new.
  struct Reading {
    std::uint64_t version = 0;      // the number given to the page
    std::uint64_t changes = 0;      // the changes counted when it was made
    std::int64_t lastMessage = 0;   // the newest message id it held
    std::uint64_t lastRequest = 0;  // the newest request line it held
  };
  // One reading of the store and of the recent requests, with the replies
  // made from it; it answers every page that asks within kCoalesce.
  struct Snapshot;
  // A read of the state waiting for a reading fresh enough for it.
  struct StateRead {
    std::optional<Reading> base;  // since this; none: everything
    std::chrono::steady_clock::time_point asked;
    std::chrono::steady_clock::rep toldAt = 0;  // when the pages were last told, as it was asked
    Respond respond;
  };
  std::shared_ptr<Snapshot> TakeSnapshot();
  static std::string FullReply(const Snapshot& snapshot);
  static std::string ReplySince(const Snapshot& snapshot, const Reading& since);
  // Whether `snapshot` holds every change the read must see.
  static bool FreshFor(const Snapshot& snapshot, const StateRead& read);
  // The reply to `read` made from `snapshot`, when made already (under
  // snapshotMutex_); null when not yet.
  static std::shared_ptr<const std::string> MadeReply(const Snapshot& snapshot,
                                                      const StateRead& read);
  static HttpResponse StateReply(std::shared_ptr<const std::string> body);
  // The reading thread: takes the reads waiting, makes a reading when one
  // of them needs a newer one, and answers them.
  void ReadForPages();
  void Mark(Section section);

  Store& store_;
  FaultBook& faults_;
  const UntTavrel::CodePage codePage_;
  const std::vector<AccountName> accounts_;
  const MovableClock& clock_;
  std::string base_;
  std::mutex mutex_;  // guards what follows
  std::deque<RequestLine> requests_;
  std::uint64_t lines_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t changedAt_[kSections] = {};  // the count of changes at each section's last
  std::deque<Reading> readings_;             // the newest last
  std::uint64_t nextReading_ = 1;
  // Guards what follows; the reading thread makes each reading (one at a
  // time) and its replies without it.
  std::mutex snapshotMutex_;
  std::shared_ptr<Snapshot> snapshot_;  // the newest reading
  std::vector<StateRead> stateReads_;   // waiting for the reading thread
  std::condition_variable readsWaiting_;
  bool stopping_ = false;
  std::shared_ptr<Hub> hub_;
  std::thread heartbeat_;
  std::thread reader_;
};

}  // namespace gatewaysim
