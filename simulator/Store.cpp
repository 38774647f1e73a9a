/*
 * Keeps messages, uploads and incoming texts in an SQLite database and hands them back. A
 * submitted message becomes one message row plus a recipient row and a report row for each mobile;
 * reports and incoming texts then wait with fetched=0 until a take returns them and sets the flag.
 * The methods below share one connection and hold one mutex for their whole length, so calls from
 * several threads run one after another. The mutex is not recursive: a method that holds it must
 * not call another that locks it.
 */
#include "Store.h"

namespace gatewaysim {
namespace {

// IF NOT EXISTS lets an existing database open with its rows intact, but it also leaves a table
// that is already there as it is, so a column added here does not reach older files. An id or seq
// that an insert leaves out is assigned by SQLite, and the queries order by it to return rows in
// the order they were added.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL, kind TEXT NOT NULL,
  link_id TEXT, msg_format TEXT, mobs TEXT, mms_title TEXT, msg TEXT, mt_level TEXT,
  sub_number TEXT, created REAL NOT NULL,
  play_time INTEGER, sound_ref TEXT, picture_ref TEXT, text_ref TEXT, description_ref TEXT);
CREATE TABLE IF NOT EXISTS recipients(
  message_id INTEGER NOT NULL, position INTEGER NOT NULL, mobile TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, status TEXT NOT NULL, due REAL NOT NULL,
  fetched INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS uploads(
  seq INTEGER PRIMARY KEY, token TEXT NOT NULL UNIQUE, corp_id TEXT NOT NULL,
  login_name TEXT NOT NULL, file_name TEXT, name TEXT NOT NULL, content_type TEXT NOT NULL,
  data BLOB NOT NULL, created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS incoming(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, mobile TEXT NOT NULL, sub_number TEXT,
  text TEXT NOT NULL, created REAL NOT NULL, fetched INTEGER NOT NULL DEFAULT 0);
)sql";

// The first eight columns of an upload row, as both upload queries select them.
StoredUpload ReadUpload(const Statement& row) {
  // Columns are read by position, so a change to either select list must be matched here and in
  // the other one. Column 6 is length(data), which gives the size without loading the content;
  // data itself stays empty.
  StoredUpload u;
  u.token = row.Text(0);
  u.corpId = row.Text(1);
  u.loginName = row.Text(2);
  u.fileName = row.Text(3);
  u.name = row.Text(4);
  u.contentType = row.Text(5);
  u.size = row.Int(6);
  u.created = row.Real(7);
  return u;
}

}  // namespace

Store::Store(const std::string& path) : db_(path) {
  if (!path.empty()) {
    // WAL lets readers and the writer overlap; FULL makes each commit durable.
    db_.Prepare("PRAGMA journal_mode=WAL").Run();
    db_.Execute("PRAGMA synchronous=FULL");
  }
  db_.Execute(kSchema);
}

// Writes the message and its rows for each mobile in one transaction, so no message is stored with
// only some of its recipients. Two mobiles give one message, recipients at positions 0 and 1, and
// two reports, both due at reportDue. A mobile listed twice gets two of each, as nothing makes
// them unique.
std::int64_t Store::AddMessage(const StoredMessage& m, double reportDue) {
  std::lock_guard<std::mutex> lock(mutex_);
  Database::Transaction transaction(db_);
  auto insert = db_.Prepare(
      "INSERT INTO messages(corp_id, login_name, kind, link_id, msg_format, mobs, mms_title, msg,"
      " mt_level, sub_number, created, play_time, sound_ref, picture_ref, text_ref,"
      " description_ref) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  insert.Bind(1, m.corpId).Bind(2, m.loginName).Bind(3, m.kind).Bind(4, m.linkId);
  insert.Bind(5, m.msgFormat).Bind(6, m.mobs).Bind(7, m.mmsTitle).Bind(8, m.msg);
  insert.Bind(9, m.mtLevel).Bind(10, m.subNumber).Bind(11, m.created);
  // Parameters left unbound are stored as NULL, so a message without a frame has a NULL play_time,
  // by which Messages() tells the two apart.
  if (m.frame) {
    insert.Bind(12, m.frame->playTime).Bind(13, m.frame->sound).Bind(14, m.frame->picture);
    insert.Bind(15, m.frame->text).Bind(16, m.frame->description);
  }
  insert.Run();
  // Read before the loop, whose own inserts change the last insert id.
  const std::int64_t id = db_.LastInsertId();
  std::int64_t position = 0;
  for (const std::string& mobile : m.recipients) {
    db_.Prepare("INSERT INTO recipients(message_id, position, mobile) VALUES(?,?,?)")
        .Bind(1, id)
        .Bind(2, position++)
        .Bind(3, mobile)
        .Run();
    db_.Prepare(
           "INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due)"
           " VALUES(?,?,?,?,'DELIVRD',?)")
        .Bind(1, m.corpId)
        .Bind(2, m.loginName)
        .Bind(3, id)
        .Bind(4, mobile)
        .Bind(5, reportDue)
        .Run();
  }
  transaction.Commit();
  return id;
}

std::vector<StoredMessage> Store::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredMessage> messages;
  auto select = db_.Prepare(
      "SELECT id, corp_id, login_name, kind, link_id, msg_format, mobs, mms_title, msg, mt_level,"
      " sub_number, created, play_time, sound_ref, picture_ref, text_ref, description_ref"
      " FROM messages ORDER BY id");
  while (select.Step()) {
    StoredMessage m;
    m.id = select.Int(0);
    m.corpId = select.Text(1);
    m.loginName = select.Text(2);
    m.kind = select.Text(3);
    m.linkId = select.Text(4);
    m.msgFormat = select.Text(5);
    m.mobs = select.Text(6);
    m.mmsTitle = select.Text(7);
    m.msg = select.Text(8);
    m.mtLevel = select.Text(9);
    m.subNumber = select.Text(10);
    m.created = select.Real(11);
    // Tests play_time alone: the other frame columns do not decide whether there is a frame.
    if (!select.IsNull(12)) {
      m.frame =
          Frame{select.Int(12), select.Text(13), select.Text(14), select.Text(15), select.Text(16)};
    }
    auto recipients =
        db_.Prepare("SELECT mobile FROM recipients WHERE message_id=? ORDER BY position");
    recipients.Bind(1, m.id);
    while (recipients.Step()) m.recipients.push_back(recipients.Text(0));
    messages.push_back(std::move(m));
  }
  return messages;
}

// The content is bound as a blob because length() counts bytes for a blob but characters for text.
// The token is UNIQUE, so inserting one a second time fails.
void Store::AddUpload(const StoredUpload& u) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.Prepare(
         "INSERT INTO uploads(token, corp_id, login_name, file_name, name, content_type, data,"
         " created) VALUES(?,?,?,?,?,?,?,?)")
      .Bind(1, u.token)
      .Bind(2, u.corpId)
      .Bind(3, u.loginName)
      .Bind(4, u.fileName)
      .Bind(5, u.name)
      .Bind(6, u.contentType)
      .BindBlob(7, u.data)
      .Bind(8, u.created)
      .Run();
}

