// gateway-sim: a loopback HTTP server that speaks the gateway's protocol
// (challenges, digest checks, submits, uploads, the two queries), keeps what
// it receives in SQLite, and answers admin requests for people and tests.
//
// Made of: the protocol service (Protocol.h: challenges, verification, the
// store), the admin addresses (Admin.h), and the HTTP front (HttpFront.h)
// that reads requests off the sockets; this class puts them together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Clock.h"
#include "control/Faults.h"
#include "protocol/Accounts.h"
#include "protocol/Replies.h"
#include "protocol/Rules.h"
#include "store/Store.h"

namespace gatewaysim {

// The project's version, the same as its packages' (set by CMake).
inline constexpr char kVersion[] = "gateway-sim " MORVIX_VERSION;

struct Options {
  std::string host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  int port = 8765;                 // 0: any free port
  std::string databasePath;        // "": in memory
  std::string accountsPath;
  double reportDelaySeconds = 0;
  std::size_t maxBodyBytes = 10u * 1024 * 1024;
  // The most recipients one submit may name, and the most parts a long
  // message may take: each part of each recipient is a report planned.
  std::size_t maxRecipients = 10'000;
  std::size_t maxParts = 255;
  bool logRequests = true;  // one line per request
  // The code page queries, submit bodies and frame descriptions are read in
  // (an iconv name).
  std::string codePage = "CP936";
  SyncMode sync = SyncMode::kNormal;
  std::uint64_t maxStoreBytes = 0;  // 0: 256 MiB in memory, no limit for a file
  // The first message id of a new database; 0: 1 (gateway-sim picks a
  // random one for a database in memory, so that a restart does not give
  // out the ids of the run before again).
  std::int64_t firstMessageId = 0;
  // Request bodies held in memory at once; more wait their turn.
  std::uint64_t bodyMemoryBytes = 64u << 20;
  // The memory that stored files being written may hold at once; requests
  // waiting for either memory at once; and the least a body must average
  // in bytes a second (0: none). See FrontSettings.
  std::uint64_t replyMemoryBytes = 64u << 20;
  std::size_t maxMemoryWaiters = 1024;
  std::uint64_t bodyMinRate = 16u << 10;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyIdleTimeout{10'000};
  // A reply's write, and each piece of an event stream, must go within this.
  std::chrono::milliseconds writeTimeout{60'000};
  // Connections serving requests at once, and event streams besides them
  // (see FrontSettings).
  std::size_t maxConnections = 4096;
  std::size_t maxEventStreams = 256;
  std::chrono::milliseconds eventStreamIdle{300'000};
  // A stop finishes the requests in progress within this, then closes
  // event streams and stalled replies.
  std::chrono::milliseconds shutdownGrace{5'000};
  // What becomes of each recipient; null: the built-in magic numbers.
  std::shared_ptr<const Rules> rules;
  // Faults in force from the start, and the seed of their draws.
  std::vector<Fault> faults;
  std::uint64_t seed = 0;
  // The time the simulator goes by; null: the system's.
  std::shared_ptr<const Clock> clock;
  // Where request log lines go; empty: stderr.
  std::function<void(const std::string& line)> requestLog;
};

class Simulator {
 public:
  // Throws std::runtime_error for an unknown code page or a database that
  // cannot be opened.
  Simulator(Options options, std::vector<Account> accounts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the listening socket; throws std::runtime_error when it cannot.
  // Gives the port (the chosen one when Options::port is 0).
  int Bind();
  // Serves until Stop(); call after Bind().
  void Run();
  // Serves on threads of its own (binding first if Bind() was not called).
  void Start();
  // Stops accepting, finishes the requests in progress, then returns.
  void Stop();

  // "http://HOST:PORT" of the bound socket (IPv6 hosts in brackets).
  std::string BaseAddress() const;
  Store& store();
  // Challenges issued and not yet forgotten (used, fresh or expired).
  std::size_t PendingChallenges() const;
  FaultBook& faults();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatewaysim
