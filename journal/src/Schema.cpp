#include "Schema.h"

#include <array>
#include <string>

#include "Journal.h"

namespace journal::detail {
namespace {

// Version 1. Times are milliseconds since 1970 UTC; a report's and an
// incoming message's own time is kept as the gateway wrote it. Journal ids
// (submission.id) and report ids come from AUTOINCREMENT, so a purge or a
// clear never lets an id be given out twice.
constexpr char kVersion1[] = R"sql(
CREATE TABLE account(
  id INTEGER PRIMARY KEY,
  gateway TEXT NOT NULL,
  corp TEXT NOT NULL,
  login TEXT NOT NULL,
  UNIQUE(gateway, corp, login));

CREATE TABLE submission(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id),
  created INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  code_page TEXT NOT NULL,
  parts INTEGER,
  sub_number TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  writer_pid INTEGER,
  writer_started INTEGER,
  writer_boot TEXT,
  message_id TEXT,
  reply TEXT,
  finished INTEGER);
CREATE INDEX submission_of_account ON submission(account, id);
CREATE INDEX submission_by_message_id ON submission(account, message_id);
CREATE INDEX submission_by_created ON submission(created);
CREATE INDEX submission_sending ON submission(state) WHERE state = 'sending';

CREATE TABLE recipient(
  submission INTEGER NOT NULL REFERENCES submission(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  mobile TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  status_word TEXT NOT NULL DEFAULT '',
  refusal_code TEXT,
  refusal_text TEXT,
  parts INTEGER,
  updated INTEGER,
  PRIMARY KEY(submission, position)) WITHOUT ROWID;
CREATE INDEX recipient_by_mobile ON recipient(mobile, submission);
CREATE INDEX recipient_by_state ON recipient(state, submission);

CREATE TABLE part(
  submission INTEGER NOT NULL,
  position INTEGER NOT NULL,
  part INTEGER NOT NULL,
  state TEXT NOT NULL,
  status_word TEXT NOT NULL,
  report_time TEXT NOT NULL,
  PRIMARY KEY(submission, position, part),
  FOREIGN KEY(submission, position) REFERENCES recipient(submission, position)
    ON DELETE CASCADE) WITHOUT ROWID;

CREATE TABLE multimedia(
  submission INTEGER PRIMARY KEY REFERENCES submission(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  frame TEXT NOT NULL);
CREATE TABLE upload(
  submission INTEGER NOT NULL REFERENCES submission(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  source TEXT NOT NULL,
  reference TEXT NOT NULL,
  PRIMARY KEY(submission, position)) WITHOUT ROWID;

CREATE TABLE report(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id),
  fetched INTEGER NOT NULL,
  raw TEXT NOT NULL,
  parsed INTEGER NOT NULL,
  message_id TEXT,
  mobile TEXT,
  status TEXT,
  time TEXT,
  part INTEGER,
  parts INTEGER,
  submission INTEGER,
  position INTEGER,
  FOREIGN KEY(submission, position) REFERENCES recipient(submission, position)
    ON DELETE CASCADE);
CREATE INDEX report_by_message_id ON report(account, message_id, mobile);
CREATE INDEX report_of_recipient ON report(submission, position);
CREATE INDEX report_by_fetched ON report(fetched);

CREATE TABLE incoming(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account INTEGER NOT NULL REFERENCES account(id),
  fetched INTEGER NOT NULL,
  raw TEXT NOT NULL,
  parsed INTEGER NOT NULL,
  mobile TEXT,
  sub_number TEXT,
  time TEXT,
  text TEXT);
CREATE INDEX incoming_of_account ON incoming(account, id);
CREATE INDEX incoming_by_mobile ON incoming(mobile, id);
CREATE INDEX incoming_by_fetched ON incoming(fetched);
)sql";

// Version 2: bulk sendings. A plan is named by its SHA-256; each of its rows
// has a state (planned, sending, accepted, refused, uncertain, skipped) and,
// once sent, the submission it went in.
constexpr char kVersion2[] = R"sql(
CREATE TABLE plan(
  id TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  input_sha256 TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX plan_by_input ON plan(account, input_sha256);

CREATE TABLE plan_row(
  plan TEXT NOT NULL REFERENCES plan(id) ON DELETE CASCADE,
  row INTEGER NOT NULL,
  mobile TEXT NOT NULL,
  state TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  submission INTEGER REFERENCES submission(id) ON DELETE SET NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY(plan, row)) WITHOUT ROWID;
CREATE INDEX plan_row_of_submission ON plan_row(submission);
)sql";

// Version 3: recipients are found by state only once they have left
// "pending". Every recipient is written pending, so an index that held the
// pending ones took an entry for each recipient of every submit (a third of
// the cost of writing 10,000 of them); a pending recipient is found through
// its submission instead (the recipient table's own key), and the readers
// name the index's condition so that SQLite uses it for the other states.
constexpr char kVersion3[] = R"sql(
DROP INDEX recipient_by_state;
CREATE INDEX recipient_by_final_state ON recipient(state, submission) WHERE state <> 'pending';
)sql";

// Version 4: the two indexes that every submission took an entry in before
// it had anything to be found by hold only the entries that do. A plan's
// rows are all written with no submission and a submission with no message
// id, so each bulk row put an entry in both at its beginning and moved it
// at its end: two more pages to write in each of a run's commits, and an
// index entry for every row of a new plan. A row is found by its
// submission, and a submission by its message id, only once it has one
// (the foreign key's SET NULL looks its rows up by an equality, which
// SQLite takes to mean NOT NULL).
constexpr char kVersion4[] = R"sql(
DROP INDEX plan_row_of_submission;
CREATE INDEX plan_row_of_sent_submission ON plan_row(submission) WHERE submission IS NOT NULL;
DROP INDEX submission_by_message_id;
CREATE INDEX submission_by_given_message_id ON submission(account, message_id)
  WHERE message_id IS NOT NULL;
)sql";

// kUpgrades[v] takes a file from version v to v + 1; a later version adds
// its step at the end and raises kSchemaVersion.
constexpr std::array<const char*, kSchemaVersion> kUpgrades = {kVersion1, kVersion2, kVersion3,
                                                               kVersion4};

}  // namespace

void PrepareSchema(Connection& db) {
  // Read outside a transaction first: a file already at this version, the
  // usual case, costs no write lock.
  if (db.Number("PRAGMA user_version") == kSchemaVersion) return;

  Transaction write(db, Transaction::Kind::Write);
  // Again under the lock: another process may have upgraded it meanwhile.
  const std::int64_t version = db.Number("PRAGMA user_version");
  if (version > kSchemaVersion) {
    throw SchemaError("it was written by a newer version of this program (schema version " +
                      std::to_string(version) + "; this one reads up to " +
                      std::to_string(kSchemaVersion) + ")");
  }
  if (version < 0) throw SchemaError("its schema version is " + std::to_string(version));
  if (version == 0 && db.Number("SELECT count(*) FROM sqlite_master") != 0) {
    throw SchemaError("it is an SQLite database, but not a journal");
  }
  for (std::int64_t v = version; v < kSchemaVersion; ++v) db.Run(kUpgrades[v]);
  db.Run(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  write.Commit();
}

}  // namespace journal::detail
