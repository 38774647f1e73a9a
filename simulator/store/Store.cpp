#include "store/Store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "store/Schema.h"
#include "store/StoreRows.h"

namespace gatewaysim {
namespace {

// Resets a reused statement when its use ends, on every path.
class InUse {
 public:
  explicit InUse(Statement& statement) : statement_(statement) {}
  ~InUse() { statement_.Reset(); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  Statement* operator->() { return &statement_; }
  Statement& operator*() { return statement_; }

 private:
  Statement& statement_;
};

}  // namespace

// The id the next message gets: after the messages' largest and the
// largest given out before (Schema.cpp, version 6).
constexpr char kNextMessageId[] =
    "(SELECT max(COALESCE((SELECT max(id) FROM messages), 0), given) + 1 FROM message_ids)";

struct Store::Statements {
  explicit Statements(Database& db)
      : insertMessage(db.Prepare(
            "INSERT INTO messages(id, corp_id, login_name, kind, link_id, msg_format, mobs,"
            " mms_title, msg, mt_level, sub_number, created, play_time, sound_ref, picture_ref,"
            " text_ref, description_ref, parts) VALUES(" +
            std::string(kNextMessageId) + ",?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")),
        nextMessageId(db.Prepare("UPDATE message_ids SET given = max(given, COALESCE((SELECT"
                                 " max(id) FROM messages), 0)) + 1 RETURNING given")),
        insertRecipient(
            db.Prepare("INSERT INTO recipients(message_id, position, mobile, outcome, code, text,"
                       " reports) VALUES(?,?,?,?,?,?,?)")),
        insertPlannedReport(db.Prepare(
            "INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, part, parts,"
            " recipient, reported_id) VALUES(?,?,?,?,?,?,?,?,?,?)")),
        selectMessages(
            db.Prepare(std::string("SELECT ") + rows::kMessageColumns +
                       ", r.mobile FROM messages m LEFT JOIN recipients r ON r.message_id = m.id"
                       " ORDER BY m.id, r.position")),
        insertUpload(db.Prepare(
            "INSERT INTO uploads(token, corp_id, login_name, file_name, name, content_type, data,"
            " created, size, in_file) VALUES(?,?,?,?,?,?,?,?,?,?)")),
        findUpload(db.Prepare(std::string("SELECT ") + rows::kUploadColumns +
                              ", CASE WHEN ? AND NOT in_file THEN data ELSE NULL END, in_file"
                              " FROM uploads WHERE token=?")),
        selectUploads(db.Prepare(std::string("SELECT ") + rows::kUploadColumns +
                                 " FROM uploads ORDER BY seq")),
        selectReports(
            db.Prepare("SELECT COALESCE(reported_id, message_id), mobile, status, due, part, parts"
                       " FROM reports WHERE corp_id=? AND login_name=? AND fetched=0 AND due<=?"
                       " ORDER BY due, id")),
        markReports(db.Prepare("UPDATE reports SET fetched=1"
                               " WHERE corp_id=? AND login_name=? AND fetched=0 AND due<=?")),
        insertIncoming(db.Prepare(
            "INSERT INTO incoming(corp_id, mobile, sub_number, text, created) VALUES(?,?,?,?,?)")),
        selectIncoming(db.Prepare("SELECT id, mobile, sub_number, text, created FROM incoming"
                                  " WHERE corp_id=? AND fetched=0 ORDER BY id")),
        markIncoming(db.Prepare("UPDATE incoming SET fetched=1 WHERE corp_id=? AND fetched=0")) {}

  Statement insertMessage, nextMessageId, insertRecipient, insertPlannedReport, selectMessages;
  Statement insertUpload, findUpload, selectUploads;
  Statement selectReports, markReports;
  Statement insertIncoming, selectIncoming, markIncoming;
};

// Copies the write-ahead log back into the database file on a thread and a
// connection of its own, so that the disk flush a checkpoint makes never
// holds up a request: after every few hundred commits, or each second.
class Store::Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) : db_(path), thread_([this] { Run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Committed() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = ++commits_ == kCommitsPerCheckpoint;
    }
    if (wake) changed_.notify_one();
  }

 private:
  static constexpr int kCommitsPerCheckpoint = 300;
  static constexpr int kMaxLogFrames = 4096;  // 16 MiB of 4 KiB pages

