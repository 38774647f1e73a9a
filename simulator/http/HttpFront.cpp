// The only file that includes Boost.Beast and Boost.Asio: they are slow to
// compile, so nothing else sees them.
#include "http/HttpFront.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/Wire.h"
#include "protocol/Replies.h"

namespace gatewaysim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bodies up to this size are read without asking the memory budget: with
// the connection limit they stay within a few hundred MiB at worst.
constexpr std::uint64_t kSmallBody = 64u << 10;
// The most of a body read at once, and how often its deadline moves on.
constexpr std::size_t kBodyBlock = 1u << 20;
constexpr auto kBodyRearm = std::chrono::milliseconds(250);
// What a body handed to a consumer holds at once: the block read, the block
// being consumed, and what the consumer keeps of it.
constexpr std::uint64_t kStreamedBodyMemory = 4 * kBodyBlock;
// The longest a chunk's extensions may be (they are read and dropped).
constexpr std::size_t kChunkExtensionLimit = 4u << 10;
// A stored file's reply is read and written this much at a time.
constexpr std::size_t kReplyPiece = 256u << 10;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// A request body as the front reads it: whole in `text`, as Beast's
// string_body would hold it; or, once the handler has given the request a
// BodyConsumer (after its header block), in `pending` a block at a time,
// which the connection hands to the consumer before it reads the next.
struct FrontBody {
  struct value_type {
    std::string text;
    std::string pending;
    bool streamed = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      length_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::string& out = body_.streamed ? body_.pending : body_.text;
      // A body held whole is given its length at once (the parser has
      // checked it against the body limit), as string_body does.
      if (!body_.streamed && length_ && out.capacity() < *length_) {
        out.reserve(static_cast<std::size_t>(*length_));
      }
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t old = out.size();
      out.resize(old + n);
      ec = {};
      return net::buffer_copy(net::buffer(out.data() + old, n), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    boost::optional<std::uint64_t> length_;
  };
};

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The refusal a request's Transfer-Encoding earns, or 0 for none: no field
// at all, or "chunked" alone (in any case). Refused with 400 when the last
// coding is not "chunked", since the body's end cannot then be known and
// what follows would be read as a request of its own (request smuggling);
// with 501 when codings this front cannot undo come before it.
int TransferEncodingRefusal(const http::fields& header) {
  std::vector<std::string_view> codings;
  for (auto it = header.find(http::field::transfer_encoding);
       it != header.end() && it->name() == http::field::transfer_encoding; ++it) {
    const std::string_view value = View(it->value());
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      const std::string_view coding = Trim(value.substr(start, end - start));
      if (!coding.empty()) codings.push_back(coding);
      start = end + 1;
    }
  }
  if (codings.empty()) return header.count(http::field::transfer_encoding) ? 400 : 0;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualsIgnoringAsciiCase(codings[i], "chunked")) return 400;  // chunked twice
  }
  if (!EqualsIgnoringAsciiCase(codings.back(), "chunked")) return 400;
  return codings.size() == 1 ? 0 : 501;
}

// The memory that request bodies may hold at once. A body larger than the
// whole budget still goes, alone.
class BodyBudget {
 public:
  using Ticket = std::uint64_t;  // a request waiting its turn; 0: none

  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // Calls `granted` once the bytes fit: at once when they do now (and gives
  // 0), else when enough is released, in the order asked (and gives the
  // ticket that withdraws the request).
  Ticket Acquire(std::uint64_t bytes, std::function<void()> granted) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!waiting_.empty() || !Fits(bytes)) {
        waiting_.push_back({++lastTicket_, bytes, std::move(granted)});
        return lastTicket_;
      }
      used_ += bytes;
    }
    granted();
    return 0;
  }

  // A waiting request that has gone (its client left, its deadline passed):
  // its turn is dropped, and those behind it may now fit. A request already
  // granted is not found here: its grant releases what it took.
  void Withdraw(Ticket ticket) {
    std::vector<std::function<void()>> ready;
    std::function<void()> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                   [ticket](const Waiting& w) { return w.ticket == ticket; });
      if (it == waiting_.end()) return;
      dropped = std::move(it->granted);
      waiting_.erase(it);
      GrantWaiting(ready);
    }
    for (auto& granted : ready) granted();
  }

  void Release(std::uint64_t bytes) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      used_ -= std::min(used_, bytes);
      GrantWaiting(ready);
    }
    for (auto& granted : ready) granted();
  }

  // The waiting requests, taken out so that they can be dropped outside.
  std::vector<std::function<void()>> TakeWaiting() {
    std::vector<std::function<void()>> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : waiting_) taken.push_back(std::move(w.granted));
    waiting_.clear();
    return taken;
  }

 private:
  struct Waiting {
    Ticket ticket;
    std::uint64_t bytes;
    std::function<void()> granted;
  };

  bool Fits(std::uint64_t bytes) const { return used_ == 0 || used_ + bytes <= capacity_; }
  // Takes the requests at the front that now fit (mutex held).
  void GrantWaiting(std::vector<std::function<void()>>& ready) {
    while (!waiting_.empty() && Fits(waiting_.front().bytes)) {
      used_ += waiting_.front().bytes;
      ready.push_back(std::move(waiting_.front().granted));
      waiting_.pop_front();
    }
  }

  const std::uint64_t capacity_;
  std::mutex mutex_;
  std::uint64_t used_ = 0;
  Ticket lastTicket_ = 0;
  // A deque: withdrawals are few beside grants, and a linear search for
  // one costs less than the waiting it ends.
  std::deque<Waiting> waiting_;
};

class Connection;

