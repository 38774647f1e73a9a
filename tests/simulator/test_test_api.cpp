// The simulator in an integrator's tests: the test API under /sim/api/
// (messages, the request journal, counts, reset, reports made due, the
// clock), why a refused digest was refused, and the store's schema versions
// and message ids behind them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/TestApi.h"
#include "protocol/DigestCheck.h"
#include "store/Schema.h"
#include "store/Store.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210";

// Each digest was computed with Python's hashlib, not with the code under
// test: m = lambda b: hashlib.md5(b).hexdigest(), C the challenge above,
// d(first, ch=C) = m((first + ch).encode()). The mistake the comment names is
// the one the client made.
TEST(DigestCheck, EachKnownMistakeIsNamed) {
  struct Case {
    const char *corp, *login, *password, *digest, *expected;
  };
  const Case cases[] = {
      {"1001", "demo", "demo123", "demo123", "password-itself"},
      // m(b'1001DEMOdemo123'), and the same upper-cased
      {"1001", "demo", "demo123", "cb9aed9c029e399e8e7f9601f307878b", "first-stage-alone"},
      {"1001", "demo", "demo123", "CB9AED9C029E399E8E7F9601F307878B", "first-stage-alone"},
      // d(m(b'1001demodemo123'))
      {"1001", "demo", "demo123", "c3fa58a7a3126a2843cbc9c705653c72", "login-not-upper-cased"},
      // d(m(b'1001DEMOdemo123'), C + '\n'), then C + '\r\n'
      {"1001", "demo", "demo123", "065d2ce2ad0198be6439b8f5c53fc585", "challenge-line-break"},
      {"1001", "demo", "demo123", "c111482d2de3f407982f33c5c560f519", "challenge-line-break"},
      // d(m(b'1001DEMOdemo123').upper()); d(m(b'1001DEMOdemo123')).upper()
      {"1001", "demo", "demo123", "3f8a29f3140342688ffa5189b42a80c4", "upper-case-hex"},
      {"1001", "demo", "demo123", "26A280981A1DF72CDF19AC4DA3FB7AB3", "upper-case-hex"},
      // d(m('1002测试员mima8888'.encode()))
      {"1002", "测试员", "mima8888", "0eb41f656ff2f5b241b7453321b4b90d", "utf-8"},
      // d(m(('1001' + 'straße'.upper() + 'x').encode('ascii', 'replace'))): STRASSE
      {"1001", "straße", "x", "22302afd12d1148aa7f4b3043181c0c1", "login-upper-cased-beyond-a-z"},
      // d(m(('1001' + 'josé'.upper() + 'x').encode())): JOSÉ in UTF-8
      {"1001", "josé", "x", "068f8c9be0be9fb7c78b1640b3290105",
       "login-upper-cased-beyond-a-z+utf-8"},
      // d(m('1001joséx'.encode())); d(m('1001JOSéx'.encode()))
      {"1001", "josé", "x", "5a98b15fc2d6c75a744fa20491ac9302", "login-not-upper-cased+utf-8"},
      {"1001", "josé", "x", "84fec043131076e12b433990d563c346", "utf-8"},
      // d(m(b'1001DEMOdemo123'), O): a challenge of another session
      {"1001", "demo", "demo123", "6f4d817e9159be9e9aad8ff858b84ad3", "other-session-challenge"},
      // d(m(b'1002DEMOdemo123')); d(m(b'DEMOdemo123')): another CorpID, none
      {"1001", "demo", "demo123", "3a47ba6be233c90df725619dbc73fc8a", "wrong-corp-id"},
      {"1001", "demo", "demo123", "e2062c07bafc6e54503d55a422244443", "wrong-corp-id"},
      {"1001", "demo", "demo123", "00000000000000000000000000000000", "none"},
  };
  const std::vector<gatewaysim::OtherChallenge> others{{kOther, false, false}};
  const std::vector<std::string> corpIds{"1001", "1002", ""};
  for (const Case& c : cases) {
    const gatewaysim::DigestAttempt attempt{c.corp, c.login, c.password, kChallenge, c.digest};
    EXPECT_EQ(gatewaysim::ExplainDigest(attempt, others, corpIds), c.expected) << c.digest;
  }
  // The same other challenge, expired or used, says so.
  const gatewaysim::DigestAttempt late{"1001", "demo", "demo123", kChallenge,
                                       "6f4d817e9159be9e9aad8ff858b84ad3"};
  EXPECT_EQ(gatewaysim::ExplainDigest(late, {{kOther, true, true}}, corpIds), "expired-challenge");
  EXPECT_EQ(gatewaysim::ExplainDigest(late, {{kOther, false, true}}, corpIds), "used-challenge");
  // The words: fixed texts, joined for two mistakes.
  EXPECT_EQ(gatewaysim::MistakeText("login-not-upper-cased+challenge-line-break"),
            "the login name went into the first MD5 as typed, not upper-cased (a to z); and the "
            "challenge went into the second MD5 with a line break added");
}

TEST(DigestCheck, PasswordsAndFirstStagesAreSecretsDigestsAreNot) {
  struct Case {
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"demo123", true},
      {"cb9aed9c029e399e8e7f9601f307878b", true},  // m(b'1001DEMOdemo123')
      {"CB9AED9C029E399E8E7F9601F307878B", true},
      {"9ab6c0c0bc8b3cbd6b7b9b4b1a0b7b0b", false},  // 32 hex digits of nothing
      {"26a280981a1df72cdf19ac4da3fb7ab3", false},  // the right digest for kChallenge
      {"demo", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gatewaysim::IsSecretOf(c.value, "1001", "demo", "demo123"), c.secret) << c.value;
  }
  // m(b'1001demodemo123'): the first stage of a client that did not upper-case.
  EXPECT_TRUE(
      gatewaysim::IsSecretOf("49979b05750f694a94c9982c5ad4258b", "1001", "demo", "demo123"));
}

fs::path TempFile(const std::string& name) {
  return fs::temp_directory_path() / ("morvix-api-" + std::to_string(::getpid()) + "-" + name);
}

// The database file with the folder its uploads' files go to.
void RemoveDatabase(const fs::path& path) {
  fs::remove(path);
  fs::remove_all(path.string() + "-uploads");
}

// A database file made afresh with `sql`, as an older gateway-sim left it.

fs::path FileMadeWith(const std::string& name, const std::string& sql) {
  const fs::path path = TempFile(name);
  RemoveDatabase(path);
  gatewaysim::Database(path.string()).Execute(sql);
  return path;
}

gatewaysim::StoredMessage Message(const std::string& corp, const std::string& mobile) {
  gatewaysim::StoredMessage m;
  m.corpId = corp;
  m.loginName = "demo";
  m.kind = "normal";
  m.msg = "hi";
  m.recipients = {mobile};
  m.outcomes = {{mobile, "delivered", 0, "", {{"DELIVRD", 0, 1, 1, false}}}};
  return m;
}

// A file from before schema versions (user_version 0): reports without
// parts, no outcomes. It is upgraded in place and read as before; new ids
// follow the old ones, and a reset takes none of them back.
TEST(StoreSchema, AnOldFileIsUpgradedAndIdsAreNeverGivenTwice) {
  const fs::path path = FileMadeWith("old.db", R"sql(
CREATE TABLE messages(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL, kind TEXT NOT NULL,
  link_id TEXT, msg_format TEXT, mobs TEXT, mms_title TEXT, msg TEXT, mt_level TEXT,
  sub_number TEXT, created REAL NOT NULL,
  play_time INTEGER, sound_ref TEXT, picture_ref TEXT, text_ref TEXT, description_ref TEXT);
CREATE TABLE recipients(message_id INTEGER NOT NULL, position INTEGER NOT NULL, mobile TEXT NOT NULL);
CREATE TABLE reports(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, status TEXT NOT NULL, due REAL NOT NULL,
  fetched INTEGER NOT NULL DEFAULT 0);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created) VALUES(5, '1001', 'demo', 'normal', 'old', 1);
INSERT INTO recipients VALUES(5, 0, '13800138000');
INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due) VALUES('1001', 'demo', 5, '13800138000', 'DELIVRD', 1);
)sql");
  {
    gatewaysim::Store store(path.string());
    const auto old = store.RecentMessages(10);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].msg, "old");
    EXPECT_EQ(old[0].parts, 1);
    ASSERT_EQ(old[0].outcomes.size(), 1u);
    ASSERT_EQ(old[0].outcomes[0].reports.size(), 1u);
    EXPECT_EQ(old[0].outcomes[0].reports[0].status, "DELIVRD");
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 6);
    store.Reset("");
    EXPECT_TRUE(store.Messages().empty());
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 7);
  }
  {
    gatewaysim::Database db(path.string());
    auto version = db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(version.Step());
    EXPECT_EQ(version.Int(0), gatewaysim::SchemaVersion());
    db.Execute("PRAGMA user_version=99");
  }
  try {
    gatewaysim::Store newer(path.string());
    ADD_FAILURE() << "a database of a newer schema was opened";
  } catch (const gatewaysim::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("version 99, newer than this gateway-sim knows"),
              std::string::npos)
        << e.what();
  }
  RemoveDatabase(path);
}

// The tables that versions 2 and 3 of the schema wrote alike.
const std::string kTablesOfVersions2And3 = R"sql(
CREATE TABLE messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  kind TEXT NOT NULL, link_id TEXT, msg_format TEXT, mobs TEXT, mms_title TEXT, msg TEXT,
  mt_level TEXT, sub_number TEXT, created REAL NOT NULL,
  play_time INTEGER, sound_ref TEXT, picture_ref TEXT, text_ref TEXT, description_ref TEXT,
  parts INTEGER);
CREATE TABLE reports(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, login_name TEXT NOT NULL,
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, status TEXT NOT NULL, due REAL NOT NULL,
  fetched INTEGER NOT NULL DEFAULT 0, part INTEGER NOT NULL DEFAULT 1,
  parts INTEGER NOT NULL DEFAULT 1, recipient INTEGER, reported_id INTEGER);
CREATE TABLE uploads(
  seq INTEGER PRIMARY KEY, token TEXT NOT NULL UNIQUE, corp_id TEXT NOT NULL,
  login_name TEXT NOT NULL, file_name TEXT, name TEXT NOT NULL, content_type TEXT NOT NULL,
  data BLOB NOT NULL, created REAL NOT NULL);
CREATE TABLE incoming(
  id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL, mobile TEXT NOT NULL, sub_number TEXT,
  text TEXT NOT NULL, created REAL NOT NULL, fetched INTEGER NOT NULL DEFAULT 0);
)sql";

// The tables and indexes that versions 3 to 5 of the schema wrote alike.
const std::string kTablesOfVersions3To5 = kTablesOfVersions2And3 + R"sql(
CREATE TABLE recipients(
  message_id INTEGER NOT NULL, position INTEGER NOT NULL, mobile TEXT NOT NULL,
  outcome TEXT, code INTEGER, text TEXT, reports INTEGER,
  PRIMARY KEY(message_id, position)) WITHOUT ROWID;
CREATE INDEX reports_pending ON reports(corp_id, login_name, fetched, due);
CREATE INDEX incoming_pending ON incoming(corp_id, fetched);
CREATE INDEX reports_of_recipient ON reports(message_id, recipient, id);
)sql";

// A file of schema version 2, when each recipient's outcome had a table of
// its own: upgraded, every recipient keeps its outcome (matched by
// position, outcomes being in recipient order), a refusal its code and
// text, a report added by hand still counts on its recipient, and a
// recipient stored without an outcome is still read as delivered.
TEST(StoreSchema, OutcomesOfAVersion2FileStayWithTheirRecipients) {
  const fs::path path = FileMadeWith("v2.db", kTablesOfVersions2And3 + R"sql(
CREATE TABLE recipients(message_id INTEGER NOT NULL, position INTEGER NOT NULL, mobile TEXT NOT NULL);
CREATE TABLE outcomes(
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, outcome TEXT NOT NULL,
  code INTEGER NOT NULL DEFAULT 0, text TEXT, reports INTEGER NOT NULL DEFAULT 0);
CREATE INDEX recipients_of_message ON recipients(message_id, position);
CREATE INDEX reports_pending ON reports(corp_id, login_name, fetched, due);
CREATE INDEX incoming_pending ON incoming(corp_id, fetched);
CREATE INDEX outcomes_of_message ON outcomes(message_id);
CREATE INDEX reports_of_message ON reports(message_id);
CREATE INDEX messages_of_corp ON messages(corp_id, id);
CREATE INDEX recipients_by_mobile ON recipients(mobile);
CREATE INDEX reports_of_recipient ON reports(message_id, recipient, id);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(3, '1001', 'demo', 'normal', 'two', 1, 1);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(4, '1001', 'demo', 'normal', 'bare', 2, 1);
INSERT INTO recipients VALUES(3, 1, '13800000002');
INSERT INTO recipients VALUES(3, 0, '13800000001');
INSERT INTO recipients VALUES(4, 0, '13800000009');
INSERT INTO outcomes VALUES(3, '13800000001', 'delivered', 0, '', 1);
INSERT INTO outcomes VALUES(3, '13800000002', 'refused', 303, 'refused number', 0);
INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, recipient) VALUES('1001', 'demo', 3, '13800000001', 'DELIVRD', 1, 0);
PRAGMA user_version=2;
)sql");
  {
    gatewaysim::Store store(path.string());
    auto messages = store.RecentMessages(10);
    ASSERT_EQ(messages.size(), 2u);
    const gatewaysim::StoredMessage& bare = messages[0];
    EXPECT_EQ(bare.msg, "bare");
    ASSERT_EQ(bare.outcomes.size(), 1u);
    EXPECT_EQ(bare.outcomes[0].mobile, "13800000009");
    EXPECT_EQ(bare.outcomes[0].outcome, "delivered");
    const gatewaysim::StoredMessage& two = messages[1];
    EXPECT_EQ(two.recipients, (std::vector<std::string>{"13800000001", "13800000002"}));
    ASSERT_EQ(two.outcomes.size(), 2u);
    EXPECT_EQ(two.outcomes[0].mobile, "13800000001");
    EXPECT_EQ(two.outcomes[0].outcome, "delivered");
    EXPECT_EQ(two.outcomes[0].reportCount, 1);
    ASSERT_EQ(two.outcomes[0].reports.size(), 1u);
    EXPECT_EQ(two.outcomes[0].reports[0].status, "DELIVRD");
    EXPECT_EQ(two.outcomes[1].mobile, "13800000002");
    EXPECT_EQ(two.outcomes[1].outcome, "refused");
    EXPECT_EQ(two.outcomes[1].code, 303);
    EXPECT_EQ(two.outcomes[1].text, "refused number");
    EXPECT_EQ(two.outcomes[1].reportCount, 0);
    EXPECT_TRUE(two.outcomes[1].reports.empty());

    EXPECT_EQ(store.AddReport(3, "13800000002", 1, "UNDELIV", 5), gatewaysim::ReportAdded::kAdded);
    messages = store.RecentMessages(10);
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(messages[1].outcomes.size(), 2u);
    EXPECT_EQ(messages[1].outcomes[1].reportCount, 1);
    ASSERT_EQ(messages[1].outcomes[1].reports.size(), 1u);
    EXPECT_EQ(messages[1].outcomes[1].reports[0].status, "UNDELIV");
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 5);
  }
  {
    gatewaysim::Database db(path.string());
    auto version = db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(version.Step());
    EXPECT_EQ(version.Int(0), gatewaysim::SchemaVersion());
  }
  RemoveDatabase(path);
}

// A file of schema version 3, when an upload's bytes were in its row: its
// uploads stay readable where they are, whole, by piece, by the views; a
// new upload goes to a private file in a private folder beside the database,
// written as it arrives; a pending upload that is not stored, a reset, and
// a stray left by a killed process leave no file behind.
TEST(StoreSchema, UploadsOfAVersion3FileStayReadableAndNewOnesGoToFiles) {
  const fs::path path = FileMadeWith("v3.db", kTablesOfVersions3To5 + R"sql(
CREATE INDEX messages_of_corp ON messages(corp_id, id);
CREATE INDEX recipients_by_mobile ON recipients(mobile);
INSERT INTO uploads(token, corp_id, login_name, file_name, name, content_type, data, created)
  VALUES('00000000000000000000000000000003', '1001', 'demo', 'C:\old.txt', 'old.txt', 'text/plain',
         CAST('bytes of version 3' AS BLOB), 1);
PRAGMA user_version=3;
)sql");
  const std::string oldToken = "00000000000000000000000000000003";
  const fs::path folder = path.string() + "-uploads";
  const auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A file no row names, left by a process killed half-way, an hour ago;
  // and one as young as an upload another process is writing.
  fs::create_directory(folder);
  const fs::path stray = folder / "11111111111111111111111111111111";
  const fs::path young = folder / "22222222222222222222222222222222";
  std::ofstream(stray) << "half";
  std::ofstream(young) << "half";
  fs::last_write_time(stray, fs::last_write_time(stray) - std::chrono::hours(1));
  const std::string newToken = "0123456789abcdef0123456789abcdef";
  {
    gatewaysim::Store store(path.string());
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(young));
    fs::remove(young);
    EXPECT_EQ(modeOf(folder), 0700u);

    const auto old = store.FindUpload(oldToken, true);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->data, "bytes of version 3");
    EXPECT_EQ(old->size, 18);
    std::string piece;
    ASSERT_TRUE(store.ReadUploadPiece(oldToken, 6, 2, piece));
    EXPECT_EQ(piece, "of");
    const auto recent = store.RecentUploads(10);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].size, 18);
    EXPECT_EQ(recent[0].name, "old.txt");

    {
      // Written and dropped: nothing stays.
      auto dropped = store.BeginUpload("33333333333333333333333333333333");
      dropped->Write("never stored");
    }
    gatewaysim::StoredUpload upload;
    upload.token = newToken;
    upload.corpId = "1001";
    upload.loginName = "demo";
    upload.fileName = upload.name = "new.txt";
    upload.contentType = "text/plain";
    auto pending = store.BeginUpload(newToken);
    pending->Write("new bytes, ");
    pending->Write("in two blocks");
    store.AddUpload(upload, *pending);
    pending.reset();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{newToken});
    EXPECT_EQ(modeOf(folder / newToken), 0600u);
    const auto added = store.FindUpload(newToken, true);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->data, "new bytes, in two blocks");
    EXPECT_EQ(added->size, 24);
    ASSERT_TRUE(store.ReadUploadPiece(newToken, 4, 5, piece));
    EXPECT_EQ(piece, "bytes");
    ASSERT_TRUE(store.ReadUploadPiece(newToken, 20, 100, piece));
    EXPECT_EQ(piece, "ocks");
    EXPECT_EQ(store.Uploads().size(), 2u);
  }
  {
    gatewaysim::Database db(path.string());
    auto version = db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(version.Step());
    EXPECT_EQ(version.Int(0), gatewaysim::SchemaVersion());
  }
  {
    // Opened again: both still there; a reset takes both, and the file.
    gatewaysim::Store store(path.string());
    ASSERT_EQ(store.Uploads().size(), 2u);
    std::string piece;
    ASSERT_TRUE(store.ReadUploadPiece(newToken, 0, 3, piece));
    EXPECT_EQ(piece, "new");
    store.Reset("");
    EXPECT_TRUE(store.Uploads().empty());
    EXPECT_FALSE(store.ReadUploadPiece(newToken, 0, 3, piece));
    EXPECT_TRUE(fs::is_empty(folder));
  }
  RemoveDatabase(path);
}

// The tables, indexes and views of a database file, as "type name" lines
// in name order.
std::vector<std::string> SchemaObjects(const fs::path& path) {
  gatewaysim::Database db(path.string());
  auto objects = db.Prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY name");
  std::vector<std::string> names;
  while (objects.Step()) names.push_back(objects.Text(0));
  return names;
}

// The tables and indexes that versions 4 and 5 of the schema wrote alike.
const std::string kTablesOfVersions4And5 = kTablesOfVersions3To5 + R"sql(
ALTER TABLE uploads ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE uploads ADD COLUMN in_file INTEGER NOT NULL DEFAULT 0;
)sql";

// A database file as a new store makes it, to hold an upgraded one against.
fs::path NewStoreFile(const std::string& name) {
  const fs::path path = TempFile(name);
  RemoveDatabase(path);
  gatewaysim::Store store(path.string());
  return path;
}

// A file of schema version 4, with the two indexes that only the test API
// read: upgraded, they are gone (the file then holds what a new one does),
// and every read they served finds the same rows without them: messages by
// recipient and by CorpID, counts per CorpID, a report added for a mobile
// of a message of two, a reset of one CorpID; ids go on after the old ones.
TEST(StoreSchema, AVersion4FileLosesTheIndexesOnlyTheTestApiReadAndReadsAlike) {
  const fs::path path = FileMadeWith("v4.db", kTablesOfVersions4And5 + R"sql(
CREATE INDEX messages_of_corp ON messages(corp_id, id);
CREATE INDEX recipients_by_mobile ON recipients(mobile);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(7, '1001', 'demo', 'normal', 'to two', 1, 1);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(8, '2002', 'other', 'long', 'to one', 2, 2);
INSERT INTO recipients VALUES(7, 0, '13800000001', 'delivered', 0, '', 1);
INSERT INTO recipients VALUES(7, 1, '13800000002', 'delivered', 0, '', 0);
INSERT INTO recipients VALUES(8, 0, '13800000002', 'delivered', 0, '', 2);
INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, recipient) VALUES('1001', 'demo', 7, '13800000001', 'DELIVRD', 1, 0);
INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, part, parts, recipient) VALUES('2002', 'other', 8, '13800000002', 'DELIVRD', 2, 1, 2, 0);
INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, part, parts, recipient, fetched) VALUES('2002', 'other', 8, '13800000002', 'DELIVRD', 2, 2, 2, 0, 1);
UPDATE sqlite_sequence SET seq = 8 WHERE name = 'messages';
PRAGMA user_version=4;
)sql");
  const fs::path fresh = NewStoreFile("v5-fresh.db");
  {
    gatewaysim::Store store(path.string());
    const auto ids = [&store](const gatewaysim::MessageFilter& filter) {
      std::vector<std::int64_t> found;
      for (const auto& m : store.FindMessages(filter, {})) found.push_back(m.id);
      return found;
    };
    gatewaysim::MessageFilter to;
    to.to = "13800000002";
    EXPECT_EQ(ids(to), (std::vector<std::int64_t>{7, 8}));
    to.to = "13800000001";
    EXPECT_EQ(ids(to), (std::vector<std::int64_t>{7}));
    to.to = "1380000000";  // a prefix is not a recipient
    EXPECT_TRUE(ids(to).empty());
    gatewaysim::MessageFilter corp;
    corp.corpId = "2002";
    EXPECT_EQ(ids(corp), (std::vector<std::int64_t>{8}));

    const gatewaysim::StoreCounts other = store.Counts("2002", 10);
    EXPECT_EQ(other.messages, 1);
    EXPECT_EQ(other.recipients, 1);
    EXPECT_EQ(other.parts, 2);
    EXPECT_EQ(other.reportsDue, 1);
    EXPECT_EQ(other.reportsFetched, 1);
    const gatewaysim::StoreCounts all = store.Counts("", 10);
    EXPECT_EQ(all.messages, 2);
    EXPECT_EQ(all.recipients, 3);
    EXPECT_EQ(all.parts, 4);

    // The second recipient of message 7, found by its mobile.
    EXPECT_EQ(store.AddReport(7, "13800000002", 1, "UNDELIV", 5), gatewaysim::ReportAdded::kAdded);
    EXPECT_EQ(store.AddReport(7, "13800000003", 1, "UNDELIV", 5),
              gatewaysim::ReportAdded::kNoRecipient);
    corp.corpId = "1001";
    const auto seven = store.FindMessages(corp, {});
    ASSERT_EQ(seven.size(), 1u);
    ASSERT_EQ(seven[0].outcomes.size(), 2u);
    EXPECT_EQ(seven[0].outcomes[0].reportCount, 1);
    EXPECT_EQ(seven[0].outcomes[1].reportCount, 1);
    ASSERT_EQ(seven[0].outcomes[1].reports.size(), 1u);
    EXPECT_EQ(seven[0].outcomes[1].reports[0].status, "UNDELIV");

    store.Reset("2002");
    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(store.Counts("2002", 10).recipients, 0);
    EXPECT_EQ(store.Counts("1001", 10).recipients, 2);
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 9);
  }
  EXPECT_EQ(SchemaObjects(path), SchemaObjects(fresh));
  EXPECT_EQ(SchemaObjects(path),
            (std::vector<std::string>{
                "table incoming", "index incoming_pending", "table message_ids",
                "trigger message_ids_of_deleted", "table messages", "table recipients",
                "table reports", "index reports_of_recipient", "index reports_pending",
                "index sqlite_autoindex_uploads_1", "table sqlite_sequence", "table uploads"}));
  RemoveDatabase(fresh);
  RemoveDatabase(path);
}

// A file of schema version 5, whose AUTOINCREMENT sequence is ahead of its
// messages (ids 5 to 10 were given to messages a reset deleted): upgraded,
// new ids go on after 10, and neither an orphan report's id nor an id a
// reset deletes is given again, after the file is opened again too.
TEST(StoreSchema, IdsOfAVersion5FileGoOnAfterItsSequence) {
  const fs::path path = FileMadeWith("v5.db", kTablesOfVersions4And5 + R"sql(
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(3, '1001', 'demo', 'normal', 'three', 1, 1);
INSERT INTO messages(id, corp_id, login_name, kind, msg, created, parts) VALUES(4, '1001', 'demo', 'normal', 'four', 2, 1);
INSERT INTO recipients VALUES(3, 0, '13800000001', 'delivered', 0, '', 0);
INSERT INTO recipients VALUES(4, 0, '13800000001', 'delivered', 0, '', 0);
UPDATE sqlite_sequence SET seq = 10 WHERE name = 'messages';
PRAGMA user_version=5;
)sql");
  const fs::path fresh = NewStoreFile("v6-fresh.db");
  {
    gatewaysim::Store store(path.string());
    const auto old = store.RecentMessages(10);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0].id, 4);
    EXPECT_EQ(old[0].msg, "four");
    EXPECT_EQ(old[1].id, 3);
    EXPECT_EQ(old[0].recipients, std::vector<std::string>{"13800000001"});
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 11);
    gatewaysim::StoredMessage orphaned = Message("1001", "13800000002");
    orphaned.outcomes[0].reports[0].orphan = true;
    EXPECT_EQ(store.AddMessage(orphaned), 12);
    const auto stored = store.RecentMessages(1);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].outcomes.size(), 1u);
    ASSERT_EQ(stored[0].outcomes[0].reports.size(), 1u);
    EXPECT_EQ(stored[0].outcomes[0].reports[0].reportedId, 13);
    EXPECT_EQ(store.AddMessage(Message("2002", "13800000003")), 14);
    store.Reset("2002");
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 15);
    store.Reset("");
    EXPECT_TRUE(store.Messages().empty());
  }
  {
    gatewaysim::Store store(path.string());
    EXPECT_EQ(store.AddMessage(Message("1001", "13800000001")), 16);
  }
  {
    gatewaysim::Database db(path.string());
    auto version = db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(version.Step());
    EXPECT_EQ(version.Int(0), gatewaysim::SchemaVersion());
  }
  EXPECT_EQ(SchemaObjects(path), SchemaObjects(fresh));
  RemoveDatabase(fresh);
  RemoveDatabase(path);
}

// The test API over HTTP, as a test suite would call it.
class TestApiTest : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = StartSimulator(); }

  httplib::Client Http() const { return httplib::Client(simulator_->BaseAddress()); }
  json Get(const std::string& path, int status = 200) {
    auto res = Http().Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }
  json Post(const std::string& path, const json& body, int status = 200) {
    auto res = Http().Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    return json::parse(res->body);
  }
  std::string Send(const std::string& corp, const std::string& login, const std::string& password,
                   const std::string& mobs, const std::string& text) {
    return ClientFor(*simulator_).PutMt(corp, login, password, "2", mobs, "", text, "", "", "");
  }

  std::unique_ptr<gatewaysim::Simulator> simulator_;
};

TEST_F(TestApiTest, MessagesAreFoundByRecipientCorpIdTextAndKind) {
  ASSERT_EQ(Send("1001", "demo", "demo123", "13800000001,13800000002", "hello 1"), "100 1");
  ASSERT_EQ(Send("1002", "测试员", "mima8888", "13800000001", "你好 2"), "100 2");
  struct Case {
    const char* query;
    std::vector<int> ids;
    bool more = false;  // more match than the limit let through
  };
  const Case cases[] = {
      {"", {1, 2}},
      {"?to=13800000001", {1, 2}},
      {"?to=13800000002", {1}},
      {"?corp=1002", {2}},
      {"?text=%E4%BD%A0%E5%A5%BD", {2}},  // 你好
      {"?text=hello&corp=1002", {}},
      {"?kind=long", {}},
      {"?kind=normal&limit=1", {1}, true},
      {"?limit=2", {1, 2}},
      {"?to=13800000002&limit=1", {1}},
      {"?since=0", {1, 2}},
      {"?since=4102444800", {}},  // 2100-01-01
  };
  for (const Case& c : cases) {
    const json reply = Get(std::string("/sim/api/messages") + c.query);
    std::vector<int> ids;
    for (const json& m : reply["messages"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(reply["more"], c.more) << c.query;
  }
  const json first = Get("/sim/api/messages?to=13800000002")["messages"][0];
  EXPECT_EQ(first["text"], "hello 1");
  EXPECT_EQ(first["parts"], 1);
  ASSERT_EQ(first["recipients"].size(), 2u);
  EXPECT_EQ(first["recipients"][1]["mobile"], "13800000002");
  EXPECT_EQ(first["recipients"][1]["outcome"], "failed");
  EXPECT_EQ(first["recipients"][1]["reports"][0]["status"], "UNDELIV");
  EXPECT_EQ(Get("/sim/api/messages?since=yesterday", 400)["error"],
            "since: Unix seconds or \"YYYY-MM-DD HH:MM:SS\", not \"yesterday\"");
}

// A report due in 30 s comes at once when the clock moves 30 s; a challenge
// moved past its lifetime is refused as expired.
TEST_F(TestApiTest, TheClockMovesReportsAndChallengeLifetimes) {
  const auto gateway = ClientFor(*simulator_);
  ASSERT_EQ(Send("1001", "demo", "demo123", "13800000006", "late"), "100 1");
  EXPECT_EQ(gateway.GetReport("1001", "demo", "demo123"), "101 no reports");
  EXPECT_EQ(Get("/sim/api/counts")["reports"], (json{{"pending", 1}, {"due", 0}, {"fetched", 0}}));
  const json moved = Post("/sim/api/clock", {{"advance", 30}});
  EXPECT_EQ(moved["offset"], 30.0);
  EXPECT_EQ(Get("/sim/api/clock")["offset"], 30.0);
  EXPECT_EQ(Get("/sim/api/counts")["reports"], (json{{"pending", 0}, {"due", 1}, {"fetched", 0}}));
  EXPECT_EQ(gateway.GetReport("1001", "demo", "demo123").rfind("100 1\n1|13800000006|DELIVRD|", 0),
            0u);

  httplib::Client http = Http();
  const RawChallenge challenge = FetchRawChallenge(http);
  Post("/sim/api/clock", {{"advance", 301}});
  auto res =
      http.Get("/sms/getReport/?" + CredentialFields(challenge), {{"Cookie", challenge.cookie}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "213 challenge expired");

  for (const json& bad : {json{{"advance", -1}}, json{{"advance", "soon"}}, json::object()}) {
    EXPECT_TRUE(Post("/sim/api/clock", bad, 400).contains("error")) << bad.dump();
  }
  EXPECT_EQ(Get("/sim/api/clock")["offset"], 331.0);
}

// Two tests on one simulator, each with its CorpID: a reset of one leaves
// the other's messages, reports, incoming messages and journal entries.
TEST_F(TestApiTest, AResetOfOneCorpIdKeepsTheOthers) {
  ASSERT_EQ(Send("1001", "demo", "demo123", "13800000001", "one"), "100 1");
  ASSERT_EQ(Send("1002", "测试员", "mima8888", "13800000001,13800000002", "two"), "100 2");
  httplib::Client http = Http();
  ASSERT_EQ(http.Post("/sim/mo", "CorpID=1002&Mobile=13800138000&Text=hi",
                      "application/x-www-form-urlencoded")
                ->body.rfind("100 ", 0),
            0u);
  ASSERT_EQ(http.Post("/sim/faults", "fault=report:delay=1", "application/x-www-form-urlencoded")
                ->body.rfind("100 ", 0),
            0u);

  const json reset = Post("/sim/api/reset", {{"corp", "1001"}});
  EXPECT_EQ(reset["reset"], "1001");
  EXPECT_EQ(reset["faultsCleared"], 0);
  const json one = Get("/sim/api/counts?corp=1001");
  EXPECT_EQ(one["messages"], 0);
  EXPECT_EQ(one["reports"]["due"], 0);
  const json two = Get("/sim/api/counts?corp=1002");
  EXPECT_EQ(two["messages"], 1);
  EXPECT_EQ(two["recipients"], 2);
  EXPECT_EQ(two["reports"]["due"], 2);
  EXPECT_EQ(two["incoming"]["waiting"], 1);
  EXPECT_TRUE(Get("/sim/api/requests?corp=1001")["requests"].empty());
  EXPECT_EQ(Get("/sim/api/requests?corp=1002")["requests"].size(), 1u);
  EXPECT_EQ(simulator_->faults().List().size(), 1u);

  // Everything: faults too; ids go on from where they were.
  EXPECT_EQ(Post("/sim/api/reset", json::object())["faultsCleared"], 1);
  EXPECT_EQ(Get("/sim/api/counts")["messages"], 0);
  EXPECT_TRUE(simulator_->faults().List().empty());
  EXPECT_EQ(Send("1001", "demo", "demo123", "13800000001", "three"), "100 3");
}

TEST_F(TestApiTest, AReportIsMadeDueNow) {
  ASSERT_EQ(Send("1001", "demo", "demo123", "13800000003", "silent"), "100 1");
  const auto gateway = ClientFor(*simulator_);
  EXPECT_EQ(gateway.GetReport("1001", "demo", "demo123"), "101 no reports");
  const json made =
      Post("/sim/api/report", {{"message", 1}, {"mobile", "13800000003"}, {"status", "REJECTD"}});
  EXPECT_EQ(made["report"]["status"], "REJECTD");
  EXPECT_EQ(gateway.GetReport("1001", "demo", "demo123").rfind("100 1\n1|13800000003|REJECTD|", 0),
            0u);
  const json stored = Get("/sim/api/messages")["messages"][0]["recipients"][0]["reports"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["fetched"], true);

  struct Case {
    json body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{{"message", 9}, {"mobile", "13800000003"}}, 404, "no message 9"},
      {{{"message", 1}, {"mobile", "13800000001"}}, 400, "message 1 was not sent to 13800000001"},
      {{{"message", 1}, {"mobile", "13800000003"}, {"part", 2}}, 400, "message 1 has no part 2"},
      {{{"message", 1}, {"mobile", "13800000003"}, {"status", "ok|x"}},
       400,
       "status: 1 to 20 of A-Z, 0-9 and _, not \"ok|x\""},
      {{{"mobile", "13800000003"}}, 400, "message must be the message id, a number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post("/sim/api/report", c.body, c.status)["error"], c.error) << c.body.dump();
  }
}

// The journal keeps what a request sent, with a password sent in the clear
// hidden, and says why a digest was refused.
TEST_F(TestApiTest, TheJournalHidesSecretsAndExplainsARefusedDigest) {
  const auto gateway = ClientFor(*simulator_);
  EXPECT_EQ(gateway.GetReport("1001", "demo", "demo123"), "101 no reports");
  httplib::Client http = Http();
  const RawChallenge challenge = FetchRawChallenge(http);
  auto res = http.Get(std::string("/sms/getMo/?CorpID=1001&LoginName=demo&Password=demo123") +
                          "&MD5str=" + challenge.md5str + "&MsgFormat=2",
                      {{"Cookie", challenge.cookie}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "203 wrong password digest");

  const json requests = Get("/sim/api/requests")["requests"];
  ASSERT_EQ(requests.size(), 4u);  // two challenges, two queries
  const json& good = requests[1];
  EXPECT_EQ(good["path"], "/sms/getReport/");
  EXPECT_EQ(good["account"], "1001/demo");
  EXPECT_EQ(good["fields"]["LoginName"], "demo");
  EXPECT_EQ(good["fields"]["Password"].get<std::string>().size(), 32u);  // the digest is kept
  EXPECT_EQ(good["reply"], "101 no reports");
  EXPECT_TRUE(good["digest"].is_null());
  const json& bad = requests[3];
  EXPECT_EQ(bad["fields"]["Password"], "(hidden)");
  EXPECT_TRUE(bad["account"].is_null());
  EXPECT_EQ(bad["digest"]["mistakes"], "password-itself");
  EXPECT_EQ(bad["digest"]["explanation"], "Password holds the password itself");
  for (const auto* path : {"/sim/api/requests", "/sim/api/requests.har", "/sim/state"}) {
    auto listing = http.Get(path);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->body.find("demo123"), std::string::npos) << path;
  }
}

TEST_F(TestApiTest, RequestsTheApiRefuses) {
  httplib::Client http = Http();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* type;
    int status;
  };
  const Case cases[] = {
      {"POST", "/sim/api/reset", "{}", "application/x-www-form-urlencoded", 415},
      {"POST", "/sim/api/reset", "{\"corp\":", "application/json", 400},
      {"POST", "/sim/api/reset", "[1]", "application/json", 400},
      {"GET", "/sim/api/reset", "", "", 405},
      {"GET", "/sim/api/messages?limit=0", "", "", 400},
  };
  for (const Case& c : cases) {
    auto res =
        std::string(c.method) == "GET" ? http.Get(c.path) : http.Post(c.path, c.body, c.type);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body << ": " << res->body;
  }
  // The admin rules: a Host that is not loopback (a page elsewhere whose
  // name was made to point here) and a POST from another origin.
  auto host = http.Get("/sim/api/counts", {{"Host", "evil.example"}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403);
  auto origin =
      http.Post("/sim/api/reset", {{"Origin", "http://evil.example"}}, "{}", "application/json");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->status, 403);
}

// A reset waits for the requests in progress, and gives up after its wait.
TEST(RequestGate, AResetWaitsForTheRequestsInside) {
  gatewaysim::RequestGate gate;
  bool worked = false;
  {
    auto inside = gate.Enter();
    EXPECT_FALSE(gate.WhenEmpty(std::chrono::milliseconds(20), [&] { worked = true; }));
    EXPECT_FALSE(worked);
    std::thread leave([pass = std::move(inside)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto gone = std::move(pass);
    });
    EXPECT_TRUE(gate.WhenEmpty(std::chrono::seconds(10), [&] { worked = true; }));
    leave.join();
  }
  EXPECT_TRUE(worked);
  auto again = gate.Enter();  // open again
}

}  // namespace