std::optional<StoredUpload> Store::FindUpload(const std::string& token, bool withData) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The CASE keeps nine columns in the result either way, with NULL in place of the content when
  // only the details are wanted. Its placeholder comes first in the text, so withData is parameter
  // 1 and the token parameter 2.
  auto select = db_.Prepare(
      "SELECT token, corp_id, login_name, file_name, name, content_type, length(data), created,"
      " CASE WHEN ? THEN data ELSE NULL END FROM uploads WHERE token=?");
  select.Bind(1, static_cast<std::int64_t>(withData)).Bind(2, token);
  if (!select.Step()) return std::nullopt;
  StoredUpload u = ReadUpload(select);
  if (withData) u.data = select.Text(8);
  return u;
}

std::vector<StoredUpload> Store::Uploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredUpload> uploads;
  auto select = db_.Prepare(
      "SELECT token, corp_id, login_name, file_name, name, content_type, length(data), created"
      " FROM uploads ORDER BY seq");
  while (select.Step()) uploads.push_back(ReadUpload(select));
  return uploads;
}

// Returns the account's due reports and marks them, so each is given out once; nothing here clears
// the mark. A report due at 130 is left at 129.9 and taken at 130.
std::vector<StatusReport> Store::TakeReports(const std::string& corpId,
                                             const std::string& loginName, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Database::Transaction transaction(db_);
  std::vector<StatusReport> reports;
  auto select = db_.Prepare(
      "SELECT message_id, mobile, status, due FROM reports"
      " WHERE corp_id=? AND login_name=? AND fetched=0 AND due<=? ORDER BY id");
  select.Bind(1, corpId).Bind(2, loginName).Bind(3, now);
  while (select.Step()) {
    reports.push_back({select.Int(0), select.Text(1), select.Text(2), select.Real(3)});
  }
  // Must repeat the select's conditions with the same now: a wider test would mark reports that
  // were never returned. The lock keeps another thread from adding a report between the two
  // statements.
  db_.Prepare(
         "UPDATE reports SET fetched=1 WHERE corp_id=? AND login_name=? AND fetched=0 AND due<=?")
      .Bind(1, corpId)
      .Bind(2, loginName)
      .Bind(3, now)
      .Run();
  transaction.Commit();
  return reports;
}

std::int64_t Store::AddIncoming(const std::string& corpId, const IncomingMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.Prepare("INSERT INTO incoming(corp_id, mobile, sub_number, text, created) VALUES(?,?,?,?,?)")
      .Bind(1, corpId)
      .Bind(2, message.mobile)
      .Bind(3, message.subNumber)
      .Bind(4, message.text)
      .Bind(5, message.at)
      .Run();
  // Still under the lock, so the id is this row's and not that of another thread's insert.
  return db_.LastInsertId();
}

// Works as TakeReports() does, but by corpId alone and with no due time: a text can be taken as
// soon as it is added. With none waiting, the result is empty and the update changes nothing.
std::vector<IncomingMessage> Store::TakeIncoming(const std::string& corpId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Database::Transaction transaction(db_);
  std::vector<IncomingMessage> messages;
  auto select = db_.Prepare(
      "SELECT id, mobile, sub_number, text, created FROM incoming WHERE corp_id=? AND fetched=0"
      " ORDER BY id");
  select.Bind(1, corpId);
  while (select.Step()) {
    messages.push_back(
        {select.Int(0), select.Text(1), select.Text(2), select.Text(3), select.Real(4)});
  }
  db_.Prepare("UPDATE incoming SET fetched=1 WHERE corp_id=? AND fetched=0").Bind(1, corpId).Run();
  transaction.Commit();
  return messages;
}

}  // namespace gatewaysim
