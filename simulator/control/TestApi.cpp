/*
 * Answers the test API's requests by reading or changing the store, the journal, the fault book
 * and the clock, and replies in JSON. Each handler runs inside Guarded, so the helpers that read
 * the query or the body report bad input by throwing, and the throw becomes the error reply. A
 * reset goes through RequestGate, which counts the requests in progress and starts the clearing
 * when that count is zero. Handlers that change something call changed_ after the change and
 * before they build their reply.
 */
#include "control/TestApi.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "control/Har.h"
#include "control/Views.h"
#include "http/Wire.h"
#include "protocol/Rules.h"

namespace gatewaysim {
namespace {

// The cap also keeps `limit + 1` in Messages well within an int.
constexpr int kMaxLimit = 10'000;

// A test's messages are read whole: every recipient a submit may have, and
// every report a recipient's parts may get, scripted steps and duplicates
// included.
Store::ViewBounds ApiBounds() {
  Store::ViewBounds bounds;
  bounds.recipients = 10'000;
  bounds.reportsPerRecipient = 10'000;
  return bounds;
}
// 366 * 24 * 3600 = 31,622,400 seconds. The error text in Clock spells this number out, so the two
// must change together.
constexpr double kMaxAdvance = 366.0 * 24 * 3600;

// A request the test API refuses, with its HTTP status.
struct ApiError {
  int status;
  std::string text;
};

HttpResponse JsonReply(const Json& value, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.contentType = "application/json; charset=utf-8";
  // Without this a browser could answer a repeated GET from its cache, though the store has
  // changed since.
  response.headers.emplace_back("Cache-Control", "no-store");
  // Bytes that are not UTF-8 (a reply in another charset, say) become
  // U+FFFD rather than ending the reply.
  response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

// Runs a handler; an ApiError, a bad JSON body or a store that is full
// becomes its JSON error reply.
template <typename Handler>
HttpResponse Guarded(Handler&& handler) {
  // Only the four types below become replies; any other exception passes through to the caller.
  try {
    return handler();
  } catch (const ApiError& e) {
    return JsonReply({{"error", e.text}}, e.status);
  } catch (const Json::exception& e) {
    return JsonReply({{"error", std::string("bad request: ") + e.what()}}, 400);
  } catch (const BadRequest& e) {
    return JsonReply({{"error", std::string("bad request: ") + e.what()}}, 400);
  } catch (const StoreFull& e) {
    return JsonReply({{"error", e.what()}}, 507);
  }
}

// The JSON object of a POST's body; {} for an empty body.
Json Body(const HttpRequest& request) {
  // Parameters are cut off before the comparison, so "application/json; charset=utf-8" passes. The
  // check comes before the test for an empty body, so a POST without a body needs the header too.
  const std::string type = request.Header("Content-Type");
  const std::string_view media = Trim(std::string_view(type).substr(0, type.find(';')));
  if (!EqualsIgnoringAsciiCase(media, "application/json")) {
    throw ApiError{415, "the body must be JSON, sent with Content-Type: application/json"};
  }
  if (Trim(request.body).empty()) return Json::object();
  Json body = Json::parse(request.body);
  if (!body.is_object()) throw ApiError{400, "the body must be a JSON object"};
  return body;
}

FormFields Query(const HttpRequest& request) { return ParseForm(request.query); }

std::string QueryText(const FormFields& query, const char* name) {
  return Field(query, name).value_or("");
}

// A time as Unix seconds, or "YYYY-MM-DD HH:MM:SS" in local time as the
// replies write times.
double TimeOf(const std::string& text) {
  // stod reads a leading number and stops. A text in the date form starts with its year, so `used`
  // is 4, short of the whole length, and the text goes on to strptime. A text with no number at
  // its start makes stod throw, and gets there by way of the empty catch.
  try {
    std::size_t used = 0;
    const double seconds = std::stod(text, &used);
    if (used == text.size() && std::isfinite(seconds)) return seconds;
  } catch (const std::exception&) {
  }
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    throw ApiError{400, "since: Unix seconds or \"YYYY-MM-DD HH:MM:SS\", not \"" + text + "\""};
  }
  // -1 has mktime work out whether daylight saving time applies at that local time; the 0 left by
  // the initialiser would say that it does not.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

int LimitOf(const FormFields& query) {
  const std::string text = QueryText(query, "limit");
  if (text.empty()) return 1000;
  try {
    std::size_t used = 0;
    const int limit = std::stoi(text, &used);
    // The whole text must be the number: "10x" parses as 10 but uses 2 of 3 characters, so it
    // falls through to the error below. So does a number too large for an int, for which stoi
    // throws.
    if (used == text.size() && limit >= 1 && limit <= kMaxLimit) return limit;
  } catch (const std::exception&) {
  }
  throw ApiError{400, "limit: a number from 1 to " + std::to_string(kMaxLimit)};
}

// `required` asks only that the field is present: an empty string passes. An absent optional field
// gives the same "" as an empty one, so callers cannot tell the two apart.
std::string StringField(const Json& body, const char* name, bool required) {
  if (!body.contains(name)) {
    if (required) throw ApiError{400, std::string("missing field ") + name};
    return {};
  }
  // `body` is const, and operator[] on a const Json needs the key to exist; the check above
  // ensures it.
  const Json& value = body[name];
  // A number is taken as its digits: {"mobile": 13800000001} means the number.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (!value.is_string()) throw ApiError{400, std::string(name) + " must be a string"};
  return value.get<std::string>();
}

Json ClockJson(const MovableClock& clock) {
  return {{"offset", clock.Offset()}, {"now", FormatTime(clock.Now())}, {"unix", clock.Now()}};
}

}  // namespace

// The count goes up here and comes down in the destructor of the Pass, through Leave. Moving a
// Pass nulls the gate of the old one, so a request is counted out once however often its Pass is
// handed on.
RequestGate::Pass RequestGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
  return Pass(this);
}

void RequestGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
  }
  // Notified after the mutex is released, so that the woken thread does not at once block on it.
  // Every leave notifies; the waiter's own condition decides whether the gate is empty.
  changed_.notify_all();
}

