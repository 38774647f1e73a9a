#include "control/Dashboard.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "MessageCheck.h"
#include "UntTavrel.h"
#include "control/DashboardFiles.h"
#include "http/Wire.h"
#include "protocol/Replies.h"

namespace gatewaysim {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kRecentRequests = 100;
constexpr int kRecentMessages = 200;
constexpr int kRecentUploads = 100;
constexpr int kRecentIncoming = 100;
constexpr std::size_t kFrameTextShown = 4096;
constexpr auto kHeartbeat = std::chrono::seconds(15);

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
// state they have seen.
struct Dashboard::Hub {
  struct Waiter {
    std::uint64_t id = 0;
    std::function<void(std::string)> ready;
    std::function<void(std::uint64_t)> seen;
  };

  // Calls the waiters taken out, outside the lock.
  void Bump() {
    std::vector<Waiter> woken;
    std::uint64_t now = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      now = ++version;
      woken.swap(waiters);
    }
    for (Waiter& w : woken) {
      w.seen(now);
      w.ready(ChangeEvent(now));
    }
  }

  // A comment now and then, so that a client that went away is noticed
  // and one that stays sees the stream alive.
  void Beat() {
    std::vector<Waiter> woken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      woken.swap(waiters);
    }
    for (Waiter& w : woken) w.ready(": keep-alive\n\n");
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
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
      } else if (hub_->version > seen_) {
        seen_ = hub_->version;
        piece = ChangeEvent(seen_);
      } else {
        waiterId_ = hub_->nextId++;
        std::weak_ptr<EventStream> weak = weak_from_this();
        hub_->waiters.push_back({waiterId_, std::move(ready), [weak](std::uint64_t version) {
                                   if (auto self = weak.lock()) self->seen_ = version;
                                 }});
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

json Element(const std::string& reference, const std::string& base) {
  if (reference.empty()) return nullptr;
  json element = {{"reference", reference}, {"path", ""}, {"type", ""}};
  // The simulator's own references are shown from this origin; addresses
  // elsewhere are named, never fetched.
  if (!base.empty() && reference.rfind(base + "/", 0) == 0) {
    const std::string path = reference.substr(base.size());
    element["path"] = path;
    element["type"] = UntTavrel::ContentTypeFor(path);
  }
  return element;
}

std::string FrameText(Store& store, const std::string& path, const UntTavrel::CodePage& codePage) {
  // /files/TOKEN/NAME
  if (path.rfind("/files/", 0) != 0) return {};
  const std::string rest = path.substr(7);
  auto upload = store.FindUpload(rest.substr(0, rest.find('/')), true);
  if (!upload) return {};
  std::string text = codePage.Decode(upload->data.substr(0, kFrameTextShown));
  return text;
}

json Check(const StoredMessage& m, const UntTavrel::CodePage& codePage) {
  if (m.kind == "multimedia") return nullptr;
  const UntTavrel::TextCheck check = UntTavrel::CheckText(m.msg, codePage);
  std::string notCarried;
  for (const auto& c : check.notCarried) notCarried += c.character;
  return {{"encoding", UntTavrel::EncodingName(check.encoding)},
          {"characters", check.characters},
          {"parts", m.kind == "long" ? check.longParts : check.parts},
          {"fitsOnePart", check.normalFitsOnePart},
          {"notCarried", notCarried}};
}

HttpResponse Json(const json& value) {
  HttpResponse response;
  response.contentType = "application/json; charset=utf-8";
  response.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  Dashboard::Secure(response);
  return response;
}

}  // namespace

Dashboard::Dashboard(Store& store, FaultBook& faults, UntTavrel::CodePage codePage,
                     std::vector<AccountName> accounts, const Clock& clock)
    : store_(store),
      faults_(faults),
      codePage_(std::move(codePage)),
      accounts_(std::move(accounts)),
      clock_(clock),
      hub_(std::make_shared<Hub>()) {
  heartbeat_ = std::thread([hub = hub_] {
    std::unique_lock<std::mutex> lock(hub->mutex);
    while (!hub->stopping) {
      if (hub->wake.wait_for(lock, kHeartbeat, [&] { return hub->stopping; })) break;
      lock.unlock();
      hub->Beat();
      lock.lock();
    }
  });
}

