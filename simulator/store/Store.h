// The simulator's records in SQLite: submitted messages with their
// recipients and frames, uploads, status reports and incoming messages. A
// database file's uploaded files are kept beside it, one file each
// (UploadFiles.h), their rows in the database; in memory they are in the rows.
// One connection, used under a mutex, so the server's threads can share it;
// its statements are prepared once and reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/Database.h"
#include "store/GroupCommit.h"
#include "store/UploadFiles.h"

namespace gatewaysim {

struct Frame {
  std::int64_t playTime = 0;
  std::string sound;  // "" when the frame has none
  std::string picture;
  std::string text;         // "" when the frame has none
  std::string description;  // reference of the frame description itself
};

// One status report planned for a recipient: its status, when it becomes
// due, and the part of the message it is for (1 of 1 for a message of one
// part).
struct PlannedReport {
  std::string status;  // "DELIVRD", "UNDELIV", ...
  double due = 0;
  int part = 1;
  int parts = 1;
  bool fetched = false;  // as read back
  // Reported under a message id that was never sent (a rule's "orphan"):
  // the store draws that id when it stores the report.
  bool orphan = false;
  std::int64_t reportedId = 0;  // as read back: the id an orphan is reported under
};

// What the rules made of one recipient of a submit.
struct RecipientOutcome {
  std::string mobile;
  std::string outcome;  // "delivered", "failed", "unreported", "refused"
  int code = 0;         // a refusal's reply code
  std::string text;     // a refusal's reason
  std::vector<PlannedReport> reports;
  // As a bounded view reads it back: the reports there are, of which
  // `reports` holds the first.
  std::int64_t reportCount = 0;
};

struct StoredMessage {
  std::int64_t id = 0;
  std::string corpId, loginName;
  std::string kind;  // normal, long, multimedia, push
  std::string linkId, msgFormat, mobs, mmsTitle, msg, mtLevel, subNumber;
  std::vector<std::string> recipients;
  int parts = 1;  // the parts the text goes in (a long message's), 1 for others
  double created = 0;
  std::optional<Frame> frame;
  // Per recipient, in order, with the reports planned for each.
  std::vector<RecipientOutcome> outcomes;
  // As a bounded view reads it back: the recipients there are, of which
  // `recipients` and `outcomes` hold the first, and the bytes of the whole
  // text, of which `msg` holds the first characters.
  std::int64_t recipientCount = 0;
  std::int64_t textBytes = 0;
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
  int part = 1;
  int parts = 1;
};

struct IncomingMessage {
  std::int64_t id = 0;
  std::string mobile, subNumber, text;
  double at = 0;
};

// An incoming message as the dashboard lists it.
struct IncomingRecord {
  IncomingMessage message;
  std::string corpId;
  bool fetched = false;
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
  // The id the first message of a new database gets; 0: 1. Ids after it
  // rise and are never given out twice for a database, whatever is deleted.
  std::int64_t firstMessageId = 0;
};

// Which messages a query gives; an empty field does not filter.
struct MessageFilter {
  std::string to;               // a recipient, exactly as sent
  std::string corpId;           // exactly
  std::string text;             // contained in the text or the title
  std::string kind;             // normal, long, multimedia, push
  std::optional<double> since;  // created at or after (Unix time)
  int limit = 1000;
  bool newestFirst = false;
};

// What the store holds, for one CorpID or all.
struct StoreCounts {
  std::int64_t messages = 0;
  std::int64_t recipients = 0;
  std::int64_t parts = 0;           // a message's parts for each of its recipients
  std::int64_t reportsPending = 0;  // not due yet
  std::int64_t reportsDue = 0;      // due, not fetched
  std::int64_t reportsFetched = 0;
  std::int64_t incoming = 0;
  std::int64_t incomingFetched = 0;
  std::int64_t uploads = 0;
};

// What AddReport made of its request.
enum class ReportAdded { kAdded, kNoMessage, kNoRecipient, kNoPart };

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

  // Stores the message, its recipients, their outcomes and the reports
  // planned for them, in one transaction, committed before it returns.
  // Gives the message id. Throws StoreFull.
  std::int64_t AddMessage(const StoredMessage& message);
  // The same, answered later: `done` is called once, on the store's own
  // thread, after the commit that holds the message, with its id, or with
  // what stopped it (StoreFull, a database error). Messages that arrive
  // together share that commit (GroupCommit.h).
  using MessageDone = std::function<void(std::int64_t id, std::exception_ptr error)>;
  void AddMessage(StoredMessage message, MessageDone done);
  std::vector<StoredMessage> Messages();

