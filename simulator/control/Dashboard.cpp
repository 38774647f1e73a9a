#include "control/Dashboard.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "control/DashboardFiles.h"
#include "control/Views.h"
#include "http/Wire.h"
#include "protocol/Protocol.h"
#include "protocol/Replies.h"

namespace gatewaysim {
namespace {

using json = Json;

constexpr std::size_t kRecentRequests = 100;
constexpr int kRecentMessages = 200;
constexpr int kRecentUploads = 100;
constexpr int kRecentIncoming = 100;
constexpr auto kHeartbeat = std::chrono::seconds(15);
// The shortest time between two changes told to the pages, and for which a
// reading of the state serves every page that asks for the same.
constexpr auto kCoalesce = std::chrono::milliseconds(250);
constexpr std::size_t kReadingsKept = 256;
constexpr std::size_t kRenderedKept = 8;

// No inline script or style, nothing from elsewhere, no framing: a stored
// text or a message that holds markup can never run here.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string ChangeEvent(std::uint64_t version) {
  return "event: change\ndata: " + std::to_string(version) + "\n\n";
}

}  // namespace

// The event streams waiting for the next change, and the version of the
// state they have seen. Changes are told on a thread of its own: the first
// after a quiet while at once, the ones after it together, at most once per
// kCoalesce, so that a busy simulator wakes each page a few times a second
// rather than once per request.
struct Dashboard::Hub {
  struct Waiter {
    std::uint64_t id = 0;
    std::function<void(std::string)> ready;
    std::function<void(std::uint64_t)> seen;
  };

  void Bump() {
    std::lock_guard<std::mutex> lock(mutex);
    ++version;
    Ask();
  }

  // Under the lock: the waiters are to be told.
  void Ask() {
    if (pending) return;
    pending = true;
    wake.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (pending) {
        const auto due = told + kCoalesce;
        if (std::chrono::steady_clock::now() < due) {
          wake.wait_until(lock, due, [this] { return stopping; });
          continue;
        }
        pending = false;
        told = std::chrono::steady_clock::now();
        toldAt = told.time_since_epoch().count();
        Tell(lock, ChangeEvent(version), version);
        continue;
      }
      if (wake.wait_for(lock, kHeartbeat, [this] { return stopping || pending; })) continue;
      // A comment now and then, so that a client that went away is noticed
      // and one that stays sees the stream alive.
      Tell(lock, ": keep-alive\n\n", 0);
    }
  }

  // Calls the waiters taken out, outside the lock.
  void Tell(std::unique_lock<std::mutex>& lock, const std::string& piece, std::uint64_t seen) {
    std::vector<Waiter> woken;
    woken.swap(waiters);
    lock.unlock();
    for (Waiter& w : woken) {
      if (seen != 0) w.seen(seen);
      w.ready(piece);
    }
    lock.lock();
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool pending = false;
  std::chrono::steady_clock::time_point told;
  std::atomic<std::chrono::steady_clock::rep> toldAt{0};  // `told`, read without the lock
  std::uint64_t version = 1;
  std::uint64_t nextId = 1;
  std::vector<Waiter> waiters;
};

namespace {

class EventStream final : public ReplyStream, public std::enable_shared_from_this<EventStream> {
 public:
  explicit EventStream(std::shared_ptr<Dashboard::Hub> hub) : hub_(std::move(hub)) {}

  void Next(std::function<void(std::string piece)> ready) override {
    std::string piece;
    {
      std::lock_guard<std::mutex> lock(hub_->mutex);
      if (hub_->stopping) {
        piece.clear();  // the end of the stream
      } else if (!started_) {
        started_ = true;
        seen_ = hub_->version;
        // Reconnect after 2 s when the stream breaks; the page reads the
        // state at once.
        piece = "retry: 2000\n\n" + ChangeEvent(seen_);
      } else {
        waiterId_ = hub_->nextId++;
        std::weak_ptr<EventStream> weak = weak_from_this();
        hub_->waiters.push_back({waiterId_, std::move(ready), [weak](std::uint64_t version) {
                                   if (auto self = weak.lock()) self->seen_ = version;
                                 }});
        // A change that came while the last piece was written is told with
        // the next ones.
        if (hub_->version > seen_) hub_->Ask();
        return;
      }
    }
    ready(std::move(piece));
  }

  void Cancel() noexcept override {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    auto& w = hub_->waiters;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [this](const Dashboard::Hub::Waiter& x) { return x.id == waiterId_; }),
            w.end());
  }

 private:
  std::shared_ptr<Dashboard::Hub> hub_;
  bool started_ = false;
  std::atomic<std::uint64_t> seen_{0};
  std::uint64_t waiterId_ = 0;
};

}  // namespace