bool RequestGate::WhenEmpty(std::chrono::milliseconds wait, const std::function<void()>& work) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before any waiting, so an empty gate passes at once, even with a
    // `wait` of zero.
    if (!changed_.wait_for(lock, wait, [this] { return inside_ == 0; })) return false;
  }
  // The mutex is released by now, so Enter and Leave do not block while `work` runs. `work` must
  // therefore cope with requests that came in since the count reached zero.
  work();
  return true;
}

HttpResponse TestApi::Messages(const HttpRequest& request) {
  return Guarded([&] {
    const FormFields query = Query(request);
    MessageFilter filter;
    filter.to = QueryText(query, "to");
    filter.corpId = QueryText(query, "corp");
    filter.text = QueryText(query, "text");
    filter.kind = QueryText(query, "kind");
    // An empty "since=" counts as absent; TimeOf would refuse it.
    if (const auto since = Field(query, "since"); since && !since->empty()) {
      filter.since = TimeOf(*since);
    }
    const int limit = LimitOf(query);
    filter.limit = limit + 1;  // one more tells whether the listing was cut
    const ViewContext context{store_, codePage_, base_};
    std::vector<StoredMessage> found = store_.FindMessages(filter, ApiBounds());
    // With a limit of 2 the filter asks for 3: three found set `more` and the third is dropped,
    // while two found are returned whole with `more` false.
    const bool more = found.size() > static_cast<std::size_t>(limit);
    if (more) found.pop_back();
    Json messages = Json::array();
    // MessageView holds only references. push_back converts it to JSON at once, while `m` and
    // `context` still exist.
    for (const StoredMessage& m : found) messages.push_back(MessageView{m, context});
    return JsonReply({{"messages", std::move(messages)}, {"more", more}});
  });
}

HttpResponse TestApi::Requests(const HttpRequest& request) {
  return Guarded([&] {
    return JsonReply({{"requests", journal_.List(QueryText(Query(request), "corp"))}});
  });
}

HttpResponse TestApi::Har(const HttpRequest& request) {
  return Guarded([&] {
    HttpResponse response =
        JsonReply(HarOf(journal_.List(QueryText(Query(request), "corp")), base_));
    // "attachment" has a browser save the reply under this name instead of showing it.
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"gateway-sim.har\"");
    return response;
  });
}

