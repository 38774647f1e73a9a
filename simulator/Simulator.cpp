#include "Simulator.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "control/Admin.h"
#include "control/Dashboard.h"
#include "control/RequestJournal.h"
#include "control/RequestLog.h"
#include "control/TestApi.h"
#include "http/Http.h"
#include "http/HttpFront.h"
#include "http/Wire.h"
#include "protocol/DigestCheck.h"
#include "protocol/Protocol.h"

namespace gatewaysim {
namespace {

// The simulator's one clock, which the test API moves: the clock of the
// options (a test's) or the system's, with an offset.
std::shared_ptr<MovableClock> ClockOf(const Options& options) {
  return std::make_shared<MovableClock>(options.clock ? options.clock
                                                      : std::make_shared<SystemClock>());
}

// The gateway's own addresses, which the request journal keeps; not the
// admin, dashboard and test-API addresses under /sim/.
bool IsGatewayAddress(const std::string& path) {
  return path.rfind("/sim/", 0) != 0 && path != "/favicon.ico";
}

std::vector<Dashboard::AccountName> NamesOf(const std::vector<Account>& accounts) {
  std::vector<Dashboard::AccountName> names;
  for (const Account& a : accounts) names.push_back({a.corpId, a.loginName});
  return names;
}

std::set<std::string> CorpIdsOf(const std::vector<Account>& accounts) {
  std::set<std::string> ids;
  for (const Account& a : accounts) ids.insert(a.corpId);
  return ids;
}

UntTavrel::CodePage CodePageOf(const Options& options) {
  auto codePage = UntTavrel::CodePage::Open(options.codePage);
  if (!codePage) throw std::runtime_error("unknown code page \"" + options.codePage + "\"");
  return *codePage;
}

// What sets a route apart; an entry names the ones it sets.
template <typename Owner>
struct RouteFlags {
  bool prefix = false;    // the path ends in "/" and stands for every longer address under it
  bool admin = false;     // loopback only, under the admin rules (Admin::Refusal)
  bool mayBlock = false;  // reads the store, or builds a large reply: runs on a worker thread
  // Set: answers later (a write, once committed), in place of the handler.
  void (Owner::*later)(const HttpRequest&, Respond) = nullptr;
  bool gated = false;  // a gateway request that a reset waits for (RequestGate)
};

}  // namespace

namespace {

// glibc unmaps a code page's conversion module once the last converter
// using it is closed, and maps it again (open, mmap, relocate) at the next
// iconv_open; the code page layer makes a converter per conversion, so each
// request would map the modules afresh. One converter of each kind the
// simulator uses, held open for its life, keeps them mapped.
class ConvertersKeptOpen {
 public:
  explicit ConvertersKeptOpen(const std::string& codePage) {
    for (const auto& [to, from] : {std::pair<std::string, std::string>{codePage, "UTF-8"},
                                   {"UTF-8", codePage},
                                   {"UTF-32LE", "UTF-8"}}) {
      const iconv_t cd = iconv_open(to.c_str(), from.c_str());
      if (cd != reinterpret_cast<iconv_t>(-1)) held_.push_back(cd);
    }
  }
  ~ConvertersKeptOpen() {
    for (iconv_t cd : held_) iconv_close(cd);
  }
  ConvertersKeptOpen(const ConvertersKeptOpen&) = delete;
  ConvertersKeptOpen& operator=(const ConvertersKeptOpen&) = delete;

 private:
  std::vector<iconv_t> held_;
};

}  // namespace

struct Simulator::Impl final : RequestHandler {
  using Handler = HttpResponse (Impl::*)(const HttpRequest&);
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
    RouteFlags<Impl> flags;
  };

  Impl(Options o, std::vector<Account> accounts)
      : options(std::move(o)),
        clock(ClockOf(options)),
        log(MakeLog()),
        converters(options.codePage),
        codePage(CodePageOf(options)),
        faults(options.seed, *clock),
        store(StoreSettings{options.databasePath, options.sync, options.maxStoreBytes,
                            options.firstMessageId}),
        dashboard(store, faults, codePage, NamesOf(accounts), *clock),
        admin(store, *clock, CorpIdsOf(accounts),
              [this](const StoredUpload& u) { return protocol.ReferenceFor(u); }),
        protocol(AccountBook(std::move(accounts)), store, *clock, codePage,
                 options.reportDelaySeconds,
                 options.rules ? options.rules : std::make_shared<Rules>(Rules::BuiltIn()),
                 SubmitLimits{options.maxRecipients, options.maxParts}),
        journal([this](const HttpRequest& r) { return JournalRequest(r); }),
        api(store, faults, *clock, journal, gate, codePage, [this] { dashboard.Changed(); }),
        front(Front(), *this) {
    for (const Fault& fault : options.faults) faults.Add(fault);
  }

