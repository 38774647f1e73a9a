// Requests and replies as the simulator's handlers see them, apart from the
// HTTP front that reads and writes them on the socket (HttpFront.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gatewaysim {

// What a handler found out about a request's credentials, kept for the
// request journal whether the handler answered or refused.
struct RequestFindings {
  std::string account;        // "CorpID/LoginName" of the account whose digest matched
  std::string digestMistake;  // a refused digest: the known mistakes it matches
};

// A request body taken as it arrives instead of held whole (an upload's):
// the front hands it the body's bytes in order, with any chunked framing
// undone, a block at a time, never more than one at once.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  // The next bytes. Called on a worker thread: it may block (a disk write).
  virtual void Consume(std::string_view bytes) noexcept = 0;
  // The body has ended; called once, after the last Consume, on a worker
  // thread. A body cut short (refused, its client gone) never gets here:
  // the consumer is then only destroyed.
  virtual void Finish() noexcept = 0;
  // The body's bytes taken so far.
  virtual std::uint64_t taken() const noexcept = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query, still percent-encoded
  std::string path;    // the target's path, percent-decoded
  std::string query;   // after "?", still encoded; "" when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // whole, within the front's body limit; "" when `consumer` took it
  // Set: the body went to this consumer as it arrived (RequestHandler::ConsumerFor).
  std::shared_ptr<BodyConsumer> consumer;
  std::string remoteAddress;  // the peer's IP address as text
  // Set by the handler that checks the credentials; shared, so that what
  // answers the request later still reads it.
  std::shared_ptr<RequestFindings> findings = std::make_shared<RequestFindings>();

  // The body's length, whether held or taken by the consumer.
  std::uint64_t BodySize() const { return consumer ? consumer->taken() : body.size(); }
  // The first header of this name (ASCII case ignored); "" when absent.
  std::string Header(std::string_view name) const;
};

// A reply that goes on as a stream of pieces (server-sent events) instead of
// one body.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Asks for the next piece: `ready` is called once, on any thread, with
  // the bytes to write, or with "" to end the stream. The front asks again
  // after each piece is written.
  virtual void Next(std::function<void(std::string piece)> ready) = 0;
  // The connection has gone: a `ready` still held is dropped, not called.
  virtual void Cancel() noexcept = 0;
};

// A reply body read in pieces as it is written (a stored file), so that
// only a piece of it at a time is held, however large it is and however
// slowly the client reads.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // Its length in bytes, the reply's Content-Length.
  virtual std::uint64_t size() const = 0;
  // Puts the `length` bytes from `offset` in `out`; false when they cannot
  // be read (the file has gone since): the connection is then closed short
  // of the length. Called on a worker thread: it may block.
  virtual bool Read(std::uint64_t offset, std::size_t length, std::string& out) = 0;
};

// How the front puts a reply on the wire; the fault layer sets it.
struct Delivery {
  std::chrono::milliseconds delay{0};  // held back this long first
  bool stall = false;                  // never written; held until the client or a stop ends it
  bool closeBefore = false;            // the connection closed with nothing written
  bool closeHalfWay = false;           // the head and half the body, then closed
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides the type
  std::string body;
  // Set: the body is this, in place of `body`, shared with other replies
  // and never changed (one reading of the dashboard's state answers many
  // pages: each reply then copies none of it).
  std::shared_ptr<const std::string> sharedBody;
  Delivery delivery;
  std::string note;                     // added to the request's log line
  std::shared_ptr<ReplyStream> stream;  // set: the body is this stream
  std::shared_ptr<ReplyBody> file;      // set: the body is read from it in pieces

  // A protocol reply: "CODE text" in the reply type.
  static HttpResponse Reply(int code, const std::string& text, int status = 200);
};

// The thread that serves a request's connection, where the front reads
// the request and writes its reply.
class ConnectionThread {
 public:
  virtual ~ConnectionThread() = default;
  // Runs `work` there, later, never at once.
  virtual void Post(std::function<void()> work) = 0;
};

// Where a handler's reply goes: called once, at once or later, on any
// thread. Made from any callable that takes the reply, as a std::function
// is; the front's also knows the thread of the request's connection.
class Respond {
 public:
  Respond() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Respond> && std::is_invocable_v<F&, HttpResponse>)
      Respond(F reply,
              std::shared_ptr<ConnectionThread> thread = nullptr)  // NOLINT: as std::function
      : reply_(std::move(reply)), thread_(std::move(thread)) {}

  void operator()(HttpResponse response) const { reply_(std::move(response)); }
  explicit operator bool() const { return static_cast<bool>(reply_); }

  // Makes the reply with `make` on the thread of the request's connection
  // and answers with it there, where the rest of the request (its journal
  // entry, its write) is done too: a handler that learns its outcome on a
  // thread of its own (a submit, on the commit thread) hands it on, and
  // that thread goes back to its own work at once. Without a connection's
  // thread (a handler called outside the front), answers at once.
  void Later(std::function<HttpResponse()> make) && {
    if (!thread_) return reply_(make());
    const std::shared_ptr<ConnectionThread> thread = thread_;
    thread->Post([respond = std::move(*this), make = std::move(make)] { respond(make()); });
  }
  // The connection's thread, for a Respond that wraps this one; null
  // without one.
  const std::shared_ptr<ConnectionThread>& thread() const { return thread_; }

 private:
  std::function<void(HttpResponse)> reply_;
  std::shared_ptr<ConnectionThread> thread_;
};

// What the front hands each complete request to. Handle() may be called on
// many threads at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Whether handling this request may block (a read of the store): it then
  // runs on a worker thread, and never holds up the threads that serve
  // sockets. A handler that does not block answers on the I/O thread, or
  // hands its work on and answers from there (a write answered once its
  // commit is made).
  virtual bool MayBlock(const HttpRequest& request) const = 0;
  // Asked once a request's header block is read (request has its method,
  // target, path, query, headers and address; no body yet): a consumer
  // takes the body as it arrives, and the request then reaches Handle()
  // with it in `consumer` and `body` empty; null (the default): the body
  // is read whole into `body`. Called on an I/O thread: it must not block.
  virtual std::shared_ptr<BodyConsumer> ConsumerFor(const HttpRequest&) { return nullptr; }
  // Never throws: every failure is a reply. Calls `respond` exactly once.
  // The handler may keep the request after its reply (the request journal
  // reads it when asked); the front no longer changes it once handed on.
  virtual void Handle(std::shared_ptr<HttpRequest> request, Respond respond) noexcept = 0;
};

}  // namespace gatewaysim
