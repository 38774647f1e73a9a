#include "control/Dashboard.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/DashboardFiles.h"
#include "control/Views.h"
#include "http/Wire.h"
#include "protocol/Replies.h"

namespace gatewaysim {
namespace {

using json = Json;

constexpr std::size_t kRecentRequests = 100;
constexpr int kRecentMessages = 200;
constexpr int kRecentUploads = 100;
constexpr int kRecentIncoming = 100;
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

HttpResponse JsonReply(const json& value) {
  HttpResponse response;
  response.contentType = "application/json; charset=utf-8";
  response.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  Dashboard::Secure(response);
  return response;
}

}  // namespace

Dashboard::Dashboard(Store& store, FaultBook& faults, UntTavrel::CodePage codePage,
                     std::vector<AccountName> accounts, const MovableClock& clock)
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

HttpResponse Dashboard::State(const HttpRequest&) {
  const ViewContext context{store_, codePage_, base_};
  json messages = json::array();
  for (const StoredMessage& m : store_.RecentMessages(kRecentMessages))
    messages.push_back(MessageView{m, context});
  json uploads = json::array();
  for (const StoredUpload& u : store_.RecentUploads(kRecentUploads))
    uploads.push_back(UploadView{u, base_});
  std::vector<RequestLine> requests;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests.assign(requests_.rbegin(), requests_.rend());
  }
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    version = hub_->version;
  }
  return JsonReply({{"version", version},
                    {"base", base_},
                    {"now", FormatTime(clock_.Now())},
                    {"clockOffset", clock_.Offset()},
                    {"seed", std::to_string(faults_.Seed())},
                    {"accounts", accounts_},
                    {"messages", std::move(messages)},
                    {"uploads", std::move(uploads)},
                    {"incoming", store_.RecentIncoming(kRecentIncoming)},
                    {"faults", faults_.List()},
                    {"requests", requests}});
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
