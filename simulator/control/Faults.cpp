/*
 * Reads faults written as text, writes them back, and works out what the faults in force do to a
 * request. ParseFault makes a checked Fault, and FaultBook keeps the added ones in order under a
 * single mutex. For a request, Decide walks that list and gathers what fires into a FaultDecision,
 * using up counted faults as it goes. The decision then acts through Replacement, which builds a
 * reply in place of the normal one, or Shape, which alters a reply already made. Order matters: an
 * earlier fault that fires shuts out later ones of its kind, except delays.
 */
#include "control/Faults.h"

#include <charconv>

#include "http/Wire.h"

namespace gatewaysim {
namespace {

// One row ties a path to the word used for it in a fault's text and to the HTTP address it stands
// for. The row for "all" has an empty address, so searches by address must pass over it.
struct PathName {
  FaultPath path;
  const char* name;
  const char* address;
};
constexpr PathName kPaths[] = {
    {FaultPath::kChallenge, "challenge", "/sms/getMD5str/"},
    {FaultPath::kReport, "report", "/sms/getReport/"},
    {FaultPath::kMo, "mo", "/sms/getMo/"},
    {FaultPath::kSubmit, "submit", "/sms/putMt/"},
    {FaultPath::kUpload, "upload", "/sms/FileUpLoad/"},
    {FaultPath::kAll, "all", ""},
};

const char* NameOf(FaultPath path) {
  for (const PathName& p : kPaths) {
    if (p.path == path) return p.name;
  }
  return "all";
}

// The kind of thing an action does: of two faults of one kind only the
// first that fires counts; delays add up.
enum class Kind { kReplace, kChallenge, kBody, kCharset, kDelay, kDelivery };

// Actions that would fight over the same part of a reply share a kind: a status and a throttle
// both replace it, a stall and a close both govern its delivery. Decide indexes an array of six by
// this value, so a new kind needs that array to grow too.
Kind KindOf(FaultAction action) {
  switch (action) {
    case FaultAction::kStatus:
    case FaultAction::kThrottle:
      return Kind::kReplace;
    case FaultAction::kExpired:
    case FaultAction::kReused:
      return Kind::kChallenge;
    case FaultAction::kTruncate:
      return Kind::kBody;
    case FaultAction::kCharset:
      return Kind::kCharset;
    case FaultAction::kDelay:
      return Kind::kDelay;
    case FaultAction::kStall:
    case FaultAction::kClose:
      return Kind::kDelivery;
  }
  return Kind::kDelivery;
}

// Whether a fault set on `on` (perhaps "all") acts on a request to `path`.
bool Applies(const Fault& fault, FaultPath path) {
  if (fault.path != FaultPath::kAll && fault.path != path) return false;
  if (fault.action == FaultAction::kExpired || fault.action == FaultAction::kReused)
    return path == FaultPath::kChallenge;
  // This matters for "all:throttle=N", which ParseFault accepts: challenge requests pass by it and
  // are not counted.
  if (fault.action == FaultAction::kThrottle) return path != FaultPath::kChallenge;
  return true;
}

// Empty pieces are kept, so "mo::p=1" gives "mo", "" and "p=1", and an empty text gives one empty
// piece. The views point into the text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The whole text must be the number: "5x", "+5", " 5", an empty text and a value too large for 64
// bits all give null. Both bounds are included.
std::optional<std::int64_t> WholeNumber(std::string_view text, std::int64_t low,
                                        std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// A probability in decimal, with an exponent or not ("0.25", "1e-05"): what
// Fault::Text() writes reads back.
std::optional<double> Probability(std::string_view text) {
  // A leading "." is no part of from_chars' format, but people write it.
  if (!text.empty() && text.front() == '.') return Probability("0" + std::string(text));
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Written as !(value > 0) rather than value <= 0 so that "nan", which from_chars reads, is
  // refused as well: each comparison with it is false.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value > 0) ||
      value > 1) {
    return std::nullopt;
  }
  return value;
}

std::optional<Fault> Refuse(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

// Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
// on "literal" + std::string in optimised builds.
std::string Quoted(std::string_view text) {
  return std::string("\"").append(EscapeForLog(text)).append("\"");
}

}  // namespace

// Gives one canonical form that ParseFault reads back to the same fault: "close=before" comes out
// as "close", for instance. Decide also uses it to name the faults that fired.
std::string Fault::Text() const {
  std::string text = std::string(NameOf(path)) + ":";
  switch (action) {
    case FaultAction::kStatus:
      text += "status=" + std::to_string(number);
      break;
    case FaultAction::kDelay:
      text += "delay=" + std::to_string(number);
      break;
    case FaultAction::kStall:
      text += "stall";
      break;
    case FaultAction::kClose:
      text += number == 1 ? "close=half" : "close";
      break;
    case FaultAction::kTruncate:
      text += number < 0 ? std::string("truncate") : "truncate=" + std::to_string(number);
      break;
    case FaultAction::kCharset:
      text += "charset=" + charset;
      break;
    case FaultAction::kExpired:
      text += "expired";
      break;
    case FaultAction::kReused:
      text += "reused";
      break;
    case FaultAction::kThrottle:
      text += "throttle=" + std::to_string(number);
      break;
  }
  if (next != 0) text += ":next=" + std::to_string(next);
  if (probability) {
    // The fewest digits that read back as this very value.
    char p[32];
    // to_chars writes no terminating null, so the string is built up to written.ptr. The shortest
    // form of a double takes at most 24 characters and fits the buffer.
    const auto written = std::to_chars(p, p + sizeof p, *probability);
    text += ":p=" + std::string(p, written.ptr);
  }
  return text;
}

// The text is split at colons into path, action and modifiers: "submit:status=503:next=2" gives
// kSubmit, kStatus with number 503, and next 2. On failure the result is null and the reason goes
// to error, which may be null.
std::optional<Fault> ParseFault(std::string_view text, std::string* error) {
  const std::vector<std::string_view> pieces = Split(text, ':');
  if (pieces.size() < 2) {
    return Refuse(error, "fault " + Quoted(text) + ": expected PATH:ACTION[=VALUE][:next=N|:p=P]");
  }
  Fault fault;
  bool known = false;
  for (const PathName& p : kPaths) {
    if (pieces[0] == p.name) {
      fault.path = p.path;
      known = true;
    }
  }
  if (!known) {
    return Refuse(error, "fault " + Quoted(text) + ": unknown path " + Quoted(pieces[0]) +
                             " (challenge, report, mo, submit, upload or all)");
  }

  const std::string_view action = pieces[1];
  const std::size_t equals = action.find('=');
  const std::string_view name = action.substr(0, equals);
  // Tells "truncate", which has no value and means half the body, from "truncate=", whose empty
  // value is refused.
  const bool hasValue = equals != std::string_view::npos;
  const std::string_view value = hasValue ? action.substr(equals + 1) : std::string_view();
  auto bad = [&](const std::string& why) {
    return Refuse(error, "fault " + Quoted(text) + ": " + why);
  };
  auto noValue = [&]() {
    return hasValue ? bad(std::string(name) + " takes no value") : std::nullopt;
  };

  if (name == "status") {
    // The range also keeps the number away from 0, which FaultDecision reads as no status set.
    const auto code = WholeNumber(value, 400, 599);
    if (!code) return bad("status needs an HTTP status from 400 to 599");
    fault.action = FaultAction::kStatus;
    fault.number = *code;
  } else if (name == "delay") {
    const auto ms = WholeNumber(value, 0, 600'000);
    if (!ms) return bad("delay needs milliseconds from 0 to 600000");
    fault.action = FaultAction::kDelay;
    fault.number = *ms;
  } else if (name == "stall") {
    if (hasValue) return noValue();
    fault.action = FaultAction::kStall;
  } else if (name == "close") {
    if (hasValue && value != "before" && value != "half")
      return bad("close is close, close=before or close=half");
    fault.action = FaultAction::kClose;
    fault.number = value == "half" ? 1 : 0;
  } else if (name == "truncate") {
    fault.action = FaultAction::kTruncate;
    // A negative number marks that no count was given; Shape then keeps half the body, and Text()
    // writes no value.
    fault.number = -1;
    if (hasValue) {
      const auto bytes = WholeNumber(value, 0, 1 << 30);
      if (!bytes) return bad("truncate needs the bytes to keep, 0 or more");
      fault.number = *bytes;
    }
  } else if (name == "charset") {
    // Shape puts this name into the Content-Type header as it stands, so the allowed set has no
    // spaces, semicolons or line breaks.
    if (value.empty() ||
        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789-_.") != std::string_view::npos) {
      return bad("charset needs a charset name or none");
    }
    // Opening the code page now turns an unknown name into a refusal here, rather than a fault
    // that would fire and leave the body as it was. "none" names no code page, so it skips the
    // test.
    if (value != "none" && !UntTavrel::CodePage::Open(value)) {
      return bad("unknown charset " + Quoted(value));
    }
    fault.action = FaultAction::kCharset;
    fault.charset = std::string(value);
  } else if (name == "expired" || name == "reused") {
    if (hasValue) return noValue();
    // This refuses "all" too, so "all:expired" is an error rather than a fault that acts on
    // challenges alone.
    if (fault.path != FaultPath::kChallenge)
      return bad(std::string(name) + " is for the challenge path only");
    fault.action = name == "expired" ? FaultAction::kExpired : FaultAction::kReused;
  } else if (name == "throttle") {
    const auto limit = WholeNumber(value, 1, 1'000'000);
    if (!limit) return bad("throttle needs the requests a second allowed, 1 or more");
    if (fault.path == FaultPath::kChallenge)
      return bad("throttle counts an account's requests: not for the challenge path");
    fault.action = FaultAction::kThrottle;
    fault.number = *limit;
  } else {
    return bad("unknown action " + Quoted(name) +
               " (status, delay, stall, close, truncate, charset, expired, reused, throttle)");
  }

  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::string_view modifier = pieces[i];
    // A fault carries one modifier at most, so "next=2:p=0.5" and "p=0.5:p=0.5" are both refused.
    // The test works because an accepted next is at least 1, leaving 0 to mean not given.
    if (fault.next != 0 || fault.probability) return bad("give next=N or p=P, once");
    if (modifier.rfind("next=", 0) == 0) {
      const auto n = WholeNumber(modifier.substr(5), 1, 1'000'000'000);
      if (!n) return bad("next needs a count of 1 or more");
      fault.next = static_cast<std::uint64_t>(*n);
    } else if (modifier.rfind("p=", 0) == 0) {
      const auto p = Probability(modifier.substr(2));
      if (!p) return bad("p needs a probability above 0 and at most 1");
      fault.probability = *p;
    } else {
      return bad("unknown modifier " + Quoted(modifier) + " (next=N or p=P)");
    }
  }
  if (fault.action == FaultAction::kThrottle && (fault.next != 0 || fault.probability)) {
    return bad("a throttle holds until cleared: no next or p");
  }
  return fault;
}

std::optional<FaultPath> FaultPathOf(std::string_view address) {
  for (const PathName& p : kPaths) {
    // Without the first test an empty address would match the row for "all". The match is exact,
    // so an address with anything added gives null.
    if (p.path != FaultPath::kAll && address == p.address) return p.path;
  }
  return std::nullopt;
}

// Meant for a decision with a status or a throttle limit set; Decide sets only one of them, as
// they share a kind. With a limit of 1 on a submit the text reads "throttled: more than 1 submit a
// second for this account".
HttpResponse FaultDecision::Replacement(FaultPath path) const {
  if (status != 0) {
    return HttpResponse::Reply(status, "injected fault: HTTP status", status);
  }
  const bool one = throttleLimit == 1;
  const char* what =
      path == FaultPath::kSubmit ? (one ? "submit" : "submits") : (one ? "request" : "requests");
  return HttpResponse::Reply(kThrottled, "throttled: more than " + std::to_string(throttleLimit) +
                                             " " + what + " a second for this account");
}

void FaultDecision::Shape(HttpResponse& response, const UntTavrel::CodePage& codePage) const {
  if (fired.empty()) return;
  // The charset comes before the cut, so truncateTo counts bytes of the body as finally encoded,
  // and the cut may fall inside a character.
  if (charset) {
    // With "none" the body is still encoded in the given code page, but the header no longer says
    // which charset it is.
    if (*charset == "none") {
      response.body = codePage.Encode(response.body);
      response.contentType = "text/plain";
    } else if (auto other = UntTavrel::CodePage::Open(*charset)) {
      response.body = other->Encode(response.body);
      response.contentType = "text/plain; charset=" + *charset;
    }
  }
  if (truncateTo) {
    const std::size_t keep =
        *truncateTo < 0 ? response.body.size() / 2 : static_cast<std::size_t>(*truncateTo);
    // Cuts only: resizing to a larger count would pad the body with zero bytes. Half of 101 bytes
    // keeps 50.
    if (keep < response.body.size()) response.body.resize(keep);
  }
  // Delivery settings already on the response are added to, not overwritten.
  response.delivery.delay += delay;
  response.delivery.stall = response.delivery.stall || stall;
  response.delivery.closeBefore = response.delivery.closeBefore || closeBefore;
  response.delivery.closeHalfWay = response.delivery.closeHalfWay || closeHalfWay;
  for (const std::string& fault : fired) {
    response.note += (response.note.empty() ? "fault=" : " fault=") + fault;
  }
}

int FaultBook::Add(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry entry;
  entry.id = nextId_++;
  // Counts down from next as the fault fires. With next 0 the count is left alone and the fault
  // stays until removed.
  entry.remaining = fault.next;
  entry.fault = std::move(fault);
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

bool FaultBook::Remove(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.erase(it);
      // The request times a throttle gathered are keyed by its id and the account, so they go with
      // it.
      std::erase_if(passed_, [id](const auto& counted) { return counted.first.first == id; });
      return true;
    }
  }
  return false;
}

std::size_t FaultBook::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t count = entries_.size();
  // nextId_ is left as it is, so an id given out before is not used again for another fault.
  entries_.clear();
  passed_.clear();
  return count;
}

std::vector<FaultBook::Entry> FaultBook::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, which the caller can read while Decide changes the
  // entries.
  return entries_;
}