  void Run() {
    // A connection learns that the file is in WAL mode when it first reads
    // it; until then a checkpoint does nothing.
    try {
      db_.Prepare("PRAGMA journal_mode=WAL").Run();
    } catch (const DatabaseError&) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait_for(lock, std::chrono::seconds(1),
                        [this] { return stop_ || commits_ >= kCommitsPerCheckpoint; });
      if (stop_ || commits_ == 0) continue;
      commits_ = 0;
      lock.unlock();
      // Passive: copies what no reader still needs, never waits for a lock.
      int logFrames = 0;
      int copied = 0;
      sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames,
                                &copied);
      // Under steady load a passive checkpoint never catches up, and the log
      // only starts over once one has: past a size, wait for the writer and
      // let the next commit start the log from its beginning.
      if (logFrames > kMaxLogFrames) {
        sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                  nullptr);
      }
      lock.lock();
    }
  }

  Database db_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int commits_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

Store::Store(const std::string& path) : Store(StoreSettings{path}) {}

Store::Store(const StoreSettings& settings) : db_(settings.path) {
  if (!settings.path.empty()) {
    try {
      // A file that cannot be written (read-only, immutable, on a read-only
      // file system) opens for reading all the same, and every write would
      // then fail: refused here instead.
      if (sqlite3_db_readonly(db_.handle(), "main") == 1) {
        throw DatabaseError("a read-only or immutable file", SQLITE_READONLY);
      }
      // WAL lets readers and the writer overlap. With NORMAL a commit is in
      // the log file before it returns, so it survives the process being
      // killed; FULL also flushes the disk for every commit.
      db_.Prepare("PRAGMA journal_mode=WAL").Run();
      db_.Execute(settings.sync == SyncMode::kFull ? "PRAGMA synchronous=FULL"
                                                   : "PRAGMA synchronous=NORMAL");
      // The write lock, taken and given back: a folder that cannot hold the
      // -wal and -shm files fails here, not at the first submit.
      Database::Transaction probe(db_);
    } catch (const DatabaseError& e) {
      const bool unwritable = e.code() == SQLITE_READONLY || e.code() == SQLITE_CANTOPEN ||
                              e.code() == SQLITE_PERM || e.code() == SQLITE_IOERR;
      throw DatabaseError("database \"" + settings.path + "\"" +
                              (unwritable ? " cannot be written: " : ": ") + e.what(),
                          e.code());
    }
  }
  std::uint64_t maxBytes = settings.maxBytes;
  if (maxBytes == 0 && settings.path.empty()) maxBytes = kDefaultMemoryStoreBytes;
  UpgradeSchema(db_);
  sync_ = settings.sync;
  maxBytes_ = maxBytes;
  if (!settings.path.empty()) {
    // Beside the -wal and -shm files, and gone with them when the test
    // suites clean up.
    files_ = std::make_unique<UploadFolder>(settings.path + "-uploads");
    Statement stored = db_.Prepare("SELECT COALESCE(SUM(size), 0) FROM uploads WHERE in_file");
    stored.Step();
    fileBytes_ = static_cast<std::uint64_t>(stored.Int(0));
    Statement known = db_.Prepare("SELECT 1 FROM uploads WHERE token=?");
    files_->RemoveStrays([&known](const std::string& name) {
      known.Reset();
      known.Bind(1, name);
      return known.Step();
    });
  }
  if (settings.firstMessageId > 1) {
    // A new database's ids start here; one that has given ids keeps its own.
    db_.Prepare(
           "UPDATE message_ids SET given = ? WHERE given = 0 AND NOT EXISTS"
           " (SELECT 1 FROM messages)")
        .Bind(1, settings.firstMessageId - 1)
        .Run();
  }
  if (maxBytes != 0) {
    auto pageSize = db_.Prepare("PRAGMA page_size");
    pageSize.Step();
    const std::uint64_t pages = std::max<std::uint64_t>(1, maxBytes / pageSize.Int(0));
    db_.Prepare("PRAGMA max_page_count=" + std::to_string(pages)).Run();
  }
  statements_ = std::make_unique<Statements>(db_);
  if (!settings.path.empty()) {
    db_.Execute("PRAGMA wal_autocheckpoint=0");
    checkpointer_ = std::make_unique<Checkpointer>(settings.path);
  }
  groupCommit_ = std::make_unique<GroupCommit>(db_, mutex_, [this] { Wrote(); });
  if (!settings.path.empty()) {
    readDb_ = std::make_unique<Database>(settings.path);
    readDb_->Execute("PRAGMA query_only=1");
  }
}