Dashboard::Dashboard(Store& store, FaultBook& faults, UntTavrel::CodePage codePage,
                     std::vector<AccountName> accounts, const MovableClock& clock)
    : store_(store),
      faults_(faults),
      codePage_(std::move(codePage)),
      accounts_(std::move(accounts)),
      clock_(clock),
      hub_(std::make_shared<Hub>()) {
  heartbeat_ = std::thread([hub = hub_] { hub->Run(); });
  reader_ = std::thread([this] { ReadForPages(); });
}

Dashboard::~Dashboard() {
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    hub_->stopping = true;
    hub_->waiters.clear();
  }
  hub_->wake.notify_all();
  heartbeat_.join();
  {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    stopping_ = true;
  }
  readsWaiting_.notify_all();
  reader_.join();
}

void Dashboard::SetBase(std::string base) { base_ = std::move(base); }

void Dashboard::Secure(HttpResponse& response) {
  response.headers.emplace_back("Content-Security-Policy", kPolicy);
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Cache-Control", "no-store");
}

void Dashboard::Record(RequestLine line) {
  // The dashboard's own reads would otherwise make changes of themselves.
  if (line.method == "GET" && line.path.rfind("/sim/", 0) == 0) return;
  const std::string_view path = line.path;  // read before the line moves
  // What the request may have changed, by its address. A challenge, a file
  // or a sample fetched changes nothing the pages show but the request
  // lines, which go with the next change; a submit adds messages, found by
  // their ids.
  const bool read =
      path == "/sms/getMD5str/" ||
      (line.method == "GET" && (path.rfind("/files/", 0) == 0 || path.rfind("/samples/", 0) == 0 ||
                                path == "/favicon.ico"));
  std::vector<Section> sections;
  if (path == "/sms/getReport/") {
    sections = {kMessages};  // reports fetched
  } else if (path == "/sms/getMo/" || path == "/sim/mo") {
    sections = {kIncoming};
  } else if (path == "/sms/FileUpLoad/") {
    sections = {kUploads};
  } else if (!read && path != "/sms/putMt/") {
    sections = {kMessages, kIncoming, kUploads, kFaults};
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    line.number = ++lines_;
    requests_.push_back(std::move(line));
    while (requests_.size() > kRecentRequests) requests_.pop_front();
    if (!read) ++changes_;
    for (const Section section : sections) Mark(section);
  }
  if (!read) hub_->Bump();
}

void Dashboard::Changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes_;
    for (std::size_t s = 0; s < kSections; ++s) Mark(static_cast<Section>(s));
  }
  hub_->Bump();
}

void Dashboard::Mark(Section section) { changedAt_[section] = changes_; }

HttpResponse Dashboard::File(const HttpRequest& request) const {
  // The project's icon answers a browser's own /favicon.ico as well.
  const std::string name = request.path == "/sim/"          ? "index.html"
                           : request.path == "/favicon.ico" ? "morvix-console.svg"
                                                            : request.path.substr(5);
  for (const DashboardFile& file : DashboardFiles()) {
    if (file.name != name) continue;
    HttpResponse response;
    response.body = std::string(file.bytes);
    if (name.ends_with(".html")) response.contentType = "text/html; charset=utf-8";
    if (name.ends_with(".js")) response.contentType = "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) response.contentType = "text/css; charset=utf-8";
    if (name.ends_with(".svg")) response.contentType = "image/svg+xml";
    Secure(response);
    return response;
  }
  return HttpResponse::Reply(404, "not found", 404);
}

void to_json(Json& j, const Dashboard::AccountName& a) {
  j = {{"corpId", a.corpId}, {"loginName", a.loginName}};
}

void to_json(Json& j, const Dashboard::RequestLine& r) {
  j = {{"time", FormatTime(r.at)},
       {"method", r.method},
       {"path", r.path},
       {"status", r.status},
       {"milliseconds", r.milliseconds},
       {"note", r.note},
       {"explanation", r.explanation}};
}

struct Dashboard::Snapshot {
  Reading reading;
  std::uint64_t changedAt[kSections] = {};
  std::chrono::steady_clock::time_point at;
  json head;  // version, base, now, seed
  json messages = json::array();
  std::vector<std::int64_t> messageIds;  // of `messages`, newest first
  json uploads, incoming, faults;
  json accounts;
  std::vector<RequestLine> lines;  // newest first
  // The replies made from it when first asked for (under snapshotMutex_),
  // shared by every reply that sends the same.
  std::shared_ptr<const std::string> full;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> since;  // by the version a page had
};

void Dashboard::State(const HttpRequest& request, Respond respond) {
  const FormFields query = ParseForm(request.query);
  StateRead read;
  read.asked = std::chrono::steady_clock::now();
  read.toldAt = hub_->toldAt.load();
  read.respond = std::move(respond);
  if (const auto text = Field(query, "since");
      text && !text->empty() && text->find_first_not_of("0123456789") == std::string::npos &&
      text->size() < 20) {
    const std::uint64_t since = std::stoull(*text);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Reading& r : readings_) {
      if (r.version == since) read.base = r;
    }
  }
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    if (snapshot_ && FreshFor(*snapshot_, read)) body = MadeReply(*snapshot_, read);
    if (!body) {
      stateReads_.push_back(std::move(read));
      readsWaiting_.notify_one();
      return;
    }
  }
  read.respond(StateReply(std::move(body)));
}

bool Dashboard::FreshFor(const Snapshot& snapshot, const StateRead& read) {
  // A page that asks what changed may be answered from a reading made
  // after the pages were last told of a change, within kCoalesce of it: it
  // holds that change, and any after it will be told in turn. So the pages
  // woken together share one reading. A first reading, or one from a
  // version too old to be known, needs a reading begun once it was asked
  // for, so that it holds every change made before it; the first readings
  // asked for while one is made share the next.
  if (!read.base) return snapshot.at >= read.asked;
  return read.asked - snapshot.at < kCoalesce &&
         snapshot.at.time_since_epoch().count() > read.toldAt &&
         read.base->version <= snapshot.reading.version;
}

std::shared_ptr<const std::string> Dashboard::MadeReply(const Snapshot& snapshot,
                                                        const StateRead& read) {
  if (!read.base) return snapshot.full;
  const auto made = snapshot.since.find(read.base->version);
  return made == snapshot.since.end() ? nullptr : made->second;
}

HttpResponse Dashboard::StateReply(std::shared_ptr<const std::string> body) {
  HttpResponse response;
  response.contentType = "application/json; charset=utf-8";
  response.sharedBody = std::move(body);
  Secure(response);
  return response;
}

void Dashboard::ReadForPages() {
  std::unique_lock<std::mutex> lock(snapshotMutex_);
  for (;;) {
    readsWaiting_.wait(lock, [this] { return stopping_ || !stateReads_.empty(); });
    if (stopping_) return;
    std::vector<StateRead> reads;
    reads.swap(stateReads_);
    std::shared_ptr<Snapshot> snapshot = snapshot_;
    const bool stale = !snapshot || std::any_of(reads.begin(), reads.end(), [&](const auto& r) {
      return !FreshFor(*snapshot, r);
    });
    lock.unlock();
    std::vector<std::pair<StateRead*, std::shared_ptr<const std::string>>> answers;
    try {
      if (stale) snapshot = TakeSnapshot();
      // Each reply made once, outside the lock; kept with the reading for
      // the reads that come after.
      std::map<std::uint64_t, std::shared_ptr<const std::string>> made;
      std::shared_ptr<const std::string> full;
      for (StateRead& read : reads) {
        std::shared_ptr<const std::string> body;
        {
          std::lock_guard<std::mutex> relock(snapshotMutex_);
          body = MadeReply(*snapshot, read);
        }
        if (!body && !read.base) {
          if (!full) full = std::make_shared<const std::string>(FullReply(*snapshot));
          body = full;
        } else if (!body) {
          auto& answer = made[read.base->version];
          if (!answer)
            answer = std::make_shared<const std::string>(ReplySince(*snapshot, *read.base));
          body = answer;
        }
        answers.emplace_back(&read, std::move(body));
      }
      std::lock_guard<std::mutex> relock(snapshotMutex_);
      if (full && !snapshot->full) snapshot->full = full;
      for (auto& [version, body] : made) snapshot->since.emplace(version, body);
      if (stale) snapshot_ = snapshot;
    } catch (...) {
      const HttpResponse failure = FailureReply(std::current_exception());
      for (StateRead& read : reads) read.respond(failure);
      lock.lock();
      continue;
    }
    for (auto& [read, body] : answers) read->respond(StateReply(std::move(body)));
    lock.lock();
  }
}

std::shared_ptr<Dashboard::Snapshot> Dashboard::TakeSnapshot() {
  auto snapshot = std::make_shared<Snapshot>();
  Reading& reading = snapshot->reading;
  snapshot->at = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading.version = nextReading_++;
    reading.changes = changes_;
    reading.lastRequest = lines_;
    std::copy(std::begin(changedAt_), std::end(changedAt_), std::begin(snapshot->changedAt));
    snapshot->lines.assign(requests_.rbegin(), requests_.rend());
  }
  snapshot->head = {{"version", reading.version},
                    {"base", base_},
                    {"now", FormatTime(clock_.Now())},
                    {"clockOffset", clock_.Offset()},
                    {"seed", std::to_string(faults_.Seed())}};
  snapshot->accounts = accounts_;
  // The rows in one read transaction, as short as it can be: the views are
  // made after it ends, since a checkpoint that restarts the log waits for
  // every reader (and holds the writer while it waits). A multimedia
  // frame's text is read back from its upload then, which never changes
  // once stored.
  std::vector<StoredMessage> messages;
  std::vector<StoredUpload> uploads;
  std::vector<IncomingRecord> incoming;
  store_.ReadTogether([&] {
    messages = store_.RecentMessages(kRecentMessages);
    uploads = store_.RecentUploads(kRecentUploads);
    incoming = store_.RecentIncoming(kRecentIncoming);
  });
  const ViewContext context{store_, codePage_, base_};
  for (const StoredMessage& m : messages) {
    snapshot->messages.push_back(MessageView{m, context});
    snapshot->messageIds.push_back(m.id);
  }
  snapshot->uploads = json::array();
  for (const StoredUpload& u : uploads) snapshot->uploads.push_back(UploadView{u, base_});
  snapshot->incoming = incoming;
  snapshot->faults = faults_.List();
  reading.lastMessage = snapshot->messageIds.empty() ? 0 : snapshot->messageIds.front();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readings_.push_back(reading);
    while (readings_.size() > kReadingsKept) readings_.pop_front();
  }
  return snapshot;
}

std::string Dashboard::FullReply(const Snapshot& s) {
  json state = s.head;
  state.update({{"full", true},
                {"accounts", s.accounts},
                {"messages", s.messages},
                {"uploads", s.uploads},
                {"incoming", s.incoming},
                {"faults", s.faults},
                {"requests", s.lines}});
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Dashboard::ReplySince(const Snapshot& s, const Reading& since) {
  const auto changed = [&](Section section) { return s.changedAt[section] > since.changes; };
  json state = s.head;
  state["full"] = false;
  if (changed(kMessages)) {
    state["messages"] = s.messages;
  } else {
    json fresh = json::array();
    for (std::size_t i = 0; i < s.messageIds.size() && s.messageIds[i] > since.lastMessage; ++i)
      fresh.push_back(s.messages[i]);
    state["newMessages"] = std::move(fresh);
  }
  if (changed(kUploads)) state["uploads"] = s.uploads;
  if (changed(kIncoming)) state["incoming"] = s.incoming;
  state["faults"] = s.faults;
  json lines = json::array();
  for (const RequestLine& line : s.lines) {
    if (line.number <= since.lastRequest) break;
    lines.push_back(line);
  }
  state["newRequests"] = std::move(lines);
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse Dashboard::Events(const HttpRequest&) {
  HttpResponse response;
  response.contentType = "text/event-stream; charset=utf-8";
  Secure(response);
  response.stream = std::make_shared<EventStream>(hub_);
  return response;
}

HttpResponse Dashboard::AddFault(const HttpRequest& request) {
  const FormFields fields = ParseForm(request.body);
  const auto text = Field(fields, "fault");
  if (!text) throw Refusal{kMissingField, "missing field fault"};
  std::string error;
  auto fault = ParseFault(std::string(Trim(*text)), &error);
  if (!fault) throw Refusal{kInvalidField, "invalid field fault: " + error};
  const std::string canonical = fault->Text();
  const int id = faults_.Add(std::move(*fault));
  Changed();
  HttpResponse response = HttpResponse::Reply(kOk, std::to_string(id) + " " + canonical);
  Secure(response);
  return response;
}

HttpResponse Dashboard::ClearFaults(const HttpRequest& request) {
  const FormFields fields = ParseForm(request.body);
  const auto id = Field(fields, "id");
  std::size_t cleared = 0;
  if (!id || id->empty()) {
    cleared = faults_.Clear();
  } else {
    int number = 0;
    try {
      std::size_t used = 0;
      number = std::stoi(*id, &used);
      if (used != id->size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      throw Refusal{kInvalidField, "invalid field id: " + *id};
    }
    cleared = faults_.Remove(number) ? 1 : 0;
  }
  Changed();
  HttpResponse response = HttpResponse::Reply(kOk, "cleared " + std::to_string(cleared));
  Secure(response);
  return response;
}

}  // namespace gatewaysim