// A socket whose reads and writes share one deadline, as Beast's tcp_stream
// gives them, kept in one timer that is moved only when the deadline comes
// sooner than the timer is set for. tcp_stream started a timer with each
// read and write and cancelled it at its end (a timer queue insertion,
// often a timerfd_settime, and a run of the cancelled wait's handler),
// several times a request; here the timer wakes when it was set for, and
// when the deadline has moved on meanwhile, waits again until then. Past the
// deadline the socket is closed: what was pending ends with an error, and
// so does anything started after.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  // The deadline of what is read and written from now on; `owner` (the
  // connection, which holds this stream) is kept while the timer waits.
  void ExpiresAt(Clock::time_point deadline, std::shared_ptr<void> owner) {
    if (closed_) return;
    deadline_ = deadline;
    if (armed_ && armedFor_ <= deadline) return;  // it wakes first, and waits on
    Arm(deadline, std::move(owner));
  }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }

  // Ends what is pending on the socket (with operation_aborted).
  void Cancel() {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
  void Close() {
    closed_ = true;
    deadline_ = Clock::time_point::max();
    timer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void Arm(Clock::time_point at, std::shared_ptr<void> owner) {
    armed_ = true;
    armedFor_ = at;
    // A wait still pending ends (operation_aborted) and finds itself moved.
    timer_.expires_at(at);
    timer_.async_wait([this, at, owner = std::move(owner)](beast::error_code ec) mutable {
      if (armedFor_ != at || !armed_) return;  // set again since
      armed_ = false;
      if (ec || closed_ || deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < deadline_) return Arm(deadline_, std::move(owner));
      beast::error_code ignored;
      socket_.close(ignored);
    });
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedFor_{};
  bool armed_ = false;
  bool closed_ = false;
};

// The CPUs this process may run on: its affinity, not the machine's count
// (std::thread::hardware_concurrency ignores the affinity).
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Each I/O thread runs an io_context of its own, and a connection stays on
// one of them for its life: nothing a request does on the way in or out is
// handed between threads.
std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}

}  // namespace

struct detail::FrontState {
  FrontState(FrontSettings s, RequestHandler& h)
      : settings(std::move(s)),
        handler(h),
        budget(settings.bodyMemoryBytes),
        replies(settings.replyMemoryBytes),
        workers(static_cast<std::size_t>(WorkerThreads())),
        contexts(MakeContexts(IoThreads())),
        acceptor(*contexts.front()),
        retryTimer(acceptor.get_executor()) {}

  // Two per CPU the process may run on: an I/O thread also waits now and
  // then (for a lock shared with the commit thread or the log, or for its
  // core, which the commit thread takes), and with one per CPU its
  // connections then wait with it while a core idles. Measured on 2 CPUs
  // with the load generator (bench/loadgen.cpp): 4 threads against 2 used
  // more of the two cores, for more exchanges a second at 8 and 32 clients
  // and a lower 99th percentile at 32.
  int IoThreads() const {
    if (settings.ioThreads > 0) return settings.ioThreads;
    return std::clamp(2 * AllowedCpus(), 2, 8);
  }
  // Blocking handlers mostly wait for the database: a few per CPU.
  int WorkerThreads() const {
    if (settings.workerThreads > 0) return settings.workerThreads;
    return std::clamp(2 * AllowedCpus(), 4, 16);
  }
  // The next connection's context, in turn.
  net::io_context& NextContext() { return *contexts[nextContext++ % contexts.size()]; }

  void Accept();
  void Register(Connection* connection, const std::shared_ptr<Connection>& shared);
  void Unregister(Connection* connection);
  void Record(const RequestRecord& record) {
    if (settings.onRequest) settings.onRequest(record);
  }
  // A handler gave its reply; a stop waits for every one.
  void Answered() {
    if (handling.fetch_sub(1) == 1 && stopping) {
      std::lock_guard<std::mutex> lock(mutex);
      changed.notify_all();
    }
  }

  FrontSettings settings;
  RequestHandler& handler;

  // Declared before the io_context: connections still queued in it when it
  // goes unregister themselves here.
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool acceptPaused = false;
  // Connections held open on purpose (event streams, stalled replies): a
  // stop does not wait for them.
  std::size_t longLived = 0;
  // Event streams, which have places of their own.
  std::size_t streams = 0;
  // Requests waiting for body memory, which have places of their own too:
  // however many wait, a request that needs none is let in.
  std::size_t waiters = 0;
  // The connections that take the places of requests (mutex held).
  std::size_t RequestPlaces() const { return connections.size() - streams - waiters; }
  // A connection became an event stream, or a stream ended: its place for
  // requests is given back, or taken again. False when the streams' places
  // are all taken.
  bool TakeStreamPlace() { return TakePlace(streams, settings.maxEventStreams); }
  void GiveStreamPlace() { GivePlace(streams); }
  // The same for a request that starts or stops waiting for body memory.
  bool TakeWaitingPlace() { return TakePlace(waiters, settings.maxMemoryWaiters); }
  void GiveWaitingPlace() { GivePlace(waiters); }
  bool TakePlace(std::size_t& taken, std::size_t cap);
  void GivePlace(std::size_t& taken) {
    std::lock_guard<std::mutex> lock(mutex);
    --taken;
  }
  BodyBudget budget;
  BodyBudget replies;  // the pieces of stored files being written
  std::atomic<bool> stopping{false};
  // Requests handed to the handler and not answered yet.
  std::atomic<std::size_t> handling{0};

  net::thread_pool workers;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::size_t nextContext = 0;  // used on the acceptor's thread only
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  std::vector<std::thread> threads;
  int port = 0;
  std::string base;

  std::mutex stopMutex;
  std::condition_variable stoppedChanged;
  bool started = false;
  bool stopRequested = false;
  bool stopped = false;
};

namespace {

// The head of a reply: its status, type and headers, in the request's
// HTTP version.
template <typename Body>
http::response<Body> Head(const HttpResponse& reply, unsigned version) {
  http::response<Body> response(static_cast<http::status>(reply.status),
                                version == 0 ? 11 : version);
  response.set(http::field::content_type, reply.contentType);
  response.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  return response;
}

// A 200 reply whose headers leave the framing and the connection to the
// front, in HTTP/1.0 or 1.1: the ones WriteWhole writes itself.
bool IsPlainReply(const HttpResponse& reply) {
  if (reply.status != 200) return false;
  for (const auto& [name, value] : reply.headers) {
    if (EqualsIgnoringAsciiCase(name, "Connection") ||
        EqualsIgnoringAsciiCase(name, "Content-Length") ||
        EqualsIgnoringAsciiCase(name, "Transfer-Encoding") ||
        EqualsIgnoringAsciiCase(name, "Keep-Alive")) {
      return false;
    }
  }
  return true;
}

// The fault layer's ways of (not) writing a reply: held back for a delay
// (then written as usual), stalled, closed before anything is written, or
// closed half-way through the body. Belongs to one connection.
class FaultDelivery {
 public:
  explicit FaultDelivery(Connection& connection) : connection_(connection) {}