std::size_t FaultBook::ThrottledAccounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts pairs of throttle and account: an account held by two throttles counts twice.
  return passed_.size();
}

// A sliding window of one second; the caller holds mutex_. With a limit of 2, requests at 10.0 and
// 10.4 pass, one at 10.9 is over, and one at 11.0 passes because the first has just left the
// window. A request that is over is not recorded, so repeated tries do not lengthen the wait. An
// empty account is not throttled.
bool FaultBook::OverThrottle(const Entry& entry, const std::string& account, double now) {
  if (account.empty()) return false;
  std::deque<double>& times = passed_[{entry.id, account}];
  while (!times.empty() && now - times.front() >= 1.0) times.pop_front();
  if (times.size() >= static_cast<std::size_t>(entry.fault.number)) return true;
  times.push_back(now);
  return false;
}

FaultDecision FaultBook::Decide(FaultPath path, const std::function<std::string()>& account) {
  FaultDecision decision;
  // Held for the whole walk, including the call to account(), which must therefore not call back
  // into this book: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return decision;
  bool taken[6] = {};
  std::optional<std::string> claimed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = *it;
    const Fault& fault = entry.fault;
    const Kind kind = KindOf(fault.action);
    const int slot = static_cast<int>(kind);
    // A fault whose kind is taken is passed over before any draw or count, so its next is not used
    // up. With "mo:status=503:next=1" set before "mo:status=500", the first request gets 503 and
    // the second 500. Delays are exempt: 100 and 200 ms make 300.
    if (!Applies(fault, path) || (kind != Kind::kDelay && taken[slot])) {
      ++it;
      continue;
    }
    bool fires = true;
    if (fault.action == FaultAction::kThrottle) {
      // The account is asked for only when a throttle applies, and once per request however many
      // there are.
      if (!claimed) claimed = account ? account() : std::string();
      fires = OverThrottle(entry, *claimed, clock_.Now());
    } else if (fault.probability) {
      // 53 random bits as a double in [0, 1): the same in every build.
      const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
      // The draw stays below 1, so p=1 fires each time.
      fires = draw < *fault.probability;
    }
    if (!fires) {
      ++it;
      continue;
    }
    // Set only once a fault has fired: one that loses its draw leaves the kind open to a later
    // fault.
    taken[slot] = true;
    ++entry.fired;
    decision.fired.push_back(fault.Text());
    switch (fault.action) {
      case FaultAction::kStatus:
        decision.status = static_cast<int>(fault.number);
        break;
      case FaultAction::kThrottle:
        decision.throttleLimit = static_cast<int>(fault.number);
        break;
      case FaultAction::kExpired:
        decision.challenge = ChallengeIssue::kExpired;
        break;
      case FaultAction::kReused:
        decision.challenge = ChallengeIssue::kUsed;
        break;
      case FaultAction::kTruncate:
        decision.truncateTo = fault.number;
        break;
      case FaultAction::kCharset:
        decision.charset = fault.charset;
        break;
      case FaultAction::kDelay:
        decision.delay += std::chrono::milliseconds(fault.number);
        break;
      case FaultAction::kStall:
        decision.stall = true;
        break;
      case FaultAction::kClose:
        (fault.number == 1 ? decision.closeHalfWay : decision.closeBefore) = true;
        break;
    }
    // With next=2 the first firing leaves 1 and the second removes the entry. The erase ends the
    // life of what entry and fault refer to, so it comes after their last use. No throttle times
    // are left behind, since ParseFault gives a throttle no next.
    if (fault.next != 0 && --entry.remaining == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return decision;
}

}  // namespace gatewaysim
