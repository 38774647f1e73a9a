// Faults injected on purpose, so that a client can be tried against a
// gateway that is slow, refuses, throttles, drops the connection or answers
// in a charset it does not expect.
//
// One syntax everywhere (command line, admin address, dashboard):
//
//   PATH:ACTION[=VALUE][:next=N|:p=P]
//
//   PATH    challenge, report, mo, submit, upload, or all (the five)
//   ACTION  status=CODE     an HTTP status (400-599) instead of handling
//           delay=MS        the reply held back this long
//           stall           handled, and never answered
//           close[=before]  handled, then the connection closed without a reply
//           close=half      handled, then the head and half the body, then closed
//           truncate[=N]    the body cut to N bytes (half by default), framed as such
//           charset=NAME    the body in that charset, so labelled; "none": in the
//                           code page with no charset named
//           expired         (challenge) a challenge already past its lifetime
//           reused          (challenge) a challenge already used
//           throttle=N      more than N requests a second for one account are
//                           refused with reply code 310 (not on challenge)
//   next=N  only the next N requests that it meets, then it is gone
//   p=P     each request it meets with probability P (from the seed)
//   neither every request it meets, until cleared
//
// Several faults can hit one request when they do different kinds of thing
// (a delay and a status, say); of two of the same kind the one added first
// wins and the other is not counted. Draws for p=P come from one generator
// seeded once, so requests that arrive in a fixed order meet the same faults
// in every run with the same seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "CodePage.h"
#include "http/Http.h"
#include "protocol/Challenges.h"

namespace gatewaysim {

enum class FaultPath { kChallenge, kReport, kMo, kSubmit, kUpload, kAll };

enum class FaultAction {
  kStatus,
  kDelay,
  kStall,
  kClose,
  kTruncate,
  kCharset,
  kExpired,
  kReused,
  kThrottle,
};

// The reply code a throttled request gets.
inline constexpr int kThrottled = 310;

struct Fault {
  FaultPath path = FaultPath::kAll;
  FaultAction action = FaultAction::kStatus;
  // status: the HTTP status; delay: milliseconds; truncate: bytes kept (-1
  // half); throttle: requests a second; close: 1 for half-way, 0 before.
  std::int64_t number = 0;
  std::string charset;     // charset=NAME, "none" included
  std::uint64_t next = 0;  // next=N; 0 when not given
  std::optional<double> probability;

  // The fault written back in its canonical form ("submit:status=500:next=1").
  std::string Text() const;
};

// Parses one fault; nullopt with the reason in *error.
std::optional<Fault> ParseFault(std::string_view text, std::string* error);

// The path a request address belongs to; nullopt for addresses no fault
// touches (files, samples, the admin addresses and the dashboard).
std::optional<FaultPath> FaultPathOf(std::string_view address);

// What the faults that met one request do to it.
struct FaultDecision {
  std::vector<std::string> fired;  // their faults, for the log line
  int status = 0;                  // an HTTP status instead of handling
  int throttleLimit = 0;           // > 0: refused with kThrottled
  ChallengeIssue challenge = ChallengeIssue::kFresh;
  std::chrono::milliseconds delay{0};
  bool stall = false;
  bool closeBefore = false;
  bool closeHalfWay = false;
  std::optional<std::int64_t> truncateTo;  // -1: half
  std::optional<std::string> charset;

  bool Any() const { return !fired.empty(); }
  // The request is not handled at all: a status or a throttle answers it.
  bool Replaces() const { return status != 0 || throttleLimit != 0; }
  HttpResponse Replacement(FaultPath path) const;
  // Truncation, charset and delivery applied to a reply; the fired faults
  // go into its log note.
  void Shape(HttpResponse& response, const UntTavrel::CodePage& codePage) const;
};

class FaultBook {
 public:
  FaultBook(std::uint64_t seed, const Clock& clock) : seed_(seed), random_(seed), clock_(clock) {}

  std::uint64_t Seed() const { return seed_; }

  // Adds a fault in force after those already there; gives its id.
  int Add(Fault fault);
  // Removes one fault; false when there is none of that id.
  bool Remove(int id);
  // Removes them all; gives how many there were.
  std::size_t Clear();

  struct Entry {
    int id = 0;
    Fault fault;
    std::uint64_t remaining = 0;  // for next=N
    std::uint64_t fired = 0;
  };
  std::vector<Entry> List() const;
  // The accounts the throttles in force are counting requests for.
  std::size_t ThrottledAccounts() const;

  // Decides for one request to `path`. `account` names the account the
  // request's credentials verify as (for throttles), "" for none: a request
  // of no account is neither counted nor throttled (it is refused anyway).
  // It is called only when a throttle needs it.
  FaultDecision Decide(FaultPath path, const std::function<std::string()>& account);

 private:
  bool OverThrottle(const Entry& entry, const std::string& account, double now);

  const std::uint64_t seed_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  const Clock& clock_;
  int nextId_ = 1;
  std::vector<Entry> entries_;
  // Per throttle and verified account: the times of the requests let
  // through in the last second.
  std::map<std::pair<int, std::string>, std::deque<double>> passed_;
};

}  // namespace gatewaysim