Store::~Store() { groupCommit_.reset(); }

void Store::Wrote() {
  if (checkpointer_) checkpointer_->Committed();
}

std::int64_t Store::AddMessage(const StoredMessage& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows::Writing([&] {
    Database::Transaction transaction(db_);
    const std::int64_t id = WriteMessage(m);
    transaction.Commit();
    Wrote();
    return id;
  });
}

void Store::AddMessage(StoredMessage message, MessageDone done) {
  auto held = std::make_shared<std::pair<StoredMessage, std::int64_t>>(std::move(message), 0);
  groupCommit_->Add(
      [this, held] { held->second = rows::Writing([&] { return WriteMessage(held->first); }); },
      [held, done = std::move(done)](std::exception_ptr error) {
        if (error) {
          try {
            rows::Writing([&] { std::rethrow_exception(error); });
          } catch (...) {
            error = std::current_exception();  // StoreFull for a full store
          }
        }
        done(error ? 0 : held->second, error);
      });
}

std::int64_t Store::WriteMessage(const StoredMessage& m) {
  // The texts are bound without a copy: `m` outlives each statement's run,
  // and InUse resets the statement before the next.
  std::int64_t id = 0;
  {
    InUse insert(statements_->insertMessage);
    insert->BindTextNoCopy(1, m.corpId)
        .BindTextNoCopy(2, m.loginName)
        .BindTextNoCopy(3, m.kind)
        .BindTextNoCopy(4, m.linkId);
    insert->BindTextNoCopy(5, m.msgFormat)
        .BindTextNoCopy(6, m.mobs)
        .BindTextNoCopy(7, m.mmsTitle)
        .BindTextNoCopy(8, m.msg);
    insert->BindTextNoCopy(9, m.mtLevel).BindTextNoCopy(10, m.subNumber).Bind(11, m.created);
    if (m.frame) {
      insert->Bind(12, m.frame->playTime)
          .BindTextNoCopy(13, m.frame->sound)
          .BindTextNoCopy(14, m.frame->picture);
      insert->BindTextNoCopy(15, m.frame->text).BindTextNoCopy(16, m.frame->description);
    }
    insert->Bind(17, std::int64_t{m.parts}).Run();
    id = db_.LastInsertId();
  }
  // One row a recipient, with what the rules made of it where they were
  // asked (outcome i is recipient i's); a message stored without outcomes
  // leaves them NULL.
  if (m.outcomes.size() > m.recipients.size()) {
    throw DatabaseError("a message with more outcomes than recipients");
  }
  for (std::size_t i = 0; i < m.recipients.size(); ++i) {
    InUse recipient(statements_->insertRecipient);
    recipient->Bind(1, id).Bind(2, static_cast<std::int64_t>(i)).BindTextNoCopy(3, m.recipients[i]);
    if (i < m.outcomes.size()) {
      const RecipientOutcome& o = m.outcomes[i];
      recipient->BindTextNoCopy(4, o.outcome)
          .Bind(5, std::int64_t{o.code})
          .BindTextNoCopy(6, o.text);
      recipient->Bind(7, static_cast<std::int64_t>(o.reports.size()));
    }
    recipient->Run();
  }
  for (std::size_t i = 0; i < m.outcomes.size(); ++i) {
    const RecipientOutcome& o = m.outcomes[i];
    for (const PlannedReport& r : o.reports) {
      // An orphan's id is drawn first: the statement below is in use meanwhile.
      const std::int64_t reportedId = r.orphan ? NextMessageId() : 0;
      InUse report(statements_->insertPlannedReport);
      report->BindTextNoCopy(1, m.corpId)
          .BindTextNoCopy(2, m.loginName)
          .Bind(3, id)
          .BindTextNoCopy(4, o.mobile);
      report->BindTextNoCopy(5, r.status).Bind(6, r.due).Bind(7, std::int64_t{r.part});
      report->Bind(8, std::int64_t{r.parts}).Bind(9, static_cast<std::int64_t>(i));
      if (r.orphan) report->Bind(10, reportedId);
      report->Run();
    }
  }
  return id;
}

