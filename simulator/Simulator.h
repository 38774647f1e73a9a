// gateway-sim: a loopback HTTP server that speaks the gateway's protocol
// (challenges, digest checks, submits, uploads, the two queries), keeps what
// it receives in SQLite, and answers admin requests for people and tests.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Store.h"

namespace gatewaysim {

inline constexpr char kVersion[] = "gateway-sim 1.0.0";

struct Account {
  std::string corpId;
  std::string loginName;
  std::string password;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;           // 0: any free port
  std::string databasePath;  // "": in memory
  std::string accountsPath;
  double reportDelaySeconds = 0;
  std::size_t maxBodyBytes = 10u * 1024 * 1024;
  bool logRequests = true;                // one line per request on stderr
  double challengeLifetimeSeconds = 300;  // not a command-line option; tests shorten it
};

// Reads "CorpID,LoginName,Password" lines; blank lines and lines starting
// with "#" are skipped. Throws std::runtime_error naming the file and line.
std::vector<Account> LoadAccounts(const std::string& path);

// The reply codes every answer starts with.
enum ReplyCode : int {
  kOk = 100,
  kNothingNew = 101,
  kUnknownCorpId = 201,
  kUnknownLogin = 202,
  kWrongDigest = 203,
  kChallengeMissing = 211,
  kChallengeUnknown = 212,
  kChallengeExpired = 213,
  kChallengeReused = 214,
  kChallengeNotThisSession = 215,
  kMissingField = 301,
  kInvalidField = 302,
  kRefusedNumber = 303,
  kUnknownKind = 304,
  kUnknownReference = 305,
  kNoFilePart = 306,
  kInternalError = 500,
};

class Simulator {
 public:
  Simulator(Options options, std::vector<Account> accounts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the listening socket; throws std::runtime_error when it cannot.
  // Gives the port (the chosen one when Options::port is 0).
  int Bind();
  // Serves until Stop(); call after Bind().
  void Run();
  // Bind() and Run() on a thread of its own.
  void Start();
  void Stop();

  // "http://HOST:PORT" of the bound socket.
  std::string BaseAddress() const;
  Store& store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatewaysim
