// Opening the journal and every write to it.
#include "Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "JournalImpl.h"
#include "Schema.h"

namespace journal {

using detail::Connection;
using detail::Query;
using detail::Transaction;

namespace {

constexpr SubmissionState kStates[] = {SubmissionState::Sending, SubmissionState::Accepted,
                                       SubmissionState::Refused, SubmissionState::PartlyRefused,
                                       SubmissionState::NotSent, SubmissionState::Uncertain};

// Creates each missing folder on the way to `folder` with mode 700; folders
// that exist are left as they are.
std::string CreateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return "";
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return "";
  if (const std::string above = CreateFolders(folder.parent_path()); !above.empty()) return above;
  if (::mkdir(folder.c_str(), 0700) == 0) return "";
  // Made by another process meanwhile is fine; something else by that name is not.
  const int error = errno == EEXIST && !std::filesystem::is_directory(folder, ec) ? ENOTDIR : errno;
  if (error == EEXIST) return "";
  return "cannot create the folder " + folder.string() + ": " + std::strerror(error);
}

// Creates the file mode 600 before SQLite opens it: SQLite would create it
// 644, and gives its -wal and -shm files the mode of the main file.
std::string CreateFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "";
}

// What a journal_mode pragma gives, its statement finished before it returns
// (a mode cannot change while a statement is reading).
std::string JournalMode(Connection& db, const char* pragma) {
  Query mode = db.Prepare(pragma);
  return mode.Next() ? mode.TextAt(0) : "";
}