std::int64_t Store::NextMessageId() {
  InUse next(statements_->nextMessageId);
  if (!next->Step()) throw DatabaseError("no message id sequence");
  return next->Int(0);
}

std::vector<StoredMessage> Store::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredMessage> messages;
  InUse select(statements_->selectMessages);
  while (select->Step()) {
    const Statement& row = *select;
    if (messages.empty() || messages.back().id != row.Int(0)) {
      messages.push_back(rows::ReadMessage(row));
    }
    if (!row.IsNull(rows::kMessageColumnCount)) {
      messages.back().recipients.push_back(row.Text(rows::kMessageColumnCount));
    }
  }
  return messages;
}

std::unique_ptr<Store::PendingUpload> Store::BeginUpload(std::string token) {
  if (!UploadFolder::IsFileName(token)) throw DatabaseError("not an upload token");
  return std::unique_ptr<PendingUpload>(new PendingUpload(*this, std::move(token)));
}

Store::PendingUpload::~PendingUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (stored_) return;
  store_.fileBytes_ -= counted_;
  if (fd_ >= 0) store_.files_->Remove(token_);
}

std::uint64_t Store::DatabaseBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement pages = db_.Prepare(
      "SELECT (SELECT page_count FROM pragma_page_count()) *"
      " (SELECT page_size FROM pragma_page_size())");
  pages.Step();
  return static_cast<std::uint64_t>(pages.Int(0));
}

void Store::PendingUpload::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (store_.maxBytes_ != 0) {
    // The database's own pages are read once, at the first block; each
    // block then counts with what the files hold (this one's included).
    if (size_ == 0) databaseBytes_ = store_.DatabaseBytes();
    const std::uint64_t held = store_.files_ ? store_.fileBytes_.load() : size_;
    if (databaseBytes_ + held + bytes.size() > store_.maxBytes_) {
      throw StoreFull("store full: the upload does not fit");
    }
  }
  if (!store_.files_) {
    held_.append(bytes);
    size_ += bytes.size();
    return;
  }
  if (fd_ < 0) fd_ = store_.files_->Create(token_);
  store_.fileBytes_ += bytes.size();
  counted_ += bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ENOSPC || errno == EDQUOT) throw StoreFull("store full: the disk is full");
      throw DatabaseError(std::string("cannot write an upload file: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

void Store::InsertUpload(const StoredUpload& u, std::string_view data, std::uint64_t size,
                         bool inFile) {
  InUse insert(statements_->insertUpload);
  insert->Bind(1, u.token).Bind(2, u.corpId).Bind(3, u.loginName).Bind(4, u.fileName);
  insert->Bind(5, u.name).Bind(6, u.contentType).BindBlobNoCopy(7, data).Bind(8, u.created);
  insert->Bind(9, static_cast<std::int64_t>(size)).Bind(10, std::int64_t{inFile});
  insert->Run();
  Wrote();
}

void Store::AddUpload(const StoredUpload& u, PendingUpload& pending) {
  if (u.token != pending.token_) throw DatabaseError("an upload stored under another's token");
  if (pending.fd_ < 0) {
    // In memory, or an empty file: the bytes go in the row.
    std::lock_guard<std::mutex> lock(mutex_);
    rows::Writing([&] { InsertUpload(u, pending.held_, pending.size_, false); });
    pending.stored_ = true;
    return;
  }
  if (sync_ == SyncMode::kFull) {
    // Flushed before the row names it, as a commit is.
    if (::fsync(pending.fd_) != 0) {
      throw DatabaseError(std::string("cannot flush an upload file: ") + std::strerror(errno));
    }
    files_->Sync();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rows::Writing([&] { InsertUpload(u, std::string_view("", 0), pending.size_, true); });
  pending.stored_ = true;
}

void Store::AddUpload(const StoredUpload& u, std::string_view data) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows::Writing([&] { InsertUpload(u, data, data.size(), false); });
}

std::optional<StoredUpload> Store::FindUpload(const std::string& token, bool withData) {
  std::optional<StoredUpload> found;
  bool inFile = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    InUse select(statements_->findUpload);
    select->Bind(1, static_cast<std::int64_t>(withData)).Bind(2, token);
    if (!select->Step()) return std::nullopt;
    found = rows::ReadUpload(*select);
    inFile = select->Int(9) != 0;
    if (withData && !inFile) found->data = select->Text(8);
  }
  if (withData && inFile &&
      !ReadUploadFile(token, 0, static_cast<std::size_t>(found->size), found->data)) {
    return std::nullopt;
  }
  return found;
}

bool Store::ReadUploadFile(const std::string& token, std::uint64_t offset, std::size_t length,
                           std::string& out) const {
  if (!files_) return false;
  const int fd = files_->Open(token);
  if (fd < 0) return false;
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;  // the end of the file
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

bool Store::ReadUploadPiece(const std::string& token, std::uint64_t offset, std::size_t length,
                            std::string& out) {
  std::int64_t seq = 0;
  bool inFile = false;
  std::uint64_t size = 0;
  {
    ViewReader reader = ReadForViews();
    Statement find = reader.db.Prepare("SELECT seq, in_file, size FROM uploads WHERE token=?");
    find.Bind(1, token);
    if (!find.Step()) return false;
    seq = find.Int(0);
    inFile = find.Int(1) != 0;
    size = static_cast<std::uint64_t>(find.Int(2));
  }
  // A file is read without the views' connection held.
  if (inFile) return offset <= size && ReadUploadFile(token, offset, length, out);
  ViewReader reader = ReadForViews();
  // Incremental BLOB I/O reads the pages of this piece alone; a SELECT of
  // substr(data, ...) would read the whole file for every piece.
  sqlite3_blob* opened = nullptr;
  if (sqlite3_blob_open(reader.db.handle(), "main", "uploads", "data", seq, 0, &opened) !=
      SQLITE_OK) {
    sqlite3_blob_close(opened);
    return false;
  }
  std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)> blob(opened, &sqlite3_blob_close);
  const std::uint64_t bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
  if (offset > bytes) return false;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes - offset)));
  return out.empty() || sqlite3_blob_read(blob.get(), out.data(), static_cast<int>(out.size()),
                                          static_cast<int>(offset)) == SQLITE_OK;
}

