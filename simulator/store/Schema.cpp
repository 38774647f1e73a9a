#include "store/Schema.h"

#include <string>

namespace gatewaysim {
namespace {

bool HasColumn(Database& db, const std::string& table, const std::string& column) {
  Statement info = db.Prepare("PRAGMA table_info(" + table + ")");
  while (info.Step()) {
    if (info.Text(1) == column) return true;
  }
  return false;
}

int UserVersion(Database& db) {
  Statement version = db.Prepare("PRAGMA user_version");
  version.Step();
  return static_cast<int>(version.Int(0));
}

// Version 1: messages (ids never given twice: AUTOINCREMENT), recipients,
// reports (each for a part), uploads, incoming messages and outcomes. A file
// made before versions were counted holds some of these already, perhaps
// messages without AUTOINCREMENT and reports without their parts.
void Version1(Database& db) {
  db.Execute(R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, login_name TEXT NOT NULL, kind TEXT NOT NULL,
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
CREATE TABLE IF NOT EXISTS outcomes(
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, outcome TEXT NOT NULL,
  code INTEGER NOT NULL DEFAULT 0, text TEXT, reports INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS recipients_of_message ON recipients(message_id, position);
CREATE INDEX IF NOT EXISTS reports_pending ON reports(corp_id, login_name, fetched, due);
CREATE INDEX IF NOT EXISTS incoming_pending ON incoming(corp_id, fetched);
CREATE INDEX IF NOT EXISTS outcomes_of_message ON outcomes(message_id);
CREATE INDEX IF NOT EXISTS reports_of_message ON reports(message_id);
)sql");
  // Reports from before parts: each one part of one.
  if (!HasColumn(db, "reports", "part")) {
    db.Execute("ALTER TABLE reports ADD COLUMN part INTEGER NOT NULL DEFAULT 1");
  }
  if (!HasColumn(db, "reports", "parts")) {
    db.Execute("ALTER TABLE reports ADD COLUMN parts INTEGER NOT NULL DEFAULT 1");
  }
}

// Version 2: a message's parts; a report tied to its recipient's position
// (reports added later, by a test, no longer line up by count) and, for a
// report scripted to name a message id that was never sent, that id; the
// indexes of the test API's filters. Messages from a file older than
// AUTOINCREMENT are copied into a table that has it, so that a reset, which
// deletes them, never makes an id come round again.
void Version2(Database& db) {
  std::string messages;
  {
    Statement table = db.Prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
    if (table.Step()) messages = table.Text(0);
  }
  if (messages.find("AUTOINCREMENT") == std::string::npos) {
    db.Execute(R"sql(
ALTER TABLE messages RENAME TO messages_before_autoincrement;
CREATE TABLE messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  kind TEXT NOT NULL, link_id TEXT, msg_format TEXT, mobs TEXT, mms_title TEXT, msg TEXT,
  mt_level TEXT, sub_number TEXT, created REAL NOT NULL,
  play_time INTEGER, sound_ref TEXT, picture_ref TEXT, text_ref TEXT, description_ref TEXT);
INSERT INTO messages SELECT * FROM messages_before_autoincrement;
DROP TABLE messages_before_autoincrement;
)sql");
  }
  db.Execute(R"sql(
ALTER TABLE messages ADD COLUMN parts INTEGER;
ALTER TABLE reports ADD COLUMN recipient INTEGER;
ALTER TABLE reports ADD COLUMN reported_id INTEGER;
CREATE INDEX messages_of_corp ON messages(corp_id, id);
CREATE INDEX recipients_by_mobile ON recipients(mobile);
CREATE INDEX reports_of_recipient ON reports(message_id, recipient, id);
)sql");
}

// Version 3: what a submit writes cut to the rows it needs. A recipient's
// outcome (what the rules made of it: delivered, failed, refused with its
// code and text, how many reports) is kept on the recipient's own row rather
// than in a table of its own that repeated the mobile; the recipients are
// kept in the order of their primary key (the message, the position), which
// needs no index beside the table; and reports_of_message goes, since
// reports_of_recipient begins with the same column. A submit to one number
// now writes 8 b-trees instead of 12. Outcome k of a message belonged to its
// recipient at position k (both were written in recipient order); a
// recipient stored before outcomes were keeps a NULL outcome.
void Version3(Database& db) {
  db.Execute(R"sql(
CREATE TABLE recipients_with_outcomes(
  message_id INTEGER NOT NULL, position INTEGER NOT NULL, mobile TEXT NOT NULL,
  outcome TEXT, code INTEGER, text TEXT, reports INTEGER,
  PRIMARY KEY(message_id, position)) WITHOUT ROWID;
INSERT INTO recipients_with_outcomes(message_id, position, mobile, outcome, code, text, reports)
  SELECT r.message_id, r.position, r.mobile, o.outcome, o.code, o.text, o.reports
  FROM recipients r LEFT JOIN (
    SELECT message_id, outcome, code, text, reports,
           row_number() OVER (PARTITION BY message_id ORDER BY rowid) - 1 AS position
    FROM outcomes) o ON o.message_id = r.message_id AND o.position = r.position;
DROP TABLE recipients;
DROP TABLE outcomes;
ALTER TABLE recipients_with_outcomes RENAME TO recipients;
CREATE INDEX recipients_by_mobile ON recipients(mobile);
DROP INDEX reports_of_message;
)sql");
}

// Version 4: an upload's bytes may be kept in a file beside the database
// (UploadFiles.h) rather than in its row: `in_file` says which, and `size`
// gives their length either way. Uploads stored before stay in `data` and
// are read from there; their sizes are taken from them once, here.
void Version4(Database& db) {
  db.Execute(R"sql(
ALTER TABLE uploads ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE uploads ADD COLUMN in_file INTEGER NOT NULL DEFAULT 0;
UPDATE uploads SET size = length(data);
)sql");
}

// Version 5: a submit writes 6 b-trees instead of 8. messages_of_corp and
// recipients_by_mobile served only the test API (its counts, its filter by
// recipient, a report added by hand, a reset of one CorpID), and each of
// those reads finds its rows as well without them: a message's recipients
// by the recipients' primary key, a CorpID's messages by a scan of the
// messages. Each submit paid for both on every commit.
void Version5(Database& db) {
  db.Execute(R"sql(
DROP INDEX IF EXISTS messages_of_corp;
DROP INDEX IF EXISTS recipients_by_mobile;
)sql");
}

// Version 6: message ids without AUTOINCREMENT, whose row in
// sqlite_sequence every submit rewrote: one b-tree more in each commit. A
// message takes the id after the larger of the messages' largest and
// message_ids.given, the largest id given out before: a message deleted
// raises it to its id (a trigger, so that a delete by any connection does),
// and an orphan report's id is drawn from it, so that no id comes round
// again. The sequence's value moves into it.
void Version6(Database& db) {
  db.Execute(R"sql(
CREATE TABLE message_ids(given INTEGER NOT NULL);
INSERT INTO message_ids(given)
  SELECT COALESCE((SELECT max(seq) FROM sqlite_sequence WHERE name = 'messages'), 0);
ALTER TABLE messages RENAME TO messages_with_autoincrement;
CREATE TABLE messages(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  kind TEXT NOT NULL, link_id TEXT, msg_format TEXT, mobs TEXT, mms_title TEXT, msg TEXT,
  mt_level TEXT, sub_number TEXT, created REAL NOT NULL,
  play_time INTEGER, sound_ref TEXT, picture_ref TEXT, text_ref TEXT, description_ref TEXT,
  parts INTEGER);
INSERT INTO messages(id, corp_id, login_name, kind, link_id, msg_format, mobs, mms_title, msg,
    mt_level, sub_number, created, play_time, sound_ref, picture_ref, text_ref, description_ref,
    parts)
  SELECT id, corp_id, login_name, kind, link_id, msg_format, mobs, mms_title, msg, mt_level,
    sub_number, created, play_time, sound_ref, picture_ref, text_ref, description_ref, parts
  FROM messages_with_autoincrement;
DROP TABLE messages_with_autoincrement;
CREATE TRIGGER message_ids_of_deleted AFTER DELETE ON messages
  BEGIN UPDATE message_ids SET given = max(given, OLD.id); END;
)sql");
}

struct Step {
  int version;
  void (*upgrade)(Database&);
};
constexpr Step kSteps[] = {{1, &Version1}, {2, &Version2}, {3, &Version3},
                           {4, &Version4}, {5, &Version5}, {6, &Version6}};

}  // namespace

int SchemaVersion() { return kSteps[std::size(kSteps) - 1].version; }

void UpgradeSchema(Database& db) {
  const int found = UserVersion(db);
  if (found > SchemaVersion()) {
    throw DatabaseError("the database's schema is version " + std::to_string(found) +
                        ", newer than this gateway-sim knows (" + std::to_string(SchemaVersion()) +
                        ")");
  }
  for (const Step& step : kSteps) {
    if (step.version <= found) continue;
    Database::Transaction transaction(db);
    if (UserVersion(db) >= step.version) continue;  // another process was first
    step.upgrade(db);
    db.Execute("PRAGMA user_version=" + std::to_string(step.version));
    transaction.Commit();
  }
}

}  // namespace gatewaysim