  // An upload's file as it arrives: each block is written as it comes (a
  // database file's uploads go to files beside it, UploadFiles.h; an
  // in-memory store holds them), and what was written is dropped when this
  // goes, unless AddUpload stored it.
  class PendingUpload {
   public:
    ~PendingUpload();
    PendingUpload(const PendingUpload&) = delete;
    PendingUpload& operator=(const PendingUpload&) = delete;
    // Throws StoreFull when the store cannot take the bytes (its size
    // limit, a full disk), DatabaseError when they cannot be written.
    void Write(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    const std::string& token() const { return token_; }

   private:
    friend class Store;
    PendingUpload(Store& store, std::string token) : store_(store), token_(std::move(token)) {}
    Store& store_;
    const std::string token_;
    int fd_ = -1;       // the file being written, once the first bytes come
    std::string held_;  // an in-memory store's bytes
    std::uint64_t size_ = 0;
    std::uint64_t counted_ = 0;        // of size_, counted in the store's file bytes
    std::uint64_t databaseBytes_ = 0;  // the database's size at the first block
    bool stored_ = false;
  };
  // The upload whose token is `token` (32 lowercase hex digits, drawn by
  // the caller: it names the file), empty so far.
  std::unique_ptr<PendingUpload> BeginUpload(std::string token);
  // Stores the upload (its token is the pending one's; upload.data and size
  // are not read) with the bytes written to `pending`, committed before it
  // returns. Throws StoreFull.
  void AddUpload(const StoredUpload& upload, PendingUpload& pending);
  // The same with bytes at hand.
  void AddUpload(const StoredUpload& upload, std::string_view data);
  // withData: with upload.data, the whole file (a frame description's).
  std::optional<StoredUpload> FindUpload(const std::string& token, bool withData);
  std::vector<StoredUpload> Uploads();  // without their bytes
  // `length` bytes of the upload's file from `offset` (fewer at its end)
  // into `out`, read on the views' connection without reading the rest;
  // false when there is no such upload (any more).
  bool ReadUploadPiece(const std::string& token, std::uint64_t offset, std::size_t length,
                       std::string& out);

  // The account's reports due by `now` and not fetched yet, now marked fetched.
  std::vector<StatusReport> TakeReports(const std::string& corpId, const std::string& loginName,
                                        double now);

  // Throws StoreFull.
  std::int64_t AddIncoming(const std::string& corpId, const IncomingMessage& message);
  // The CorpID's incoming messages not fetched yet, now marked fetched.
  std::vector<IncomingMessage> TakeIncoming(const std::string& corpId);

  // How much of each message a view reads back, whatever the store holds.
  struct ViewBounds {
    int recipients = 50;           // the first recipients, with their outcomes
    int reportsPerRecipient = 20;  // the first reports of each
    // Characters of the text: a long message within 255 parts of 153 is whole.
    int textCharacters = 40'000;
    int fieldCharacters = 256;       // of the title, sub-number and the other fields
    int referenceCharacters = 2048;  // of each frame reference
  };

  // Runs `reads` (calls of the views below) in one read transaction on the
  // store's read connection, which reads beside the writer (WAL) and never
  // holds it up; a store in memory has one connection, and each view then
  // reads on its own.
  void ReadTogether(const std::function<void()>& reads);

  // For the dashboard and the test API (StoreViews.cpp): messages, the
  // newest first or the oldest, each with its first recipients, their
  // outcomes and first reports read back; the newest incoming messages and
  // uploads; what the store holds at `now`.
  std::vector<StoredMessage> FindMessages(const MessageFilter& filter, const ViewBounds& bounds);
  std::vector<StoredMessage> RecentMessages(int limit, const ViewBounds& bounds);
  std::vector<StoredMessage> RecentMessages(int limit) { return RecentMessages(limit, {}); }
  std::vector<IncomingRecord> RecentIncoming(int limit);
  std::vector<StoredUpload> RecentUploads(int limit);
  StoreCounts Counts(const std::string& corpId, double now);  // "": every CorpID

  // For the test API (StoreControl.cpp). Removes the messages with their
  // recipients, outcomes and reports, the incoming messages and the uploads
  // of one CorpID, or of all for "". Message ids already given are not given
  // again. Throws StoreFull.
  void Reset(const std::string& corpId);
  // A report for one recipient and part of a stored message, due at `due`.
  ReportAdded AddReport(std::int64_t messageId, const std::string& mobile, int part,
                        const std::string& status, double due);

 private:
  struct Statements;
  class Checkpointer;
  void Wrote();
  // The message's rows, inside a transaction already open; gives its id.
  std::int64_t WriteMessage(const StoredMessage& message);
  // An id of the messages' sequence that no message will get (an orphan
  // report's), inside a transaction that has just stored a message.
  std::int64_t NextMessageId();

  // The connection the views read on, with its lock held.
  struct ViewReader {
    std::unique_lock<std::recursive_mutex> readLock;
    std::unique_lock<std::mutex> writeLock;
    Database& db;
  };
  ViewReader ReadForViews();
  // The uploads' rows' insert, for both kinds (mutex_ held).
  void InsertUpload(const StoredUpload& u, std::string_view data, std::uint64_t size, bool inFile);
  // An upload kept in a file: `length` bytes from `offset` (fewer at its
  // end); false when the file is not there.
  bool ReadUploadFile(const std::string& token, std::uint64_t offset, std::size_t length,
                      std::string& out) const;
  // The bytes the store holds now: the database's pages and the files of
  // its uploads; checked against maxBytes_ as a file arrives.
  std::uint64_t DatabaseBytes();

  std::mutex mutex_;
  Database db_;
  std::recursive_mutex readMutex_;
  std::unique_ptr<Database> readDb_;     // files only
  std::unique_ptr<UploadFolder> files_;  // files only
  SyncMode sync_ = SyncMode::kNormal;
  std::uint64_t maxBytes_ = 0;  // 0: no limit
  // The bytes of the upload files stored and being written.
  std::atomic<std::uint64_t> fileBytes_{0};
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<Checkpointer> checkpointer_;  // files only; closed before db_
  std::unique_ptr<GroupCommit> groupCommit_;    // stopped before the rest
};

}  // namespace gatewaysim