  FrontSettings Front() {
    FrontSettings s;
    s.host = options.host;
    s.port = options.port;
    s.maxBodyBytes = options.maxBodyBytes;
    s.bodyMemoryBytes = options.bodyMemoryBytes;
    s.maxMemoryWaiters = options.maxMemoryWaiters;
    s.replyMemoryBytes = options.replyMemoryBytes;
    s.bodyMinRate = options.bodyMinRate;
    s.headerTimeout = options.headerTimeout;
    s.bodyIdleTimeout = options.bodyIdleTimeout;
    s.shutdownGrace = options.shutdownGrace;
    s.writeTimeout = options.writeTimeout;
    s.maxConnections = options.maxConnections;
    s.maxEventStreams = options.maxEventStreams;
    s.eventStreamIdle = options.eventStreamIdle;
    s.onRequest = [this](const RequestRecord& r) { LogRequest(r); };
    return s;
  }

  // " fault=FAULT fault=FAULT": each word of the note escaped on its own.
  static std::string NoteForLog(std::string_view note) {
    std::string out;
    std::size_t start = 0;
    while (start < note.size()) {
      std::size_t end = note.find(' ', start);
      if (end == std::string_view::npos) end = note.size();
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
      // on "literal" + std::string in optimised builds.
      if (end > start) out.append(" ").append(EscapeForLog(note.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // The words for the "digest=MISTAKES" of a request's note; "" without one.
  static std::string ExplanationIn(std::string_view note) {
    const std::size_t at = note.find("digest=");
    if (at == std::string_view::npos) return {};
    const std::string_view rest = note.substr(at + 7);
    return MistakeText(rest.substr(0, rest.find(' ')));
  }

  // The path only, with anything that could pass for a line break or
  // another line escaped: the query holds the digest and the challenge.
  static std::string LogLine(const RequestLogEntry& e) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f ms", e.milliseconds);
    return FormatTime(e.at) + " " + EscapeForLog(e.method) + " " +
           (e.path.empty() ? "-" : EscapeForLog(e.path)) + " " + std::to_string(e.status) + " " +
           ms + NoteForLog(e.note);
  }

  // The dashboard's record at once; the log line on the log's thread.
  void LogRequest(const RequestRecord& r) {
    const double now = clock->Now();
    dashboard.Record({now, std::string(r.method), std::string(r.path), r.status, r.milliseconds,
                      std::string(r.note), ExplanationIn(r.note)});
    if (log) {
      log->Add({now, std::string(r.method), std::string(r.path), r.status, r.milliseconds,
                std::string(r.note)});
    }
  }

  std::unique_ptr<RequestLog> MakeLog() {
    if (!options.logRequests) return nullptr;
    return std::make_unique<RequestLog>(&Impl::LogLine, options.requestLog);
  }

  HttpResponse Challenge(const HttpRequest& r) { return protocol.Challenge(r); }
  HttpResponse Report(const HttpRequest& r) { return protocol.Report(r); }
  HttpResponse Mo(const HttpRequest& r) { return protocol.Mo(r); }
  void Submit(const HttpRequest& r, Respond respond) { protocol.Submit(r, std::move(respond)); }
  HttpResponse Upload(const HttpRequest& r) { return protocol.Upload(r); }
  HttpResponse File(const HttpRequest& r) { return protocol.File(r); }
  HttpResponse Sample(const HttpRequest& r) { return protocol.Sample(r); }
  HttpResponse QueueMo(const HttpRequest& r) { return admin.QueueMo(r); }
  HttpResponse ListMessages(const HttpRequest& r) { return admin.ListMessages(r); }
  HttpResponse DashboardFile(const HttpRequest& r) { return dashboard.File(r); }
  void DashboardState(const HttpRequest& r, Respond respond) {
    dashboard.State(r, std::move(respond));
  }
  HttpResponse DashboardEvents(const HttpRequest& r) { return dashboard.Events(r); }
  HttpResponse AddFault(const HttpRequest& r) { return dashboard.AddFault(r); }
  HttpResponse ClearFaults(const HttpRequest& r) { return dashboard.ClearFaults(r); }
  HttpResponse ApiMessages(const HttpRequest& r) { return api.Messages(r); }
  HttpResponse ApiRequests(const HttpRequest& r) { return api.Requests(r); }
  HttpResponse ApiHar(const HttpRequest& r) { return api.Har(r); }
  HttpResponse ApiCounts(const HttpRequest& r) { return api.Counts(r); }
  HttpResponse ApiReset(const HttpRequest& r) { return api.Reset(r); }
  HttpResponse ApiReport(const HttpRequest& r) { return api.Report(r); }
  HttpResponse ApiClock(const HttpRequest& r) { return api.Clock(r); }

  static constexpr Route kRoutes[] = {
      {"GET", "/sms/getMD5str/", &Impl::Challenge, {}},
      {"GET", "/sms/getReport/", &Impl::Report, {.mayBlock = true, .gated = true}},
      {"GET", "/sms/getMo/", &Impl::Mo, {.mayBlock = true, .gated = true}},
      {"POST", "/sms/putMt/", nullptr, {.later = &Impl::Submit, .gated = true}},
      {"POST", "/sms/FileUpLoad/", &Impl::Upload, {.mayBlock = true, .gated = true}},
      {"GET", "/files/", &Impl::File, {.prefix = true, .mayBlock = true}},
      {"GET", "/samples/ring.mid", &Impl::Sample, {}},
      {"POST", "/sim/mo", &Impl::QueueMo, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/messages", &Impl::ListMessages, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/", &Impl::DashboardFile, {.admin = true}},
      {"GET", "/sim/app.js", &Impl::DashboardFile, {.admin = true}},
      {"GET", "/sim/style.css", &Impl::DashboardFile, {.admin = true}},
      {"GET", "/sim/morvix-console.svg", &Impl::DashboardFile, {.admin = true}},
      {"GET", "/favicon.ico", &Impl::DashboardFile, {.admin = true}},
      {"GET", "/sim/state", nullptr, {.admin = true, .later = &Impl::DashboardState}},
      {"GET", "/sim/events", &Impl::DashboardEvents, {.admin = true}},
      {"POST", "/sim/faults", &Impl::AddFault, {.admin = true}},
      {"POST", "/sim/faults/clear", &Impl::ClearFaults, {.admin = true}},
      {"GET", "/sim/api/messages", &Impl::ApiMessages, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/api/requests", &Impl::ApiRequests, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/api/requests.har", &Impl::ApiHar, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/api/counts", &Impl::ApiCounts, {.admin = true, .mayBlock = true}},
      {"POST", "/sim/api/reset", &Impl::ApiReset, {.admin = true, .mayBlock = true}},
      {"POST", "/sim/api/report", &Impl::ApiReport, {.admin = true, .mayBlock = true}},
      {"GET", "/sim/api/clock", &Impl::ApiClock, {.admin = true}},
      {"POST", "/sim/api/clock", &Impl::ApiClock, {.admin = true}},
  };

  // The route of this path and method; else the first of this path, whose
  // method then differs; null for a path no route has.
  static const Route* Find(const std::string& path, const std::string& method) {
    const Route* found = nullptr;
    for (const Route& route : kRoutes) {
      const bool matches = route.flags.prefix ? path.rfind(route.path, 0) == 0 &&
                                                    path.size() > std::strlen(route.path)
                                              : path == route.path;
      if (!matches) continue;
      if (route.method == method) return &route;
      if (!found) found = &route;
    }
    return found;
  }

  // "GET, POST": the methods of the routes of this path, for a 405.
  static std::string MethodsOf(const std::string& path) {
    std::string methods;
    for (const Route& route : kRoutes) {
      if (route.path != path) continue;
      if (!methods.empty()) methods += ", ";
      methods += route.method;
    }
    return methods;
  }

  bool MayBlock(const HttpRequest& request) const override {
    const Route* route = Find(request.path, request.method);
    return route != nullptr && route->flags.mayBlock;
  }

  // An upload's body goes into the store as it arrives, never held whole.
  std::shared_ptr<BodyConsumer> ConsumerFor(const HttpRequest& head) override {
    if (head.method != "POST" || head.path != "/sms/FileUpLoad/") return nullptr;
    try {
      return protocol.UploadConsumer(head);
    } catch (const std::exception&) {
      return nullptr;  // out of memory, say: the body is read whole, as before
    }
  }

  // The faults in force decide first: a status or a throttle answers in
  // place of the handler; the others shape the handler's reply. A request
  // to the gateway's addresses is kept in the request journal once
  // answered.
  void Handle(std::shared_ptr<HttpRequest> held, Respond respond) noexcept override {
    HttpRequest& request = *held;
    const auto path = FaultPathOf(request.path);
    FaultDecision decision;
    if (path) {
      try {
        decision = faults.Decide(*path, [&] { return protocol.VerifiedAccount(request); });
      } catch (const std::exception&) {
        // Out of memory, say: the request goes on without faults.
      }
    }
    // The pages show how often each fault was met, at once: a request that
    // met a stall or a delay is logged only when it ends, if ever.
    if (decision.Any()) dashboard.Changed();
    std::shared_ptr<Kept> kept;
    if (IsGatewayAddress(request.path)) {
      try {
        kept = std::make_shared<Kept>();
        // Most requests are read into their entry only if the journal is read.
        if (journal.MayKeepUnread(request)) {
          kept->entry.unread = std::move(held);
        } else {
          kept->entry = JournalRequest(request);
        }
        kept->started = std::chrono::steady_clock::now();
        kept->entry.started = clock->Now();
      } catch (const std::exception&) {
        // Out of memory: the request goes unjournaled.
      }
    }
    auto thread = respond.thread();
    auto shaped = [this, decision, kept, findings = request.findings,
                   respond = std::move(respond)](HttpResponse response) {
      try {
        decision.Shape(response, codePage);
        // The log line and the dashboard name the mistake of a refused digest.
        if (!findings->digestMistake.empty()) {
          response.note +=
              (response.note.empty() ? "digest=" : " digest=") + findings->digestMistake;
        }
        if (kept) Keep(*kept, response, decision, *findings);
      } catch (const std::exception&) {
      }
      respond(std::move(response));
    };
    if (decision.Replaces()) return shaped(decision.Replacement(*path));
    Answer(request, decision.challenge, Respond(std::move(shaped), std::move(thread)));
  }

  // A journal entry from the request read to its reply.
  struct Kept {
    JournalEntry entry;
    std::chrono::steady_clock::time_point started;
  };

  JournalEntry JournalRequest(const HttpRequest& request) {
    return MakeJournalEntry(
        request, codePage,
        [this](std::string_view value, const std::string& corpId, const std::string& login) {
          return protocol.IsSecret(value, corpId, login);
        });
  }

  void Keep(Kept& kept, const HttpResponse& response, const FaultDecision& decision,
            const RequestFindings& findings) {
    JournalEntry& entry = kept.entry;
    AddReply(entry, response, findings);
    entry.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kept.started +
                                                  response.delivery.delay)
            .count();
    entry.faults = decision.fired;
    journal.Add(std::move(entry));
  }

  void Answer(HttpRequest& request, ChallengeIssue challengeIssue, Respond respond) noexcept {
    try {
      const Route* route = Find(request.path, request.method);
      if (route == nullptr) return respond(HttpResponse::Reply(404, "not found", 404));
      if (request.method != route->method) {
        HttpResponse response = HttpResponse::Reply(405, "method not allowed", 405);
        response.headers.emplace_back("Allow", MethodsOf(route->path));
        return respond(std::move(response));
      }
      if (route->flags.admin) {
        if (auto refusal = admin.Refusal(request)) return respond(std::move(*refusal));
      }
      if (route->flags.gated) {
        // Held until the request is answered, a submit's commit included.
        auto pass = std::make_shared<std::optional<RequestGate::Pass>>(gate.Enter());
        auto thread = respond.thread();
        respond = Respond(
            [pass, respond = std::move(respond)](HttpResponse response) {
              respond(std::move(response));
              pass->reset();
            },
            std::move(thread));
      }
      // Once handed on, `respond` belongs to the later handler, which throws
      // only before it takes it.
      if (route->flags.later) return (this->*route->flags.later)(request, respond);
      if (route->handler == &Impl::Challenge) {
        return respond(protocol.Challenge(request, challengeIssue));
      }
      respond((this->*route->handler)(request));
    } catch (...) {
      respond(FailureReply(std::current_exception()));
    }
  }

  Options options;
  std::shared_ptr<MovableClock> clock;
  // Before the front, whose threads add to it: it outlives them.
  std::unique_ptr<RequestLog> log;
  ConvertersKeptOpen converters;
  UntTavrel::CodePage codePage;
  FaultBook faults;
  Store store;
  Dashboard dashboard;
  Admin admin;  // before protocol: made from the accounts before they move there
  ProtocolService protocol;
  RequestJournal journal;
  RequestGate gate;
  TestApi api;
  HttpFront front;
  bool bound = false;
};

Simulator::Simulator(Options options, std::vector<Account> accounts)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(accounts))) {}

Simulator::~Simulator() { Stop(); }

int Simulator::Bind() {
  const int port = impl_->front.Bind();
  impl_->bound = true;
  impl_->protocol.SetBaseAddress(impl_->front.BaseAddress());
  impl_->admin.SetPort(port);
  impl_->dashboard.SetBase(impl_->front.BaseAddress());
  impl_->api.SetBase(impl_->front.BaseAddress());
  return port;
}

void Simulator::Run() {
  Start();
  impl_->front.Wait();
}

void Simulator::Start() {
  if (!impl_->bound) Bind();
  impl_->front.Start();
}

void Simulator::Stop() {
  impl_->front.Stop();
  // Every request's line written before the stop returns.
  if (impl_->log) impl_->log->Flush();
}

std::string Simulator::BaseAddress() const { return impl_->front.BaseAddress(); }

Store& Simulator::store() { return impl_->store; }

std::size_t Simulator::PendingChallenges() const { return impl_->protocol.challenges().size(); }

FaultBook& Simulator::faults() { return impl_->faults; }

}  // namespace gatewaysim
