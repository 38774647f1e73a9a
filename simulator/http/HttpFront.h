// The simulator's HTTP/1.1 front: it owns the listening socket and every
// connection, reads each request within set limits and deadlines, hands it
// whole to a RequestHandler (or, where the handler gives the request a
// BodyConsumer once its header block is read, hands the body to that as it
// arrives, a block of up to 1 MiB at a time on a worker thread, the next
// block read once the consumer has taken the last: an upload is never held
// whole), and writes the reply.
//
// Limits: a request's header block is at most 64 KiB (431 above it); a body
// at most maxBodyBytes however it is framed (Content-Length or chunked): 413
// as soon as the limit is known to be passed, then the sending side is shut
// and what the client still sends is read and dropped for a while, so that
// it reads the status instead of a reset. Bodies held in memory at once are
// bounded by bodyMemoryBytes (a body that goes to a consumer counts as
// the few blocks it holds at most); a request that would pass it waits its turn
// before its body is read, in a place of its own (maxMemoryWaiters, beyond it
// 503 with Retry-After), so that requests that need no body memory never
// wait behind it; it still goes at its header deadline, or as soon as its
// client hangs up. Deadlines: a request's header block within headerTimeout
// of the connection (or of the previous reply), and its body never still
// for bodyIdleTimeout nor more than bodyIdleTimeout behind bodyMinRate (a
// body that trickles a byte now and then cannot hold its memory for long).
// A stored file's reply (HttpResponse::file) is read and written a piece
// at a time, the pieces held at once bounded by replyMemoryBytes; a reply
// waiting for that memory waits in a place of its own when one is free.
// Sockets are served by a few I/O threads
// that never block; handlers that may block run on worker threads, so a
// slow client or a slow database holds up no one else.
//
// The socket stays with the front's connection, which writes every reply at
// one place; beside it, its fault delivery (a delay, a stall, a close before
// or half-way) and its event-stream writer (server-sent events) use the
// socket through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/Http.h"

namespace gatewaysim {

namespace detail {
struct FrontState;
}

// One line of the request log, given once a reply has been written (or the
// connection ended without one).
struct RequestRecord {
  std::string_view method;  // "-" when the request line was never read
  std::string_view path;    // percent-decoded, as received
  int status = 0;           // 0 when no reply was written (a fault closed or stalled it)
  double milliseconds = 0;  // from the end of the header block to the reply written
  std::string_view note;    // the reply's note: the faults that met it
};

struct FrontSettings {
  std::string host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  int port = 0;                    // 0: any free port
  std::uint64_t maxBodyBytes = 10u << 20;
  std::size_t headerLimitBytes = 64u << 10;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyIdleTimeout{10'000};
  std::chrono::milliseconds writeTimeout{60'000};
  std::chrono::milliseconds drainTime{2'000};
  std::uint64_t drainBytes = 16u << 20;
  std::uint64_t bodyMemoryBytes = 64u << 20;
  // The memory that the pieces of stored files being written may hold at
  // once (each reply holds one piece of 256 KiB at most).
  std::uint64_t replyMemoryBytes = 64u << 20;
  // Requests waiting for body memory at once (beyond it, 503), and replies
  // waiting for reply memory (beyond it, they wait in a request's place).
  std::size_t maxMemoryWaiters = 1024;
  // The least a body must average, in bytes a second, once it is
  // bodyIdleTimeout old; 0: no minimum.
  std::uint64_t bodyMinRate = 16u << 10;
  // A clean stop waits this long at most for the requests in progress;
  // then it closes them, with the event streams and the stalled replies.
  std::chrono::milliseconds shutdownGrace{30'000};
  // 0: chosen from the CPUs the process may run on (its affinity): two I/O
  // threads per CPU (2 to 8), each with connections of its own; two
  // workers per CPU (4 to 16).
  int ioThreads = 0;
  int workerThreads = 0;
  // Connections serving requests at once; beyond it the next ones wait in
  // the listening backlog. Event streams are not counted here.
  std::size_t maxConnections = 4096;
  // Event streams (server-sent events) at once; beyond it a stream asked
  // for is answered 503 with Retry-After. A stream that has sent nothing
  // but keep-alive comments for eventStreamIdle is ended (a page's
  // EventSource comes back on its own).
  std::size_t maxEventStreams = 256;
  std::chrono::milliseconds eventStreamIdle{300'000};
  std::function<void(const RequestRecord&)> onRequest;  // may be empty
};

class HttpFront {
 public:
  HttpFront(FrontSettings settings, RequestHandler& handler);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds and listens; throws std::runtime_error when it cannot. Gives the
  // port (the chosen one for port 0).
  int Bind();
  // Serves on threads of its own; call after Bind().
  void Start();
  // Stops accepting, lets the requests in progress finish (within
  // shutdownGrace), closes every connection and joins the threads. Safe to
  // call more than once and from any thread but the front's own.
  void Stop();
  // Returns once Stop() has finished.
  void Wait();

  // "http://HOST:PORT" of the bound socket: a wildcard address gives the
  // loopback address of its family, an IPv6 address goes in brackets.
  std::string BaseAddress() const;

 private:
  std::unique_ptr<detail::FrontState> impl_;
};

}  // namespace gatewaysim