// Puts the file in WAL mode, kept in the file. The switch needs the file to
// itself, and SQLite refuses it at once when another connection holds it,
// without asking the busy handler: two processes opening a new journal
// together saw "database is locked" from one of them. So the switch is
// tried again, the mode read first (the other process's switch is the one
// wanted), until `patience` is over.
void SwitchToWal(Connection& db, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    try {
      // Asking costs a read, setting a lock.
      if (JournalMode(db, "PRAGMA journal_mode") == "wal") return;
      if (JournalMode(db, "PRAGMA journal_mode=WAL") == "wal") return;
    } catch (const detail::SqliteError& e) {
      if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) throw;
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("cannot be switched to WAL mode: another process holds it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The recipients a statement of InsertRecipients writes at once.
constexpr std::size_t kRecipientsAStatement = 100;

// "INSERT INTO recipient ... VALUES(?1, ?3, ?4, ?2), (?1, ?5, ?6, ?2), ..."
// for `rows` rows: the submission (?1) and its parts (?2) bound once, then
// each row's position and mobile.
std::string RecipientInsert(std::size_t rows) {
  return "INSERT INTO recipient(submission, position, mobile, parts) VALUES" +
         detail::ValuesOfRows(2, rows);
}

// Writes the submission's recipients in statements of up to
// kRecipientsAStatement rows (the rest one at a time): each statement run
// costs its own step through SQLite's machine, and for 10,000 recipients
// one a statement took twice the CPU of 100 a statement.
void InsertRecipients(Connection& db, std::int64_t id, const NewSubmission& s) {
  static const std::string kMany = RecipientInsert(kRecipientsAStatement);
  static const std::string kOne = RecipientInsert(1);
  const std::size_t count = s.recipients.size();
  std::size_t next = 0;
  const auto run = [&](const std::string& sql, std::size_t rows) {
    auto insert = db.Reuse(sql);
    insert->Int(1, id).MaybeInt(2, s.parts);
    for (std::size_t row = 0; row < rows; ++row, ++next) {
      const int at = static_cast<int>(3 + 2 * row);
      insert->Int(at, static_cast<std::int64_t>(next)).Text(at + 1, s.recipients[next]);
    }
    insert->Run();
  };
  while (count - next >= kRecipientsAStatement) run(kMany, kRecipientsAStatement);
  while (next < count) run(kOne, 1);
}

std::int64_t InsertSubmission(Journal::Impl& impl, const Account& account, const NewSubmission& s,
                              SubmissionState state) {
  Connection& db = impl.db;
  const std::int64_t accountId = detail::EnsureAccount(db, account);
  const bool sending = state == SubmissionState::Sending;
  auto insert = db.Reuse(
      "INSERT INTO submission(account, created, kind, text, code_page, parts, sub_number, state,"
      " writer_pid, writer_started, writer_boot) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  insert->Int(1, accountId).Int(2, impl.Now()).Text(3, s.kind).Text(4, s.text);
  insert->Text(5, s.codePage).MaybeInt(6, s.parts).Text(7, s.subNumber);
  insert->Text(8, StateKey(state));
  if (sending) {
    insert->Int(9, impl.self.pid).Int(10, impl.self.started).Text(11, impl.self.boot);
  }
  insert->Run();
  const std::int64_t id = db.LastId();

  InsertRecipients(db, id, s);
  if (s.multimedia) {
    db.Reuse("INSERT INTO multimedia(submission, title, frame) VALUES(?,?,?)")
        ->Int(1, id)
        .Text(2, s.multimedia->title)
        .Text(3, s.multimedia->frame)
        .Run();
    auto upload = db.Reuse(
        "INSERT INTO upload(submission, position, role, source, reference) VALUES(?,?,?,?,?)");
    for (std::size_t i = 0; i < s.multimedia->uploads.size(); ++i) {
      const Upload& u = s.multimedia->uploads[i];
      upload->Int(1, id).Int(2, static_cast<std::int64_t>(i)).Text(3, u.role).Text(4, u.source);
      upload->Text(5, u.reference).Run();
      upload->Rewind();
    }
  }
  return id;
}

using RecipientKey = std::pair<std::int64_t, std::int64_t>;  // submission, position

// Works the recipient's state out again from every report tied to it and
// stores it with its parts.
void Recorrelate(Connection& db, Millis now, const RecipientKey& key) {
  auto read = db.Reuse(
      "SELECT r.state, s.parts FROM recipient r JOIN submission s ON s.id = r.submission"
      " WHERE r.submission = ? AND r.position = ?");
  read->Int(1, key.first).Int(2, key.second);
  if (!read->Next()) return;
  RecipientFacts facts;
  facts.refused = read->TextAt(0) == StateName(RecipientState::Refused);
  facts.checkedParts = static_cast<int>(read->MaybeIntAt(1).value_or(1));

  auto reports = db.Reuse(
      "SELECT part, parts, status, time FROM report WHERE submission = ? AND position = ?"
      " ORDER BY id");
  reports->Int(1, key.first).Int(2, key.second);
  while (reports->Next()) {
    PartReport r;
    if (auto part = reports->MaybeIntAt(0)) r.part = static_cast<int>(*part);
    if (auto parts = reports->MaybeIntAt(1)) r.parts = static_cast<int>(*parts);
    r.status = reports->TextAt(2);
    r.time = reports->TextAt(3);
    facts.reports.push_back(std::move(r));
  }

  const Correlation c = Correlate(facts);
  db.Reuse(
        "UPDATE recipient SET state = ?, status_word = ?, parts = ?, updated = ?"
        " WHERE submission = ? AND position = ?")
      ->Text(1, StateName(c.state))
      .Text(2, c.statusWord)
      .Int(3, c.parts)
      .Int(4, now)
      .Int(5, key.first)
      .Int(6, key.second)
      .Run();
  db.Reuse("DELETE FROM part WHERE submission = ? AND position = ?")
      ->Int(1, key.first)
      .Int(2, key.second)
      .Run();
  auto part = db.Reuse(
      "INSERT INTO part(submission, position, part, state, status_word, report_time)"
      " VALUES(?,?,?,?,?,?)");
  for (const PartState& p : c.partStates) {
    part->Int(1, key.first).Int(2, key.second).Int(3, p.part).Text(4, StateName(p.state));
    part->Text(5, p.statusWord).Text(6, p.time).Run();
    part->Rewind();
  }
}

// Ties to the submission the reports of its message id and recipients that
// were fetched since it was begun and are tied to nothing or to an older
// submission with the same id (one from before the gateway's ids started
// over). Gives every recipient whose reports changed.
std::set<RecipientKey> TieLateReports(Connection& db, std::int64_t submission, std::int64_t account,
                                      Millis created, const std::string& messageId) {
  std::set<RecipientKey> changed;
  auto find = db.Reuse(
      "SELECT rep.id, rep.submission, rep.position, rcp.position FROM report rep"
      " JOIN recipient rcp ON rcp.submission = ?1 AND rcp.mobile = rep.mobile"
      " WHERE rep.account = ?2 AND rep.message_id = ?3 AND rep.parsed = 1 AND rep.fetched >= ?4"
      " AND (rep.submission IS NULL OR rep.submission < ?1)");
  find->Int(1, submission).Int(2, account).Text(3, messageId).Int(4, created);
  std::vector<std::pair<std::int64_t, std::int64_t>> moves;  // report, position
  while (find->Next()) {
    if (!find->NullAt(1)) changed.insert({find->IntAt(1), find->IntAt(2)});
    moves.emplace_back(find->IntAt(0), find->IntAt(3));
    changed.insert({submission, find->IntAt(3)});
  }
  auto tie = db.Reuse("UPDATE report SET submission = ?, position = ? WHERE id = ?");
  for (const auto& [report, position] : moves) {
    tie->Int(1, submission).Int(2, position).Int(3, report).Run();
    tie->Rewind();
  }
  return changed;
}

void WriteOutcome(Journal::Impl& impl, std::int64_t id, const SubmitOutcome& outcome) {
  Connection& db = impl.db;
  const Millis now = impl.Now();
  const bool hasId =
      !outcome.messageId.empty() && (outcome.state == SubmissionState::Accepted ||
                                     outcome.state == SubmissionState::PartlyRefused);
  // What tying late reports needs, read by the key before the write: an
  // UPDATE ... RETURNING keeps what it gives in a temporary table of its
  // own, opened and dropped at each run (measured in a bulk run of 2,000
  // submits: this function took about 40% less CPU with the read).
  std::int64_t account = 0;
  Millis created = 0;
  {
    auto read = db.Reuse("SELECT account, created FROM submission WHERE id = ?");
    read->Int(1, id);
    if (!read->Next()) throw std::runtime_error("there is no journal entry J" + std::to_string(id));
    account = read->IntAt(0);
    created = read->IntAt(1);
  }
  db.Reuse(
        "UPDATE submission SET state = ?, message_id = ?, reply = ?, finished = ?,"
        " writer_pid = NULL, writer_started = NULL, writer_boot = NULL WHERE id = ?")
      ->Text(1, StateKey(outcome.state))
      .MaybeText(2, hasId ? std::optional<std::string>(outcome.messageId) : std::nullopt)
      .Text(3, outcome.reply)
      .Int(4, now)
      .Int(5, id)
      .Run();

  // A refused number needs no correlation of its own: with no report it
  // reads as refused in every part (ReadRecipients), so only the recipients
  // that have reports are worked out again, not every recipient of the
  // submission (10,000 of them took a fifth of a second).
  const bool refusing = outcome.state == SubmissionState::Refused || !outcome.refusals.empty();
  if (outcome.state == SubmissionState::Refused) {
    db.Reuse("UPDATE recipient SET state = 'refused', updated = ? WHERE submission = ?")
        ->Int(1, now)
        .Int(2, id)
        .Run();
  }
  if (!outcome.refusals.empty()) {
    auto refuse = db.Reuse(
        "UPDATE recipient SET state = 'refused', refusal_code = ?, refusal_text = ?, updated = ?"
        " WHERE submission = ? AND mobile = ?");
    for (const Refusal& r : outcome.refusals) {
      refuse->Text(1, r.code).Text(2, r.text).Int(3, now).Int(4, id).Text(5, r.mobile).Run();
      refuse->Rewind();
    }
  }
  std::set<RecipientKey> changed;
  if (hasId) changed = TieLateReports(db, id, account, created, outcome.messageId);
  if (refusing) {
    auto reported = db.Reuse("SELECT DISTINCT position FROM report WHERE submission = ?");
    reported->Int(1, id);
    while (reported->Next()) changed.insert({id, reported->IntAt(0)});
  }
  for (const RecipientKey& key : changed) Recorrelate(db, now, key);
}

// Sending rows whose writer is gone can never be finished: they become
// uncertain (the request may have gone). Looked for through a partial index,
// so a journal with none costs one short read.
void SettleAbandoned(Connection& db) {
  std::vector<std::pair<std::int64_t, std::int64_t>> abandoned;  // id, pid
  {
    auto sending = db.Reuse(
        "SELECT id, writer_pid, writer_started, writer_boot FROM submission"
        " WHERE state = 'sending'");
    while (sending->Next()) {
      const detail::ProcessIdentity writer{sending->IntAt(1), sending->IntAt(2),
                                           sending->TextAt(3)};
      if (!detail::StillRunning(writer)) abandoned.emplace_back(sending->IntAt(0), writer.pid);
    }
  }
  if (abandoned.empty()) return;
  Transaction write(db, Transaction::Kind::Write);
  auto settle = db.Reuse(
      "UPDATE submission SET state = 'uncertain', reply = ? WHERE id = ? AND state = 'sending'");
  for (const auto& [id, pid] : abandoned) {
    settle->Text(1, "the process that sent it (" + std::to_string(pid) +
                        ") ended before the gateway's reply was written");
    settle->Int(2, id).Run();
    settle->Rewind();
  }
  write.Commit();
}

}  // namespace

// ---- Names and places -------------------------------------------------------------

Millis NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path DefaultFile() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // An XDG_DATA_HOME that is not absolute is to be ignored, as the XDG base
  // directory rules say.
  if (data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "morvix" / "journal.sqlite3";
}

std::string_view StateName(SubmissionState state) {
  switch (state) {
    case SubmissionState::Sending:
      return "sending";
    case SubmissionState::Accepted:
      return "accepted";
    case SubmissionState::Refused:
      return "refused";
    case SubmissionState::PartlyRefused:
      return "partly refused";
    case SubmissionState::NotSent:
      return "not sent";
    case SubmissionState::Uncertain:
      return "uncertain";
  }
  return "uncertain";
}

std::string_view StateKey(SubmissionState state) {
  switch (state) {
    case SubmissionState::PartlyRefused:
      return "partly_refused";
    case SubmissionState::NotSent:
      return "not_sent";
    default:
      return StateName(state);
  }
}

std::optional<SubmissionState> SubmissionStateKeyed(std::string_view key) {
  for (SubmissionState s : kStates) {
    if (StateKey(s) == key) return s;
  }
  return std::nullopt;
}

namespace detail {

std::int64_t EnsureAccount(Connection& db, const Account& account) {
  if (auto id = FindAccount(db, account)) return *id;
  auto insert = db.Reuse("INSERT INTO account(gateway, corp, login) VALUES(?,?,?)");
  insert->Text(1, account.gateway).Text(2, account.corpId).Text(3, account.login).Run();
  return db.LastId();
}

std::optional<std::int64_t> FindAccount(Connection& db, const Account& account) {
  auto find = db.Reuse("SELECT id FROM account WHERE gateway = ? AND corp = ? AND login = ?");
  find->Text(1, account.gateway).Text(2, account.corpId).Text(3, account.login);
  if (!find->Next()) return std::nullopt;
  return find->IntAt(0);
}

SubmissionState StoredState(const std::string& key) {
  return SubmissionStateKeyed(key).value_or(SubmissionState::Uncertain);
}

}  // namespace detail

namespace {

// One write transaction for the writes, each followed by its beforeCommit.
void WriteTogether(Journal::Impl& impl, const std::vector<detail::PendingWrite*>& group) {
  Transaction write(impl.db, Transaction::Kind::Write);
  for (detail::PendingWrite* pending : group) pending->run();
  for (detail::PendingWrite* pending : group) {
    if (pending->beforeCommit) pending->beforeCommit();
  }
  write.Commit();
}

// How long the writer thread waits for more writes to join the first one
// queued (up to kFullGroup of them) before it writes them. The wait holds
// no one back: a caller that needs its write committed writes the waiting
// group itself (WaitForWrite), so the thread only commits sooner what no
// one waits for yet (a bulk submit's beginning while its challenge is
// fetched). Measured with 2,000 submits at --concurrency 8, it made 650
// commits of about 3 writes instead of 1,100 of about 2, and a third fewer
// pages written to the log (8,500 instead of 13,000), the run no slower.
constexpr auto kGroupWait = std::chrono::microseconds(300);
// A bulk run's exchanges at once at most: each has one write queued.
constexpr std::size_t kFullGroup = 8;

// What the writer thread does until the journal closes: the queued writes
// that no caller is writing.
void WriteForOthers(Journal::Impl& impl) {
  std::unique_lock<std::mutex> lock(impl.queueMutex);
  for (;;) {
    impl.writerWake.wait(lock, [&] {
      return (!impl.queue.empty() && !impl.writingGroup) ||
             (impl.writerEnding && impl.queue.empty() && !impl.writingGroup);
    });
    if (impl.queue.empty()) return;  // ending, nothing left
    impl.writerWake.wait_for(lock, kGroupWait, [&] {
      return impl.queue.size() >= kFullGroup || impl.writerEnding || impl.writingGroup;
    });
    // A caller may have written them meanwhile, or be writing them.
    if (impl.queue.empty() || impl.writingGroup) continue;
    detail::WriteQueued(impl, lock);
  }
}

}  // namespace

void detail::WriteGroup(Journal::Impl& impl, const std::vector<PendingWrite*>& group) {
  std::lock_guard<std::mutex> lock(impl.mutex);
  try {
    WriteTogether(impl, group);
    return;
  } catch (const std::exception& e) {
    if (group.size() == 1) {
      group.front()->error = e.what();
      return;
    }
  }
  // All or none: each alone again, so that one that cannot be written
  // fails alone.
  for (PendingWrite* pending : group) {
    try {
      WriteTogether(impl, {pending});
    } catch (const std::exception& e) {
      pending->error = e.what();
    }
  }
}

void detail::WriteQueued(Journal::Impl& impl, std::unique_lock<std::mutex>& lock) {
  impl.writingGroup = true;
  std::vector<PendingWrite*> group;
  group.swap(impl.queue);
  lock.unlock();
  WriteGroup(impl, group);
  lock.lock();
  for (PendingWrite* pending : group) pending->done = true;
  impl.writingGroup = false;
  impl.groupDone.notify_all();
  // What came meanwhile goes next, by a caller waiting or by the thread.
  if (!impl.queue.empty() && impl.writer.joinable()) impl.writerWake.notify_one();
}

void detail::QueueForWriter(Journal::Impl& impl, PendingWrite& pending) {
  std::unique_lock<std::mutex> lock(impl.queueMutex);
  // Started before the write is queued: a thread that cannot be had
  // throws here, with nothing left behind.
  if (!impl.writer.joinable()) impl.writer = std::thread([&impl] { WriteForOthers(impl); });
  impl.queue.push_back(&pending);
  // The thread waits for a group's first write, then for a full group (or
  // kGroupWait): the writes between wake it for nothing.
  const bool wanted = impl.queue.size() == 1 || impl.queue.size() >= kFullGroup;
  if (wanted && !impl.writingGroup) impl.writerWake.notify_one();
}

void detail::WaitForWrite(Journal::Impl& impl, std::unique_lock<std::mutex>& lock,
                          const PendingWrite& pending) {
  while (!pending.done) {
    if (impl.writingGroup || impl.queue.empty()) {
      impl.groupDone.wait(lock);
      continue;
    }
    WriteQueued(impl, lock);
  }
}

Journal::Impl::~Impl() {
  {
    const std::lock_guard<std::mutex> lock(queueMutex);
    writerEnding = true;
  }
  writerWake.notify_one();
  if (writer.joinable()) writer.join();
}

// ---- Opening ----------------------------------------------------------------------

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

const std::filesystem::path& Journal::file() const noexcept { return impl_->file; }

Result<Journal> Journal::Open(const std::filesystem::path& file, OpenOptions options) {
  const auto fail = [&](const std::string& why) {
    return Result<Journal>::Failure("journal " + file.string() + ": " + why);
  };
  if (file.empty()) {
    return Result<Journal>::Failure(
        "no journal file: neither XDG_DATA_HOME nor HOME is set (choose one with --journal FILE)");
  }
  if (const std::string why = CreateFolders(file.parent_path()); !why.empty()) return fail(why);
  if (const std::string why = CreateFile(file); !why.empty()) return fail(why);
  try {
    auto impl = std::make_unique<Impl>(file, options);
    Connection& db = impl->db;
    sqlite3_busy_timeout(db.handle(), static_cast<int>(options.busyTimeout.count()));
    // The last connection to close would copy the whole log back into the
    // file and flush the disk: a cost every short-lived `morvix` process
    // would pay. The log is copied back as it grows instead (every 1000
    // pages), by whichever writer is there, on a thread of its own
    // (Checkpoints.h).
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    impl->checkpoints.Watch(db.handle(), static_cast<int>(options.busyTimeout.count()));
    // A new file's switch to WAL mode writes its first page through SQLite's
    // rollback journal, which flushes the disk four times for it (the
    // journal, its folder, the journal again, the file): an empty file has
    // nothing to lose, so it switches with no flush; a file killed half
    // way through the switch is rolled back to empty by the next to open it.
    std::error_code sizeError;
    const bool empty = std::filesystem::file_size(file, sizeError) == 0 && !sizeError;
    if (empty) db.Run("PRAGMA synchronous=OFF");
    // Readers and a writer of other processes overlap in WAL mode.
    SwitchToWal(db, options.busyTimeout);
    // A statement that writes many rows inside a transaction (a submission's
    // recipients, 100 an INSERT) keeps the pages it changes in a statement
    // journal, to undo it alone; past 64 KiB SQLite moves that journal into
    // a temporary file. A send to 10,000 recipients wrote about 2,000 pages
    // (8 MB) into one under /var/tmp and never read them back. In memory
    // they are only copies. A read that sorts what no index orders keeps
    // its sort in memory as well.
    db.Run("PRAGMA temp_store=MEMORY");
    // As PRAGMA foreign_keys=ON, without a statement to prepare.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
    // NORMAL: in WAL mode a commit survives the process being killed; only
    // a power loss can take the last commits. A new file's schema is
    // written before, still with no flush: the log's first commit flushes
    // the log and its folder otherwise (4 ms here), and a schema a power
    // loss takes is one with nothing in it.
    if (!empty) db.Run("PRAGMA synchronous=NORMAL");
    detail::PrepareSchema(db);
    if (empty) db.Run("PRAGMA synchronous=NORMAL");
    SettleAbandoned(db);
    return Result<Journal>(Journal(std::move(impl)));
  } catch (const detail::SchemaError& e) {
    return fail(std::string("cannot be used: ") + e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---- Writing ----------------------------------------------------------------------

Journal::CheckpointHold::CheckpointHold(Impl* impl) noexcept : impl_(impl) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);  // the connection is ours
  impl_->checkpoints.Hold();
}

Journal::CheckpointHold::CheckpointHold(CheckpointHold&& other) noexcept
    : impl_(std::exchange(other.impl_, nullptr)) {}

Journal::CheckpointHold::~CheckpointHold() {
  if (impl_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(impl_->mutex);  // the connection is ours
  impl_->checkpoints.Release();
}

Journal::CheckpointHold Journal::HoldCheckpoints() noexcept { return CheckpointHold(impl_.get()); }

Result<std::int64_t> Journal::BeginSubmission(const Account& account,
                                              const NewSubmission& submission,
                                              const std::vector<PlanRowsWrite>& planRows) {
  return detail::GroupedWrite(*impl_, "write", [&] {
    const std::int64_t id = InsertSubmission(*impl_, account, submission, SubmissionState::Sending);
    for (const PlanRowsWrite& rows : planRows) detail::WritePlanRows(*impl_, rows, id);
    return id;
  });
}

Result<Done> Journal::FinishSubmission(std::int64_t journalId, const SubmitOutcome& outcome,
                                       const std::vector<PlanRowsWrite>& planRows) {
  return detail::GroupedWrite(*impl_, "write", [&] {
    WriteOutcome(*impl_, journalId, outcome);
    for (const PlanRowsWrite& rows : planRows) detail::WritePlanRows(*impl_, rows, journalId);
    return Done{};
  });
}

namespace {

// The steps in order, inside the caller's write transaction.
void WriteSteps(Journal::Impl& impl, std::vector<SubmissionStep>& steps) {
  for (SubmissionStep& step : steps) {
    if (step.outcome) {
      WriteOutcome(impl, step.journalId, *step.outcome);
    } else {
      step.journalId =
          InsertSubmission(impl, step.account, step.submission, SubmissionState::Sending);
    }
    // An end's rows already name the submission its beginning wrote.
    const std::optional<std::int64_t> submission =
        step.outcome ? std::nullopt : std::optional<std::int64_t>(step.journalId);
    for (const PlanRowsWrite& rows : step.planRows) detail::WritePlanRows(impl, rows, submission);
  }
}

}  // namespace

Result<Done> Journal::WriteSubmissionSteps(std::vector<SubmissionStep>& steps,
                                           const std::function<void()>& beforeCommit) {
  return detail::GroupedWrite(
      *impl_, "write",
      [&] {
        WriteSteps(*impl_, steps);
        return Done{};
      },
      beforeCommit);
}

Journal::StepsUnderWay Journal::WriteSubmissionStepsSoon(std::vector<SubmissionStep>& steps,
                                                         std::function<void()> beforeCommit) {
  StepsUnderWay underWay;
  underWay.impl_ = impl_.get();
  underWay.pending_ = std::make_unique<detail::PendingWrite>();
  Impl* impl = impl_.get();
  underWay.pending_->run = [impl, &steps] { WriteSteps(*impl, steps); };
  underWay.pending_->beforeCommit = std::move(beforeCommit);
  try {
    detail::QueueForWriter(*impl_, *underWay.pending_);
  } catch (const std::exception& e) {
    underWay.result_.emplace(
        Result<Done>::Failure("journal " + impl_->file.string() + ": cannot write: " + e.what()));
  }
  return underWay;
}

Journal::StepsUnderWay::StepsUnderWay() = default;
Journal::StepsUnderWay::StepsUnderWay(StepsUnderWay&&) noexcept = default;

Journal::StepsUnderWay::~StepsUnderWay() {
  if (pending_ && !result_) Wait();  // the steps are the caller's until then
}

const Result<Done>& Journal::StepsUnderWay::Wait() {
  if (result_) return *result_;
  {
    std::unique_lock<std::mutex> lock(impl_->queueMutex);
    detail::WaitForWrite(*impl_, lock, *pending_);
  }
  if (pending_->error.empty()) {
    result_.emplace(Done{});
  } else {
    result_.emplace(Result<Done>::Failure("journal " + impl_->file.string() +
                                          ": cannot write: " + pending_->error));
  }
  return *result_;
}

Result<std::int64_t> Journal::RecordSubmission(const Account& account,
                                               const NewSubmission& submission,
                                               const SubmitOutcome& outcome) {
  return detail::Guarded(*impl_, "write", [&] {
    Transaction write(impl_->db, Transaction::Kind::Write);
    const std::int64_t id = InsertSubmission(*impl_, account, submission, outcome.state);
    WriteOutcome(*impl_, id, outcome);
    write.Commit();
    return id;
  });
}

namespace {

// One write transaction for lines fetched for the account: `work` gets the
// connection, the time fetched and the account's id.
template <typename Work>
Result<Done> WriteFetched(Journal::Impl& impl, const Account& account, Work&& work) {
  return detail::Guarded(impl, "write", [&] {
    Transaction write(impl.db, Transaction::Kind::Write);
    work(impl.db, impl.Now(), detail::EnsureAccount(impl.db, account));
    write.Commit();
    return Done{};
  });
}

}  // namespace

Result<Done> Journal::AddReports(const Account& account,
                                 const std::vector<FetchedReport>& reports) {
  return WriteFetched(*impl_, account, [&](Connection& db, Millis now, std::int64_t accountId) {
    auto insert = db.Reuse(
        "INSERT INTO report(account, fetched, raw, parsed, message_id, mobile, status, time,"
        " part, parts) VALUES(?,?,?,?,?,?,?,?,?,?)");
    // The newest accepted submission of the account with the id and the
    // recipient.
    auto match = db.Reuse(
        "SELECT s.id, r.position FROM submission s"
        " JOIN recipient r ON r.submission = s.id AND r.mobile = ?3"
        " WHERE s.account = ?1 AND s.message_id = ?2"
        " AND s.state IN ('accepted', 'partly_refused') ORDER BY s.id DESC LIMIT 1");
    auto tie = db.Reuse("UPDATE report SET submission = ?, position = ? WHERE id = ?");
    std::set<RecipientKey> changed;
    for (const FetchedReport& r : reports) {
      insert->Int(1, accountId).Int(2, now).Text(3, r.raw).Int(4, r.parsed ? 1 : 0);
      if (r.parsed) {
        insert->Text(5, r.messageId).Text(6, r.mobile).Text(7, r.status).Text(8, r.time);
        insert->MaybeInt(9, r.part).MaybeInt(10, r.parts);
      }
      insert->Run();
      insert->Rewind();
      if (!r.parsed) continue;
      const std::int64_t reportId = db.LastId();
      match->Int(1, accountId).Text(2, r.messageId).Text(3, r.mobile);
      if (match->Next()) {
        const RecipientKey key{match->IntAt(0), match->IntAt(1)};
        tie->Int(1, key.first).Int(2, key.second).Int(3, reportId).Run();
        tie->Rewind();
        changed.insert(key);
      }
      match->Rewind();
    }
    for (const RecipientKey& key : changed) Recorrelate(db, now, key);
  });
}

Result<Done> Journal::AddIncoming(const Account& account,
                                  const std::vector<FetchedIncoming>& messages) {
  return WriteFetched(*impl_, account, [&](Connection& db, Millis now, std::int64_t accountId) {
    auto insert = db.Reuse(
        "INSERT INTO incoming(account, fetched, raw, parsed, mobile, sub_number, time, text)"
        " VALUES(?,?,?,?,?,?,?,?)");
    for (const FetchedIncoming& m : messages) {
      insert->Int(1, accountId).Int(2, now).Text(3, m.raw).Int(4, m.parsed ? 1 : 0);
      if (m.parsed) {
        insert->Text(5, m.mobile).Text(6, m.subNumber).Text(7, m.time).Text(8, m.text);
      }
      insert->Run();
      insert->Rewind();
    }
  });
}

Result<Purged> Journal::Purge(Millis before) {
  return detail::Guarded(*impl_, "purge", [&] {
    Connection& db = impl_->db;
    Transaction write(db, Transaction::Kind::Write);
    const auto count = [&] {
      return Purged{db.Number("SELECT count(*) FROM submission"),
                    db.Number("SELECT count(*) FROM report"),
                    db.Number("SELECT count(*) FROM incoming")};
    };
    const Purged was = count();
    // A submission's recipients, parts, uploads and tied reports go with it.
    db.Reuse("DELETE FROM submission WHERE created < ?")->Int(1, before).Run();
    db.Reuse("DELETE FROM report WHERE fetched < ?")->Int(1, before).Run();
    db.Reuse("DELETE FROM incoming WHERE fetched < ?")->Int(1, before).Run();
    const Purged is = count();
    write.Commit();
    return Purged{was.submissions - is.submissions, was.reports - is.reports,
                  was.incoming - is.incoming};
  });
}

Result<Done> Journal::Clear() {
  return detail::Guarded(*impl_, "clear", [&] {
    Transaction write(impl_->db, Transaction::Kind::Write);
    // sqlite_sequence stays: ids already given out are not given again.
    impl_->db.Run(
        "DELETE FROM report; DELETE FROM incoming; DELETE FROM plan; DELETE FROM submission; "
        "DELETE FROM account;");
    write.Commit();
    return Done{};
  });
}

Result<std::int64_t> Journal::DataVersion() {
  return detail::Guarded(*impl_, "read", [&] { return impl_->db.Number("PRAGMA data_version"); });
}

}  // namespace journal