Dashboard::~Dashboard() {
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    hub_->stopping = true;
    hub_->waiters.clear();
  }
  hub_->wake.notify_all();
  heartbeat_.join();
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(line));
    while (requests_.size() > kRecentRequests) requests_.pop_front();
  }
  Changed();
}

void Dashboard::Changed() { hub_->Bump(); }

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

HttpResponse Dashboard::State(const HttpRequest&) {
  json accounts = json::array();
  for (const AccountName& a : accounts_) {
    accounts.push_back({{"corpId", a.corpId}, {"loginName", a.loginName}});
  }

  json messages = json::array();
  for (const StoredMessage& m : store_.RecentMessages(kRecentMessages)) {
    json recipients = json::array();
    for (const RecipientOutcome& o : m.outcomes) {
      json reports = json::array();
      for (const PlannedReport& r : o.reports) {
        reports.push_back({{"status", r.status},
                           {"due", FormatTime(r.due)},
                           {"part", r.part},
                           {"parts", r.parts},
                           {"fetched", r.fetched}});
      }
      recipients.push_back({{"mobile", o.mobile},
                            {"outcome", o.outcome},
                            {"code", o.code},
                            {"reason", o.text},
                            {"reports", std::move(reports)}});
    }
    json frame = nullptr;
    if (m.frame) {
      json text = Element(m.frame->text, base_);
      if (text.is_object()) text["content"] = FrameText(store_, text["path"], codePage_);
      frame = {{"playTime", m.frame->playTime},
               {"picture", Element(m.frame->picture, base_)},
               {"sound", Element(m.frame->sound, base_)},
               {"text", std::move(text)},
               {"description", Element(m.frame->description, base_)}};
    }
    messages.push_back({{"id", m.id},
                        {"created", FormatTime(m.created)},
                        {"corpId", m.corpId},
                        {"loginName", m.loginName},
                        {"kind", m.kind},
                        {"linkId", m.linkId},
                        {"subNumber", m.subNumber},
                        {"title", m.mmsTitle},
                        {"text", m.kind == "multimedia" ? std::string() : m.msg},
                        {"check", Check(m, codePage_)},
                        {"recipients", std::move(recipients)},
                        {"frame", std::move(frame)}});
  }

  json uploads = json::array();
  for (const StoredUpload& u : store_.RecentUploads(kRecentUploads)) {
    const std::string path = "/files/" + u.token + "/" + u.name;
    const std::string served = UntTavrel::ContentTypeFor(u.name);
    uploads.push_back({{"reference", base_ + path},
                       {"path", path},
                       {"name", u.name},
                       {"fileName", u.fileName},
                       {"sentAs", u.contentType},
                       {"servedAs", served},
                       {"attachment", served == "application/octet-stream"},
                       {"size", u.size},
                       {"corpId", u.corpId},
                       {"loginName", u.loginName},
                       {"created", FormatTime(u.created)}});
  }

  json incoming = json::array();
  for (const IncomingRecord& r : store_.RecentIncoming(kRecentIncoming)) {
    incoming.push_back({{"id", r.message.id},
                        {"corpId", r.corpId},
                        {"mobile", r.message.mobile},
                        {"subNumber", r.message.subNumber},
                        {"text", r.message.text},
                        {"created", FormatTime(r.message.at)},
                        {"fetched", r.fetched}});
  }

  json faults = json::array();
  for (const FaultBook::Entry& e : faults_.List()) {
    faults.push_back(
        {{"id", e.id}, {"fault", e.fault.Text()}, {"remaining", e.remaining}, {"fired", e.fired}});
  }

  json requests = json::array();
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      requests.push_back({{"time", FormatTime(it->at)},
                          {"method", it->method},
                          {"path", it->path},
                          {"status", it->status},
                          {"milliseconds", it->milliseconds},
                          {"note", it->note}});
    }
  }
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    version = hub_->version;
  }
  return Json({{"version", version},
               {"base", base_},
               {"now", FormatTime(clock_.Now())},
               {"seed", std::to_string(faults_.Seed())},
               {"accounts", std::move(accounts)},
               {"messages", std::move(messages)},
               {"uploads", std::move(uploads)},
               {"incoming", std::move(incoming)},
               {"faults", std::move(faults)},
               {"requests", std::move(requests)}});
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