HttpResponse TestApi::Counts(const HttpRequest& request) {
  return Guarded([&] {
    const std::string corp = QueryText(Query(request), "corp");
    // The store gives all incoming messages and the fetched ones; "waiting" is the difference, so
    // 5 with 2 fetched shows 3.
    const StoreCounts c = store_.Counts(corp, clock_.Now());
    return JsonReply(
        {{"corp", corp.empty() ? Json(nullptr) : Json(corp)},
         {"messages", c.messages},
         {"recipients", c.recipients},
         {"parts", c.parts},
         {"reports",
          {{"pending", c.reportsPending}, {"due", c.reportsDue}, {"fetched", c.reportsFetched}}},
         {"incoming",
          {{"waiting", c.incoming - c.incomingFetched}, {"fetched", c.incomingFetched}}},
         {"uploads", c.uploads}});
  });
}

// The request that calls this must not hold a Pass on gate_ itself: the gate would then never
// empty, and the reply would be 409 after the full kResetWait.
HttpResponse TestApi::Reset(const HttpRequest& request) {
  return Guarded([&] {
    // Read before the gate, so a bad body is refused without waiting. An absent or empty corp
    // means everything.
    const std::string corp = StringField(Body(request), "corp", false);
    std::size_t faults = 0;
    std::size_t requests = 0;
    // WhenEmpty runs the lambda on this thread before it returns, so capturing the counters by
    // reference is sound, and they are filled in when `done` is true.
    const bool done = gate_.WhenEmpty(kResetWait, [&] {
      store_.Reset(corp);
      requests = journal_.Clear(corp);
      // Faults belong to no CorpID: only a reset of everything clears them.
      if (corp.empty()) faults = faults_.Clear();
    });
    if (!done) {
      throw ApiError{409, "requests still in progress after " +
                              std::to_string(kResetWait.count() / 1000) + " s; nothing was reset"};
    }
    changed_();
    return JsonReply({{"reset", corp.empty() ? Json("everything") : Json(corp)},
                      {"requestsCleared", requests},
                      {"faultsCleared", faults}});
  });
}

HttpResponse TestApi::Report(const HttpRequest& request) {
  return Guarded([&] {
    const Json body = Body(request);
    // A quoted id or one with a fraction is refused here, unlike the mobile, which StringField
    // takes as a string or as an integer.
    if (!body.contains("message") || !body["message"].is_number_integer()) {
      throw ApiError{400, "message must be the message id, a number"};
    }
    const std::int64_t message = body["message"].get<std::int64_t>();
    const std::string mobile = StringField(body, "mobile", true);
    int part = 1;
    if (body.contains("part")) {
      if (!body["part"].is_number_integer()) throw ApiError{400, "part must be a number"};
      part = body["part"].get<int>();
    }
    std::string status = StringField(body, "status", false);
    if (status.empty()) status = "DELIVRD";
    if (!IsReportStatus(status)) {
      throw ApiError{400, "status: 1 to 20 of A-Z, 0-9 and _, not \"" + status + "\""};
    }
    // Read once, so that the time in the reply is the one stored with the report, even if the
    // clock moves in between.
    const double due = clock_.Now();
    // Each failure case throws, so changed_ is not called for a report that was not added.
    switch (store_.AddReport(message, mobile, part, status, due)) {
      case ReportAdded::kNoMessage:
        throw ApiError{404, "no message " + std::to_string(message)};
      case ReportAdded::kNoRecipient:
        throw ApiError{400, "message " + std::to_string(message) + " was not sent to " + mobile};
      case ReportAdded::kNoPart:
        throw ApiError{
            400, "message " + std::to_string(message) + " has no part " + std::to_string(part)};
      case ReportAdded::kAdded:
        break;
    }
    changed_();
    return JsonReply({{"report",
                       {{"message", message},
                        {"mobile", mobile},
                        {"part", part},
                        {"status", status},
                        {"due", FormatTime(due)}}}});
  });
}

HttpResponse TestApi::Clock(const HttpRequest& request) {
  return Guarded([&] {
    // Any other method only reads the clock. A POST moves it first and then shares the same reply,
    // which shows the new offset.
    if (request.method == "POST") {
      const Json body = Body(request);
      if (!body.contains("advance") || !body["advance"].is_number()) {
        throw ApiError{400, "advance must be a number of seconds"};
      }
      const double seconds = body["advance"].get<double>();
      if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxAdvance) {
        throw ApiError{400, "advance: seconds from 0 to 31622400 (the clock only goes forward)"};
      }
      clock_.Advance(seconds);
      changed_();
    }
    return JsonReply(ClockJson(clock_));
  });
}

}  // namespace gatewaysim