  // True when it took the reply over; false when the reply goes as usual.
  bool TakeOver(HttpResponse& reply);
  // The head and half the body of this reply, then the connection closed.
  void WriteHalf(const http::response<http::string_body>& response);
  // The connection is closing: a delay still running is dropped.
  void Cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  Connection& connection_;
  std::optional<net::steady_timer> timer_;  // a delay's
};

// A reply whose body is a stream of pieces (server-sent events): the head,
// then each piece as the source gives it, each within the write deadline;
// the body ends with the connection. Belongs to one connection.
class EventStreamWriter {
 public:
  explicit EventStreamWriter(Connection& connection) : connection_(connection) {}

  // Starts the stream, or answers 503 when the streams' places are taken.
  void Start(HttpResponse reply);
  // The connection is closing: the source drops what it holds, and the
  // stream's place is given back.
  void Cancel();

 private:
  void NextPiece();
  void WritePiece(std::string piece);
  // The idle limit counts again from now.
  void Active();

  Connection& connection_;
  std::shared_ptr<ReplyStream> source_;
  bool placed_ = false;
  std::optional<net::steady_timer> idle_;
};

// One client connection: reads each request within its limits and
// deadlines, hands it to the handler (on a worker when it may block), and
// writes the reply; faults and event streams are handed to the two classes
// above, which use the socket through this one.
class Connection : public std::enable_shared_from_this<Connection>, public ConnectionThread {
 public:
  using Front = detail::FrontState;

  Connection(Front& front, tcp::socket socket)
      : front_(front), stream_(std::move(socket)), faults_(*this), events_(*this) {
    beast::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      const auto address = endpoint.address();
      remote_ = address.is_v6() && address.to_v6().is_v4_mapped()
                    ? net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string()
                    : address.to_string();
    }
  }

  ~Connection() override {
    if (reserved_ != 0) reservedIn_->Release(reserved_);
  }

  // A handler's work that finishes a request (its reply made once its
  // commit is) runs here, on this connection's thread.
  void Post(std::function<void()> work) override {
    net::post(stream_.get_executor(), std::move(work));
  }

