// The simulator's records in SQLite: submitted messages with their
// recipients and frames, uploads, status reports and incoming messages.
// One connection, used under a mutex, so the server's threads can share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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

class Store {
 public:
  // "" keeps everything in memory; a file path keeps it across restarts.
  explicit Store(const std::string& path);

  // Stores the message, its recipients and one pending report per recipient,
  // due at reportDue, in one transaction. Gives the message id.
  std::int64_t AddMessage(const StoredMessage& message, double reportDue);
  std::vector<StoredMessage> Messages();

  void AddUpload(const StoredUpload& upload);
  std::optional<StoredUpload> FindUpload(const std::string& token, bool withData);
  std::vector<StoredUpload> Uploads();  // without their bytes

  // The account's reports due by `now` and not fetched yet, now marked fetched.
  std::vector<StatusReport> TakeReports(const std::string& corpId, const std::string& loginName,
                                        double now);

  std::int64_t AddIncoming(const std::string& corpId, const IncomingMessage& message);
  // The CorpID's incoming messages not fetched yet, now marked fetched.
  std::vector<IncomingMessage> TakeIncoming(const std::string& corpId);

 private:
  std::mutex mutex_;
  Database db_;
};

}  // namespace gatewaysim
