// The simulator's records in SQLite: submitted messages with their
// recipients and frames, uploads, status reports and incoming messages.
// One connection, used under a mutex, so the server's threads can share it;
// its statements are prepared once and reused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Database.h"

namespace gatewaysim {

struct Frame {
  std::int64_t playTime = 0;
  std::string sound;  // "" when the frame has none
  std::string picture;
  std::string text;         // "" when the frame has none
  std::string description;  // reference of the frame description itself
};

struct StoredMessage {
  std::int64_t id = 0;
  std::string corpId, loginName;
  std::string kind;  // normal, long, multimedia, push
  std::string linkId, msgFormat, mobs, mmsTitle, msg, mtLevel, subNumber;
  std::vector<std::string> recipients;
  double created = 0;
  std::optional<Frame> frame;
};

struct StoredUpload {
  std::string token;  // unguessable id in the reference
  std::string corpId, loginName;
  std::string fileName;  // as the client sent it; metadata only
  std::string name;      // sanitised, used in the reference
  std::string contentType;
  std::string data;
  std::int64_t size = 0;
  double created = 0;
};

struct StatusReport {
  std::int64_t messageId = 0;
  std::string mobile, status;
  double at = 0;
};

struct IncomingMessage {
  std::int64_t id = 0;
  std::string mobile, subNumber, text;
  double at = 0;
};

// How a commit to a database file is made durable. kNormal (the default):
// a commit survives the process being killed; kFull: it survives a power
// loss too, at the cost of a disk flush per commit.
enum class SyncMode { kNormal, kFull };

struct StoreSettings {
  std::string path;  // "": in memory
  SyncMode sync = SyncMode::kNormal;
  // The largest the database may grow; 0: 256 MiB in memory, no limit for a
  // file.
  std::uint64_t maxBytes = 0;
};

inline constexpr std::uint64_t kDefaultMemoryStoreBytes = 256u << 20;

// The store cannot grow (its size limit, or a full disk): the write that
// met it was rolled back whole, and everything stored before it is kept.
class StoreFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // "" keeps everything in memory; a file path keeps it across restarts.
  explicit Store(const std::string& path);
  explicit Store(const StoreSettings& settings);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores the message, its recipients and one pending report per recipient,
  // due at reportDue, in one transaction, committed before it returns.
  // Gives the message id. Throws StoreFull.
  std::int64_t AddMessage(const StoredMessage& message, double reportDue);
  std::vector<StoredMessage> Messages();

  // Stores the upload with these bytes (upload.data is not read), committed
  // before it returns. Throws StoreFull.
  void AddUpload(const StoredUpload& upload, std::string_view data);
  void AddUpload(const StoredUpload& upload) { AddUpload(upload, upload.data); }
  std::optional<StoredUpload> FindUpload(const std::string& token, bool withData);
  std::vector<StoredUpload> Uploads();  // without their bytes

  // The account's reports due by `now` and not fetched yet, now marked fetched.
  std::vector<StatusReport> TakeReports(const std::string& corpId, const std::string& loginName,
                                        double now);

  // Throws StoreFull.
  std::int64_t AddIncoming(const std::string& corpId, const IncomingMessage& message);
  // The CorpID's incoming messages not fetched yet, now marked fetched.
  std::vector<IncomingMessage> TakeIncoming(const std::string& corpId);

 private:
  struct Statements;
  std::mutex mutex_;
  Database db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace gatewaysim