  void Start() {
    front_.Register(this, shared_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->front_.stopping) return self->Close();
      self->ReadHeader();
    });
  }

  // A clean stop: a connection still waiting for a request's header block
  // is closed; one whose request has been read finishes it, then closes.
  void Stop() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closeAfterReply_ = true;
      // Not yet read, or still waiting to read its body.
      if (self->phase_ == Phase::kWaiting ||
          (self->phase_ == Phase::kMemory && self->nextPhase_ == Phase::kBody)) {
        self->Close();
      }
    });
  }

  // The end of a stop's grace: whatever is still open is closed.
  void Abort() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // For the delivery and the stream writer.
  Front& front() { return front_; }
  DeadlineStream& stream() { return stream_; }
  // The deadline of what is read and written from now on.
  void ExpiresAt(Clock::time_point deadline) { stream_.ExpiresAt(deadline, shared_from_this()); }
  void ExpiresAfter(Clock::duration wait) { ExpiresAt(Clock::now() + wait); }
  unsigned version() const { return version_; }
  bool closed() const { return phase_ == Phase::kClosed; }
  // Waiting (a fault's delay) or writing, so that a stop lets it finish.
  void Handling() { phase_ = Phase::kHandling; }
  void Writing() { phase_ = Phase::kWriting; }
  void SetStatus(int status) { status_ = status; }
  // Every reply leaves here.
  void Write(HttpResponse reply, bool refusal = false);
  // Held open on purpose: a stop does not wait for it. The connection ends
  // when the client closes it (watched by a read) or the stop's grace ends.
  void Hold();
  // The request's log line.
  void Log();
  void Close();

 private:
  // kWaiting: for a request's header block; kMemory: for body memory.
  enum class Phase { kWaiting, kMemory, kBody, kHandling, kWriting, kDraining, kHeld, kClosed };

  void ReadHeader() {
    phase_ = Phase::kWaiting;
    method_ = "-";
    path_.clear();
    request_.reset();
    consumer_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(front_.settings.headerLimitBytes));
    parser_->body_limit(front_.settings.maxBodyBytes);
    parser_->on_chunk_header(chunkHeader_);
    headerDeadline_ = Clock::now() + front_.settings.headerTimeout;
    ExpiresAt(headerDeadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    started_ = Clock::now();
    if (parser_->is_header_done() || ec == http::error::body_limit) {
      const auto& header = parser_->get();
      method_ = std::string(View(header.method_string()));
      const std::string_view target = View(header.target());
      path_ = DecodePath(target.substr(0, target.find('?')));
    }
    if (ec == http::error::header_limit) {
      return Refuse(431, "request header fields too large");
    }
    if (ec == http::error::body_limit) return Refuse(413, "request body too large");
    if (ec) {
      if (IsParseError(ec)) return Refuse(400, std::string("bad request: ") + ec.message());
      return Close();
    }
    if (const int status = TransferEncodingRefusal(parser_->get())) {
      return Refuse(status, status == 501 ? "transfer coding not implemented: only chunked"
                                          : "bad request: Transfer-Encoding must end in chunked");
    }
    request_ = RequestHead();
    consumer_ = front_.handler.ConsumerFor(*request_);
    if (consumer_) parser_->get().body().streamed = true;
    if (parser_->is_done()) return Dispatch();

    // A body follows. Large ones wait until the memory budget has room; one
    // that goes to a consumer holds a few blocks at most.
    const auto length = parser_->content_length();
    std::uint64_t need = length ? *length : front_.settings.maxBodyBytes;
    if (consumer_) need = std::min<std::uint64_t>(need, kStreamedBodyMemory);
    if (need <= kSmallBody) return ContinueBody();
    WaitForMemory(need);
  }

  // A request whose body needs memory from the budget waits for it in a
  // place of its own, until its header deadline; past the waiting places
  // it is answered 503.
  void WaitForMemory(std::uint64_t need) {
    if (!AwaitMemory(front_.budget, need, Phase::kBody, [this] { ContinueBody(); })) return;
    if (!front_.TakeWaitingPlace()) {
      front_.budget.Withdraw(ticket_);
      ticket_ = 0;
      keepAlive_ = false;
      HttpResponse busy = HttpResponse::Reply(503, "too many requests waiting for memory", 503);
      busy.headers.emplace_back("Retry-After", "5");
      return Write(std::move(busy), true);
    }
    waitingPlace_ = true;
    WaitUntil(headerDeadline_);
  }

  // Asks `budget` for `bytes`; once they are granted (at once, or later on
  // this connection's thread) the phase becomes `next` and `granted` runs.
  // True while it waits (phase kMemory): the caller then gives the wait a
  // deadline (WaitUntil).
  bool AwaitMemory(BodyBudget& budget, std::uint64_t bytes, Phase next,
                   std::function<void()> granted) {
    phase_ = Phase::kMemory;
    afterWait_ = std::move(granted);
    nextPhase_ = next;
    ticketIn_ = &budget;
    ticket_ = budget.Acquire(bytes, [self = shared_from_this(), &budget, bytes] {
      net::dispatch(self->stream_.get_executor(), [self, &budget, bytes] {
        self->ticket_ = 0;
        self->reserved_ = bytes;
        self->reservedIn_ = &budget;
        // Closed, or refused, meanwhile.
        if (self->phase_ != Phase::kMemory) return self->ReleaseBudget();
        self->LeaveWaiting();
        self->phase_ = self->nextPhase_;
        // A read still out is cancelled; its handler goes on.
        if (self->preReading_) return self->stream_.Cancel();
        self->Resume();
      });
    });
    return phase_ == Phase::kMemory;
  }

  void Resume() {
    auto then = std::move(afterWait_);
    afterWait_ = nullptr;
    then();
  }

  // Waiting for memory ends at the deadline. Meanwhile what the client
  // sends is read, up to kSmallBody (as much as a small body may take
  // without asking), so that a client that hangs up is seen at once (one
  // that only shuts its sending side goes too); past that the rest waits in
  // the socket, and the deadline still holds.
  void WaitUntil(Clock::time_point deadline) {
    stream_.ExpiresNever();
    if (!waitTimer_) waitTimer_.emplace(stream_.get_executor());
    waitTimer_->expires_at(deadline);
    waitTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::kMemory) self->Close();
    });
    ReadWhileWaiting();
  }

  void ReadWhileWaiting() {
    if (buffer_.size() >= kSmallBody) return;
    preReading_ = true;
    // A little at a time: a connection that only waits holds no more.
    stream_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(4096, kSmallBody - buffer_.size())),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->preReading_ = false;
          self->buffer_.commit(n);
          if (self->phase_ == Phase::kClosed) return;
          if (self->phase_ == Phase::kMemory) {
            if (ec) return self->Close();  // the client left
            return self->ReadWhileWaiting();
          }
          // Granted meanwhile.
          if (ec && ec != net::error::operation_aborted) return self->Close();
          self->Resume();
        });
  }

  // The waiting request's place and deadline are given up.
  void LeaveWaiting() {
    if (waitTimer_) waitTimer_->cancel();
    if (!waitingPlace_) return;
    waitingPlace_ = false;
    front_.GiveWaitingPlace();
  }

  void ContinueBody() {
    phase_ = Phase::kBody;
    bodyArmed_ = {};  // the first block arms the body's deadline
    bodyStarted_ = Clock::now();
    bodyBytes_ = buffer_.size();
    bufferedParsed_ = false;
    const std::string_view expect = View(parser_->get()[http::field::expect]);
    if (!EqualsIgnoringAsciiCase(expect, "100-continue")) return ReadBody();
    // The client waits for this before it sends the body.
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    ExpiresAfter(front_.settings.writeTimeout);
    http::async_write(stream_, *interim,
                      [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  // A body is read in blocks of whatever the socket holds, up to
  // kBodyBlock, each handed to the parser whole. Its deadline moves on at
  // most every kBodyRearm (an eighth of the idle time when that is short):
  // a body never still for bodyIdleTimeout less that is never cut, and a
  // large one re-arms no timer per block. The deadline is also the moment
  // the body falls bodyIdleTimeout behind the minimum rate, counted from
  // its start: a client that sends a byte just within every gap is cut all
  // the same.
  void ReadBody() {
    const auto now = Clock::now();
    const auto idle = front_.settings.bodyIdleTimeout;
    const auto rearm = std::min<Clock::duration>(kBodyRearm, idle / 8);
    if (now - bodyArmed_ >= rearm) {
      auto deadline = now + idle;
      if (const std::uint64_t rate = front_.settings.bodyMinRate) {
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bodyBytes_) / rate));
        deadline = std::min(deadline, bodyStarted_ + idle + earned);
      }
      ExpiresAt(deadline);
      bodyArmed_ = now;
    }
    // What came with the header block is parsed first, once: what the
    // parser leaves of it waits for the next block.
    if (buffer_.size() > 0 && !bufferedParsed_) {
      bufferedParsed_ = true;
      return OnBody({}, 0);
    }
    const auto length = parser_->content_length_remaining();
    const std::size_t block =
        length && *length < kBodyBlock ? static_cast<std::size_t>(*length) : kBodyBlock;
    stream_.async_read_some(buffer_.prepare(std::max<std::size_t>(block, 4096)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              self->bodyBytes_ += n;
                              self->OnBody(ec, n);
                            });
  }

  void OnBody(beast::error_code ec, std::size_t) {
    beast::error_code parsed;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), parsed);
      buffer_.consume(used);
      if (parsed == http::error::need_more) {
        parsed = {};
        break;
      }
      if (parsed || used == 0) break;
    }
    if (parsed == http::error::body_limit) return Refuse(413, "request body too large");
    if (parsed) {
      if (IsParseError(parsed)) return Refuse(400, std::string("bad request: ") + parsed.message());
      return Close();
    }
    if (consumer_ && !parser_->get().body().pending.empty()) return Consume(ec);
    AfterBlock(ec);
  }

  // The block parsed goes to the consumer on a worker (it may write to
  // disk); the next is read once it has taken it.
  void Consume(beast::error_code ec) {
    auto block = std::make_shared<std::string>(std::move(parser_->get().body().pending));
    parser_->get().body().pending.clear();
    net::post(front_.workers,
              [self = shared_from_this(), consumer = consumer_, block, ec]() mutable {
                consumer->Consume(*block);
                // Let go here: a body refused next drops what its consumer took at once.
                consumer.reset();
                net::dispatch(self->stream_.get_executor(), [self, block, ec] {
                  if (self->closed() || self->phase_ != Phase::kBody) return;
                  // The block's memory is used again for the next.
                  block->clear();
                  if (self->parser_->get().body().pending.capacity() < block->capacity())
                    self->parser_->get().body().pending.swap(*block);
                  self->AfterBlock(ec);
                });
              });
  }

  void AfterBlock(beast::error_code ec) {
    if (parser_->is_done()) return Dispatch();
    // What the parser cannot take yet waits in the buffer: a chunk's size
    // line or the body's trailers, never beyond the header limit.
    if (buffer_.size() > front_.settings.headerLimitBytes) return RefuseUnparsed();
    if (ec) return Close();  // the peer went, or the deadline passed
    ReadBody();
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    stream_.ExpiresNever();
    // The blocks of a large body are not kept for the next request.
    if (buffer_.capacity() > kSmallBody && buffer_.size() <= kSmallBody) buffer_.shrink_to_fit();
    auto message = parser_->release();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    std::shared_ptr<HttpRequest> request = std::move(request_);
    request->body = std::move(message.body().text);
    request->consumer = std::move(consumer_);

    front_.handling.fetch_add(1);
    // Written on this connection's thread: at once when the handler
    // answers there, else posted to it.
    Respond respond(
        [self = shared_from_this()](HttpResponse reply) {
          net::dispatch(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->Write(std::move(reply));
          });
          self->front_.Answered();
        },
        shared_from_this());
    if (request->consumer) {
      // The consumer ends its body on a worker, and the handler follows it.
      return net::post(front_.workers, [self = shared_from_this(), request, respond]() mutable {
        request->consumer->Finish();
        self->front_.handler.Handle(request, std::move(respond));
        request.reset();
      });
    }
    if (!front_.handler.MayBlock(*request)) {
      return front_.handler.Handle(std::move(request), std::move(respond));
    }
    net::post(front_.workers, [self = shared_from_this(), request, respond]() mutable {
      self->front_.handler.Handle(request, std::move(respond));
      request.reset();
    });
  }

  // The request as its handler sees it, from the header block just read;
  // its body comes once read.
  std::shared_ptr<HttpRequest> RequestHead() const {
    const auto& message = parser_->get();
    auto request = std::make_shared<HttpRequest>();
    request->method = method_;
    request->target = std::string(View(message.target()));
    const std::size_t question = request->target.find('?');
    request->path = path_;  // decoded once the header was read
    if (question != std::string::npos) request->query = request->target.substr(question + 1);
    for (const auto& field : message) {
      request->headers.emplace_back(std::string(View(field.name_string())),
                                    std::string(View(field.value())));
    }
    request->remoteAddress = remote_;
    return request;
  }

  void OnWritten(beast::error_code ec, bool keep, bool refusal) {
    Log();
    if (ec) return Close();
    if (refusal) return Drain();
    if (!keep) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    ReadHeader();
  }

  void WatchPeer() {
    if (drainBuffer_.empty()) drainBuffer_.resize(4096);
    stream_.async_read_some(net::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->WatchPeer();
                            });
  }

  // What fills the buffer is a chunked body's next size line, or its
  // trailers once the last chunk's line has ended.
  void RefuseUnparsed() {
    std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
    if (unparsed.find("\r\n") == std::string_view::npos) {
      return Refuse(400, "bad request: chunk extensions too long");
    }
    Refuse(431, "request trailer fields too large");
  }

  // A request refused before its handler: the reply, then the connection
  // ends without a reset.
  void Refuse(int status, const std::string& text) {
    keepAlive_ = false;
    consumer_.reset();  // what it took of the body is dropped
    Write(HttpResponse::Reply(status, text, status), true);
  }

  // Reads and drops what the client still sends after a refusal, for a
  // while and up to a size, so that it reads the reply rather than a reset.
  void Drain() {
    phase_ = Phase::kDraining;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drainBuffer_.resize(64u << 10);
    ExpiresAfter(front_.settings.drainTime);
    DrainSome();
  }

  void DrainSome() {
    stream_.async_read_some(net::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= self->front_.settings.drainBytes)
                                return self->Close();
                              self->DrainSome();
                            });
  }

  void ReleaseBudget() {
    if (reserved_ == 0) return;
    reservedIn_->Release(reserved_);
    reserved_ = 0;
  }

  // A stored file's reply: the head, then each piece read on a worker and
  // written, with the memory of one piece at a time taken from the
  // replies' budget (a client that never reads holds one piece at most, and
  // past the budget the others wait for it, within the write deadline).
  void WriteFile(const HttpResponse& reply, bool keep, bool halfWay);
  // A plain 200 reply (the most of them) written without Beast's serializer.
  void WriteWhole(HttpResponse& reply, bool keep, bool refusal);
  void NextFilePiece();
  void WriteFilePiece(std::size_t length);

  // Unregisters the connection once it is gone, members and all: declared
  // before them, it goes after them. A stop waits for every connection to
  // unregister, then destroys the I/O contexts; a connection whose last
  // reference goes on another thread (a reply handed back by the commit
  // thread) must have closed its socket and timers by then.
  struct Registration {
    Front& front;
    Connection* connection;
    ~Registration() { front.Unregister(connection); }
  };
  Front& front_;
  Registration registration_{front_, this};
  DeadlineStream stream_;
  beast::flat_buffer buffer_;
  Clock::time_point headerDeadline_;
  Clock::time_point bodyArmed_;  // when the body's deadline was last moved
  Clock::time_point bodyStarted_;
  std::uint64_t bodyBytes_ = 0;  // of the body, read so far
  // Waiting for body memory: the turn in the budget, the waiting place,
  // the header deadline's timer, and a read of what the client sends.
  BodyBudget::Ticket ticket_ = 0;
  BodyBudget* ticketIn_ = nullptr;
  std::function<void()> afterWait_;
  Phase nextPhase_ = Phase::kBody;
  bool waitingPlace_ = false;
  std::optional<net::steady_timer> waitTimer_;
  bool preReading_ = false;
  bool bufferedParsed_ = false;  // the bytes that came with the header block
  // A chunk's extensions are read whole into the buffer: a few KiB at most.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader_ =
      [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
      };
  std::optional<http::request_parser<FrontBody>> parser_;
  // The request being read, from its header block on, and the consumer
  // its body goes to (none: it is read whole).
  std::shared_ptr<HttpRequest> request_;
  std::shared_ptr<BodyConsumer> consumer_;
  std::string remote_;
  Phase phase_ = Phase::kWaiting;
  bool keepAlive_ = false;
  bool closeAfterReply_ = false;
  unsigned version_ = 11;
  std::uint64_t reserved_ = 0;  // memory granted, in this budget
  BodyBudget* reservedIn_ = nullptr;
  // A stored file being written: what it is read from, the next piece's
  // offset, where the body ends (half-way for that fault), and whether the
  // connection is kept after it.
  std::shared_ptr<ReplyBody> file_;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileEnd_ = 0;
  bool fileKeep_ = false;
  bool fileHalfWay_ = false;
  std::uint64_t drained_ = 0;
  std::vector<char> drainBuffer_;
  Clock::time_point started_ = Clock::now();
  std::string method_ = "-";
  std::string path_;
  int status_ = 0;
  std::string note_;
  bool longLived_ = false;
  FaultDelivery faults_;
  EventStreamWriter events_;
};

void Connection::Write(HttpResponse reply, bool refusal) {
  ReleaseBudget();
  if (phase_ == Phase::kClosed) return;
  note_ = reply.note;
  if (reply.stream) return events_.Start(std::move(reply));
  if (faults_.TakeOver(reply)) return;
  phase_ = Phase::kWriting;
  status_ = reply.status;
  const bool keep = keepAlive_ && !refusal && !closeAfterReply_ && !front_.stopping &&
                    !reply.delivery.closeHalfWay;
  if (!reply.file && !reply.delivery.closeHalfWay && (version_ == 10 || version_ == 11) &&
      IsPlainReply(reply)) {
    return WriteWhole(reply, keep, refusal);
  }
  auto response =
      std::make_shared<http::response<http::string_body>>(Head<http::string_body>(reply, version_));
  response->body() = reply.sharedBody ? *reply.sharedBody : std::move(reply.body);
  if (reply.file) return WriteFile(reply, keep, reply.delivery.closeHalfWay);
  response->keep_alive(keep);
  response->prepare_payload();
  if (reply.delivery.closeHalfWay) return faults_.WriteHalf(*response);
  ExpiresAfter(front_.settings.writeTimeout);
  http::async_write(stream_, *response,
                    [self = shared_from_this(), response, keep, refusal](
                        beast::error_code ec, std::size_t) { self->OnWritten(ec, keep, refusal); });
}

void Connection::WriteWhole(HttpResponse& reply, bool keep, bool refusal) {
  // The bytes Beast's serializer writes for this reply (Head, keep_alive,
  // prepare_payload), made here in one buffer with the body: one write, and
  // no message object, field list or serializer per reply, which were a
  // tenth of the time an exchange took.
  // A shared body goes as it is, after the head: a second buffer of the
  // same write.
  const std::shared_ptr<const std::string> shared = std::move(reply.sharedBody);
  const std::string& body = shared ? *shared : reply.body;
  const std::string length = std::to_string(body.size());
  std::size_t size = 128 + reply.contentType.size() + length.size() + (shared ? 0 : body.size());
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size() + 4;
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(size);
  bytes->append(version_ == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n");
  bytes->append("Content-Type: ").append(reply.contentType).append("\r\n");
  bytes->append("X-Content-Type-Options: nosniff\r\n");
  for (const auto& [name, value] : reply.headers) {
    bytes->append(name).append(": ").append(value).append("\r\n");
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (version_ == 10 && keep) bytes->append("Connection: keep-alive\r\n");
  if (version_ != 10 && !keep) bytes->append("Connection: close\r\n");
  bytes->append("Content-Length: ").append(length).append("\r\n\r\n");
  ExpiresAfter(front_.settings.writeTimeout);
  if (shared) {
    const std::array<net::const_buffer, 2> buffers{net::buffer(*bytes), net::buffer(*shared)};
    return net::async_write(
        stream_, buffers,
        [self = shared_from_this(), bytes, shared, keep, refusal](
            beast::error_code ec, std::size_t) { self->OnWritten(ec, keep, refusal); });
  }
  bytes->append(reply.body);
  net::async_write(stream_, net::buffer(*bytes),
                   [self = shared_from_this(), bytes, keep, refusal](
                       beast::error_code ec, std::size_t) { self->OnWritten(ec, keep, refusal); });
}

void Connection::WriteFile(const HttpResponse& reply, bool keep, bool halfWay) {
  file_ = reply.file;
  fileOffset_ = 0;
  fileEnd_ = halfWay ? file_->size() / 2 : file_->size();
  fileKeep_ = keep;
  fileHalfWay_ = halfWay;
  auto head = Head<http::empty_body>(reply, version_);
  head.content_length(file_->size());
  head.keep_alive(keep);
  std::ostringstream text;
  text << head.base();
  auto bytes = std::make_shared<std::string>(text.str());
  ExpiresAfter(front_.settings.writeTimeout);
  net::async_write(stream_, net::buffer(*bytes),
                   [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
                     if (ec) {
                       self->Log();
                       return self->Close();
                     }
                     self->NextFilePiece();
                   });
}

void Connection::NextFilePiece() {
  if (fileOffset_ >= fileEnd_) {
    file_.reset();
    if (!fileHalfWay_) return OnWritten({}, fileKeep_, false);
    Log();
    return Close();
  }
  const auto length =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReplyPiece, fileEnd_ - fileOffset_));
  if (!AwaitMemory(front_.replies, length, Phase::kWriting,
                   [this, length] { WriteFilePiece(length); })) {
    return;
  }
  // A place of its own while it waits, when one is free; else it waits in
  // a request's.
  waitingPlace_ = front_.TakeWaitingPlace();
  WaitUntil(Clock::now() + front_.settings.writeTimeout);
}

void Connection::WriteFilePiece(std::size_t length) {
  auto piece = std::make_shared<std::string>();
  net::post(front_.workers,
            [self = shared_from_this(), file = file_, offset = fileOffset_, length, piece] {
              bool read = false;
              try {
                read = file->Read(offset, length, *piece) && piece->size() == length;
              } catch (const std::exception&) {
                read = false;
              }
              net::dispatch(self->stream_.get_executor(), [self, piece, read, length] {
                if (self->closed()) return;
                if (!read) {
                  self->Log();
                  return self->Close();  // short of its length: the client sees it cut
                }
                self->ExpiresAfter(self->front_.settings.writeTimeout);
                net::async_write(self->stream_, net::buffer(*piece),
                                 [self, piece, length](beast::error_code ec, std::size_t) {
                                   self->ReleaseBudget();
                                   if (ec) {
                                     self->Log();
                                     return self->Close();
                                   }
                                   self->fileOffset_ += length;
                                   self->NextFilePiece();
                                 });
              });
            });
}

void Connection::Hold() {
  phase_ = Phase::kHeld;
  {
    std::lock_guard<std::mutex> lock(front_.mutex);
    ++front_.longLived;
  }
  longLived_ = true;
  front_.changed.notify_all();
  stream_.ExpiresNever();
  WatchPeer();
}

void Connection::Log() {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  front_.Record(RequestRecord{method_, path_, status_, ms, note_});
  note_.clear();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  const bool held = phase_ == Phase::kHeld;
  phase_ = Phase::kClosed;
  if (held) Log();
  faults_.Cancel();
  events_.Cancel();
  // A body cut short: what its consumer took is dropped with it.
  consumer_.reset();
  request_.reset();
  if (ticket_ != 0) {
    ticketIn_->Withdraw(ticket_);
    ticket_ = 0;
  }
  LeaveWaiting();
  if (longLived_) {
    longLived_ = false;
    {
      std::lock_guard<std::mutex> lock(front_.mutex);
      --front_.longLived;
    }
    front_.changed.notify_all();
  }
  ReleaseBudget();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.Close();
}

bool FaultDelivery::TakeOver(HttpResponse& reply) {
  if (reply.delivery.delay.count() > 0) {
    const auto delay = reply.delivery.delay;
    reply.delivery.delay = {};
    connection_.Handling();
    auto held = std::make_shared<HttpResponse>(std::move(reply));
    timer_.emplace(connection_.stream().get_executor());
    timer_->expires_after(delay);
    timer_->async_wait([self = connection_.shared_from_this(), held](beast::error_code ec) {
      if (ec || self->closed()) return;
      self->Write(std::move(*held));
    });
    return true;
  }
  if (reply.delivery.closeBefore) {
    connection_.SetStatus(0);
    connection_.Log();
    connection_.Close();
    return true;
  }
  if (reply.delivery.stall) {
    connection_.SetStatus(0);
    connection_.Hold();
    return true;
  }
  return false;
}

void FaultDelivery::WriteHalf(const http::response<http::string_body>& response) {
  connection_.Writing();
  std::ostringstream head;
  head << response.base();
  auto bytes = std::make_shared<std::string>(head.str());
  bytes->append(response.body(), 0, response.body().size() / 2);
  connection_.ExpiresAfter(connection_.front().settings.writeTimeout);
  net::async_write(connection_.stream(), net::buffer(*bytes),
                   [self = connection_.shared_from_this(), bytes](beast::error_code, std::size_t) {
                     self->Log();
                     self->Close();
                   });
}

void EventStreamWriter::Start(HttpResponse reply) {
  if (!connection_.front().TakeStreamPlace()) {
    HttpResponse full = HttpResponse::Reply(503, "too many event streams", 503);
    full.headers.emplace_back("Retry-After", "10");
    return connection_.Write(std::move(full));
  }
  placed_ = true;
  Active();
  connection_.SetStatus(reply.status);
  source_ = std::move(reply.stream);
  auto response = Head<http::empty_body>(reply, connection_.version());
  response.keep_alive(false);
  std::ostringstream head;
  head << response.base();
  connection_.Hold();
  WritePiece(head.str());
}

void EventStreamWriter::NextPiece() {
  connection_.stream().ExpiresNever();
  std::weak_ptr<Connection> weak = connection_.weak_from_this();
  // The writer lives as long as its connection.
  source_->Next([weak, this](std::string piece) {
    auto self = weak.lock();
    if (!self) return;
    net::post(self->stream().get_executor(), [self, this, piece = std::move(piece)]() mutable {
      if (self->closed()) return;
      if (piece.empty()) {
        beast::error_code ignored;
        self->stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->Close();
      }
      WritePiece(std::move(piece));
    });
  });
}

void EventStreamWriter::Cancel() {
  if (source_) source_->Cancel();
  if (idle_) idle_->cancel();
  if (placed_) {
    placed_ = false;
    connection_.front().GiveStreamPlace();
  }
}

void EventStreamWriter::Active() {
  if (!idle_) idle_.emplace(connection_.stream().get_executor());
  idle_->expires_after(connection_.front().settings.eventStreamIdle);
  idle_->async_wait([self = connection_.shared_from_this()](beast::error_code ec) {
    if (ec || self->closed()) return;
    beast::error_code ignored;
    self->stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->Close();
  });
}

void EventStreamWriter::WritePiece(std::string piece) {
  // A comment (":...") keeps the stream alive; only an event is activity.
  if (!piece.empty() && piece.front() != ':' && placed_ && source_) Active();
  auto bytes = std::make_shared<std::string>(std::move(piece));
  // The deadline counts for each piece, not for the whole stream.
  connection_.ExpiresAfter(connection_.front().settings.writeTimeout);
  net::async_write(
      connection_.stream(), net::buffer(*bytes),
      [self = connection_.shared_from_this(), this, bytes](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        NextPiece();
      });
}

}  // namespace

void detail::FrontState::Register(Connection* connection,
                                  const std::shared_ptr<Connection>& shared) {
  std::lock_guard<std::mutex> lock(mutex);
  connections.emplace(connection, shared);
}

void detail::FrontState::Unregister(Connection* connection) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    connections.erase(connection);
    if (acceptPaused && RequestPlaces() < settings.maxConnections && !stopping) {
      acceptPaused = false;
      resume = true;
    }
  }
  changed.notify_all();
  if (resume) net::post(acceptor.get_executor(), [this] { Accept(); });
}

bool detail::FrontState::TakePlace(std::size_t& taken, std::size_t cap) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (taken >= cap) return false;
    ++taken;
    if (acceptPaused && RequestPlaces() < settings.maxConnections && !stopping) {
      acceptPaused = false;
      resume = true;
    }
  }
  if (resume) net::post(acceptor.get_executor(), [this] { Accept(); });
  return true;
}

void detail::FrontState::Accept() {
  acceptor.async_accept(NextContext(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open() || stopping) return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      retryTimer.expires_after(std::chrono::milliseconds(50));
      retryTimer.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    beast::error_code ignored;
    // Replies go out whole at once; Nagle's algorithm would hold them back.
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (RequestPlaces() >= settings.maxConnections) {
        acceptPaused = true;  // the backlog holds the next ones
        return;
      }
    }
    Accept();
  });
}

HttpFront::HttpFront(FrontSettings settings, RequestHandler& handler)
    : impl_(std::make_unique<detail::FrontState>(std::move(settings), handler)) {}

HttpFront::~HttpFront() {
  Stop();
  // Requests still waiting for the budget hold their connections.
  impl_->budget.TakeWaiting();
}

int HttpFront::Bind() {
  detail::FrontState& s = *impl_;
  const std::string where = s.settings.host + ":" + std::to_string(s.settings.port);
  try {
    tcp::resolver resolver(*s.contexts.front());
    const auto results = resolver.resolve(s.settings.host, std::to_string(s.settings.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("no address");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    s.acceptor.open(endpoint.protocol());
    // Address reuse for quick restarts, but no SO_REUSEPORT: a second
    // simulator on a port already in use must fail, not share it.
    s.acceptor.set_option(net::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(net::socket_base::max_listen_connections);
    const tcp::endpoint bound = s.acceptor.local_endpoint();
    s.port = bound.port();
    net::ip::address shown = bound.address();
    if (shown.is_unspecified()) {
      shown = shown.is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                            : net::ip::address(net::ip::address_v4::loopback());
    }
    const bool literal = [&] {
      beast::error_code ec;
      net::ip::make_address(s.settings.host, ec);
      return !ec;
    }();
    std::string host = literal || shown != bound.address() ? shown.to_string() : s.settings.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    s.base = "http://" + host + ":" + std::to_string(s.port);
  } catch (const std::exception& e) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + where + ": " + e.what());
  }
  return s.port;
}

void HttpFront::Start() {
  detail::FrontState& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.stopMutex);
    if (s.started) return;
    s.started = true;
  }
  net::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  for (auto& context : s.contexts) {
    s.threads.emplace_back([&context = *context] {
      auto work = net::make_work_guard(context);
      context.run();
    });
  }
}

void HttpFront::Stop() {
  detail::FrontState& s = *impl_;
  {
    std::unique_lock<std::mutex> lock(s.stopMutex);
    if (s.stopRequested) {
      s.stoppedChanged.wait(lock, [&s] { return s.stopped; });
      return;
    }
    s.stopRequested = true;
    if (!s.started) {
      s.stopped = true;
      s.stoppedChanged.notify_all();
      return;
    }
  }
  s.stopping = true;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retryTimer.cancel();
  });
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [raw, weak] : s.connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (auto& connection : live) connection->Stop();
  live.clear();
  {
    // The requests in progress, within the grace; streams and stalled
    // replies are not waited for.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_for(lock, s.settings.shutdownGrace,
                       [&s] { return s.connections.size() <= s.longLived; });
    for (auto& [raw, weak] : s.connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  // Then everything still open is closed, and given a moment to go. A
  // handler still at work answers in the end (a write waits for its
  // commit), and its reply needs the threads: they wait for it.
  for (auto& connection : live) connection->Abort();
  live.clear();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.handling == 0; });
    s.changed.wait_for(lock, std::chrono::seconds(1), [&s] { return s.connections.empty(); });
  }
  for (auto& context : s.contexts) context->stop();
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
  s.workers.join();
  {
    std::lock_guard<std::mutex> lock(s.stopMutex);
    s.stopped = true;
  }
  s.stoppedChanged.notify_all();
}

void HttpFront::Wait() {
  std::unique_lock<std::mutex> lock(impl_->stopMutex);
  impl_->stoppedChanged.wait(lock, [this] { return impl_->stopped; });
}

std::string HttpFront::BaseAddress() const { return impl_->base; }

}  // namespace gatewaysim