std::vector<StoredUpload> Store::Uploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredUpload> uploads;
  InUse select(statements_->selectUploads);
  while (select->Step()) uploads.push_back(rows::ReadUpload(*select));
  return uploads;
}

std::vector<StatusReport> Store::TakeReports(const std::string& corpId,
                                             const std::string& loginName, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows::Writing([&] {
    Database::Transaction transaction(db_);
    std::vector<StatusReport> reports;
    {
      InUse select(statements_->selectReports);
      select->Bind(1, corpId).Bind(2, loginName).Bind(3, now);
      while (select->Step()) {
        reports.push_back({select->Int(0), select->Text(1), select->Text(2), select->Real(3),
                           static_cast<int>(select->Int(4)), static_cast<int>(select->Int(5))});
      }
    }
    if (!reports.empty()) {
      InUse mark(statements_->markReports);
      mark->Bind(1, corpId).Bind(2, loginName).Bind(3, now).Run();
    }
    transaction.Commit();
    if (!reports.empty()) Wrote();
    return reports;
  });
}

std::int64_t Store::AddIncoming(const std::string& corpId, const IncomingMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows::Writing([&] {
    InUse insert(statements_->insertIncoming);
    insert->Bind(1, corpId).Bind(2, message.mobile).Bind(3, message.subNumber);
    insert->Bind(4, message.text).Bind(5, message.at).Run();
    Wrote();
    return db_.LastInsertId();
  });
}

std::vector<IncomingMessage> Store::TakeIncoming(const std::string& corpId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows::Writing([&] {
    Database::Transaction transaction(db_);
    std::vector<IncomingMessage> messages;
    {
      InUse select(statements_->selectIncoming);
      select->Bind(1, corpId);
      while (select->Step()) {
        messages.push_back(
            {select->Int(0), select->Text(1), select->Text(2), select->Text(3), select->Real(4)});
      }
    }
    if (!messages.empty()) {
      InUse mark(statements_->markIncoming);
      mark->Bind(1, corpId).Run();
    }
    transaction.Commit();
    if (!messages.empty()) Wrote();
    return messages;
  });
}

}  // namespace gatewaysim
