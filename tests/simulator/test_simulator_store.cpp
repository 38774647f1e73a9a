// The protocol service's own parts: the challenge book's order, the store's
// limit, the multipart reader's framing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "http/MultipartForm.h"
#include "http/Wire.h"
#include "protocol/Challenges.h"
#include "protocol/Replies.h"
#include "store/GroupCommit.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// The reply code Consume() refuses with; 0 when it accepts.
int ConsumeCode(gatewaysim::ChallengeBook& book, const std::string& challenge,
                const std::string& session) {
  try {
    book.Consume(challenge, session);
    return 0;
  } catch (const gatewaysim::Refusal& refusal) {
    return refusal.code;
  }
}

TEST(ChallengeBook, OldestGoAtTheCapAndExpiredOnesLeaveFromTheFront) {
  gatewaysim::ManualClock clock(1'000'000);
  gatewaysim::ChallengeBook book(clock, 3);
  const std::string a = book.Issue("s"), b = book.Issue("s"), c = book.Issue("s");
  const std::string d = book.Issue("s");  // over the cap: a goes, not a fresh one
  EXPECT_EQ(book.size(), 3u);
  EXPECT_EQ(ConsumeCode(book, a, "s"), gatewaysim::kChallengeUnknown);
  EXPECT_EQ(ConsumeCode(book, c, "other"), gatewaysim::kChallengeNotThisSession);
  EXPECT_EQ(ConsumeCode(book, b, "s"), 0);
  EXPECT_EQ(ConsumeCode(book, b, "s"), gatewaysim::kChallengeReused);

  clock.Advance(301);
  EXPECT_EQ(ConsumeCode(book, c, "s"), gatewaysim::kChallengeExpired);
  // Kept a second lifetime to be told expired, then forgotten as new ones come.
  clock.Advance(300);
  const std::string fresh = book.Issue("s");
  EXPECT_EQ(book.size(), 1u);
  EXPECT_EQ(ConsumeCode(book, d, "s"), gatewaysim::kChallengeUnknown);
  EXPECT_EQ(ConsumeCode(book, fresh, "s"), 0);
  EXPECT_EQ(ConsumeCode(book, "", "s"), gatewaysim::kChallengeMissing);
}

std::string SubmitThrough(httplib::Client& client, const std::string& msg) {
  const RawChallenge c = FetchRawChallenge(client);
  auto res = client.Post("/sms/putMt/", {{"Cookie", c.cookie}},
                         CredentialFields(c) + "&Mobs=13800138000&Msg=" + Form(msg),
                         "application/x-www-form-urlencoded");
  return res ? res->body : "no reply";
}

// Writes queued while the database is held go into one commit together; the
// one that fails (a duplicate of a unique value) is rolled back alone, and
// every other write of its batch is kept once, not twice.
TEST(SimulatorGroupCommit, AFailedWriteIsRolledBackAloneAndTheOthersAreKeptOnce) {
  gatewaysim::Database db("");
  db.Execute("CREATE TABLE t(x INTEGER NOT NULL UNIQUE)");
  std::mutex dbMutex;
  int commits = 0;
  std::vector<std::future<bool>> failed;
  {
    gatewaysim::GroupCommit group(db, dbMutex, [&] { ++commits; });
    std::vector<std::promise<bool>> outcomes(5);
    for (auto& o : outcomes) failed.push_back(o.get_future());
    {
      std::lock_guard<std::mutex> hold(dbMutex);
      // 2 twice: the second one fails.
      const int values[] = {1, 2, 2, 3, 4};
      for (int i = 0; i < 5; ++i) {
        group.Add(
            [&db, value = values[i]] {
              db.Prepare("INSERT INTO t(x) VALUES(" + std::to_string(value) + ")").Run();
            },
            [&outcomes, i](std::exception_ptr error) { outcomes[i].set_value(error != nullptr); });
      }
    }
    for (auto& f : failed) f.wait();
  }
  std::vector<bool> seen;
  for (auto& f : failed) seen.push_back(f.get());
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, false, false}));
  std::vector<std::int64_t> rows;
  auto select = db.Prepare("SELECT x FROM t ORDER BY x");
  while (select.Step()) rows.push_back(select.Int(0));
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The first write may have been taken alone, before the others queued.
  EXPECT_GE(commits, 1);
  EXPECT_LE(commits, 2);
}

TEST(SimulatorStoreLimit, AFullStoreRefusesAndKeepsEverythingAcknowledged) {
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "database file" : "in memory");
    const fs::path db =
        fs::temp_directory_path() / ("morvix-full-" + std::to_string(::getpid()) + ".db");
    fs::remove(db);
    gatewaysim::Options options = TestOptions();
    options.databasePath = inFile ? db.string() : "";
    options.maxStoreBytes = 256u << 10;
    auto simulator = StartSimulatorWith(options);
    httplib::Client client(simulator->BaseAddress());

    std::map<std::int64_t, std::string> acknowledged;
    std::string refusal;
    for (int i = 0; i < 500 && refusal.empty(); ++i) {
      const std::string msg = "message " + std::to_string(i) + " " + std::string(3000, 'm');
      const std::string reply = SubmitThrough(client, msg);
      if (reply.rfind("100 ", 0) == 0) {
        acknowledged[std::stoll(reply.substr(4))] = msg;
      } else {
        refusal = reply;
      }
    }
    EXPECT_EQ(refusal, "507 store full: nothing was stored");
    EXPECT_GT(acknowledged.size(), 10u);
    // An upload is refused the same way; queries still work.
    EXPECT_EQ(UploadAs(client, "big.png", "image/png", std::string(300u << 10, 'u')),
              "507 store full: nothing was stored");

    auto check = [&](gatewaysim::Simulator& s) {
      const auto messages = s.store().Messages();
      ASSERT_EQ(messages.size(), acknowledged.size());
      for (const auto& m : messages) EXPECT_EQ(acknowledged.at(m.id), m.msg);
      EXPECT_TRUE(s.store().Uploads().empty());
    };
    check(*simulator);
    if (inFile) {
      simulator.reset();
      gatewaysim::Options again = TestOptions();
      again.databasePath = db.string();
      auto restarted = StartSimulatorWith(again);
      check(*restarted);
    }
    simulator.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-uploads"})
      fs::remove_all(db.string() + suffix);
  }
}

gatewaysim::StoredMessage MessageTo(const std::string& mobile) {
  gatewaysim::StoredMessage m;
  m.corpId = kDemoCorp;
  m.loginName = kDemoLogin;
  m.kind = "normal";
  m.mobs = mobile;
  m.recipients = {mobile};
  return m;
}

TEST(SimulatorStoreIds, AMessageIdIsNeverGivenOutTwiceForADatabase) {
  // In memory: from the first id asked for, rising.
  {
    gatewaysim::Store store(gatewaysim::StoreSettings{"", {}, 0, 5000});
    EXPECT_EQ(store.AddMessage(MessageTo("13800138000")), 5000);
    EXPECT_EQ(store.AddMessage(MessageTo("13800138000")), 5001);
  }
  // A file: opened again with another first id, it goes on from its own;
  // with every message deleted, it still does not start over.
  const fs::path db =
      fs::temp_directory_path() / ("morvix-ids-" + std::to_string(::getpid()) + ".db");
  for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) fs::remove_all(db.string() + suffix);
  {
    gatewaysim::Store store(gatewaysim::StoreSettings{db.string(), {}, 0, 7000});
    EXPECT_EQ(store.AddMessage(MessageTo("13800138000")), 7000);
  }
  {
    gatewaysim::Store store(gatewaysim::StoreSettings{db.string(), {}, 0, 100});
    EXPECT_EQ(store.AddMessage(MessageTo("13800138000")), 7001);
  }
  gatewaysim::Database(db.string()).Execute("DELETE FROM messages");
  {
    gatewaysim::Store store(db.string());
    EXPECT_EQ(store.AddMessage(MessageTo("13800138000")), 7002);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) fs::remove_all(db.string() + suffix);
}

TEST(MultipartForm, FramingIsReadOrRefused) {
  struct Case {
    const char* what;
    std::string contentType, body;
    std::vector<std::string> names;  // empty: refused
    std::string firstContent;
  };
  const Case cases[] = {
      {"two parts",
       "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz\r\n"
       "Content-Disposition: form-data; name=\"F\"; filename=\"a;b.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nline\r\n--xy\r\n\r\n--xyz--\r\n",
       {"a", "F"},
       "1"},
      {"quoted boundary, preamble, padding",
       "Multipart/Form-Data; boundary=\"q r\"",
       "preamble\r\n--q r  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--q r--",
       {"a"},
       ""},
      {"no closing delimiter",
       "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"F\"\r\n\r\nunterminated",
       {},
       ""},
      {"no opening delimiter", "multipart/form-data; boundary=x", "hello", {}, ""},
      {"header without colon",
       "multipart/form-data; boundary=x",
       "--x\r\nbroken\r\n\r\n1\r\n--x--",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto boundary = gatewaysim::MultipartBoundary(c.contentType);
    ASSERT_TRUE(boundary.has_value());
    if (c.names.empty()) {
      EXPECT_THROW(gatewaysim::ParseMultipart(c.body, *boundary), gatewaysim::BadRequest);
      continue;
    }
    const auto parts = gatewaysim::ParseMultipart(c.body, *boundary);
    std::vector<std::string> names;
    for (const auto& part : parts) names.emplace_back(part.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(parts.at(0).content, c.firstContent);
    if (parts.size() > 1) {
      EXPECT_EQ(parts[1].fileName, "a;b.txt");
      EXPECT_EQ(parts[1].contentType, "text/plain");
      EXPECT_EQ(parts[1].content, "line\r\n--xy\r\n");
    }
  }
  EXPECT_FALSE(gatewaysim::MultipartBoundary("application/x-www-form-urlencoded"));
  EXPECT_FALSE(gatewaysim::MultipartBoundary("multipart/form-data"));
}

// The same bodies fed a piece at a time, in pieces of every size from one
// byte to the whole: the same parts, and the same refusals. The file part's
// content holds what a delimiter begins with, so a piece that ends inside
// it must be held back, not written out or taken for the end.
TEST(MultipartForm, ReadInPiecesOfAnySizeGivesTheSameParts) {
  const std::string file = "line\r\n--xy\r\n-\r\n--x\r\r\n--xy";
  const std::string body =
      "preamble\r\n--xyz\r\nContent-Disposition: form-data; name=\"CorpID\"\r\n\r\n1001\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"F\"; filename=\"a.bin\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      file + "\r\n--xyz\r\nContent-Disposition: form-data; name=\"F\"\r\n\r\nsecond\r\n--xyz--";
  struct Sink : gatewaysim::FilePartSink {
    std::string* out;
    explicit Sink(std::string* o) : out(o) {}
    void Write(std::string_view bytes) override { out->append(bytes); }
  };
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::string written;
    gatewaysim::StreamedForm form("xyz", "F", std::make_unique<Sink>(&written));
    for (std::size_t at = 0; at < body.size(); at += piece) {
      form.Consume(std::string_view(body).substr(at, piece));
    }
    form.Finish();
    ASSERT_FALSE(form.Error());
    EXPECT_EQ(written, file);
    EXPECT_EQ(form.taken(), body.size());
    ASSERT_EQ(form.parts().size(), 3u);
    ASSERT_NE(form.Value("CorpID"), nullptr);
    EXPECT_EQ(*form.Value("CorpID"), "1001");
    // Only the first part of the file's name goes on; a later one is a value.
    ASSERT_NE(form.FilePart(), nullptr);
    EXPECT_EQ(form.FilePart()->fileName, "a.bin");
    EXPECT_EQ(form.FilePart()->contentType, "image/png");
    EXPECT_EQ(form.FilePart()->size, file.size());
    ASSERT_NE(form.Value("F"), nullptr);
    EXPECT_EQ(*form.Value("F"), "second");
  }
  // Broken framing is refused however it arrives.
  const char* broken[] = {"--xyz\r\nContent-Disposition: form-data; name=\"F\"\r\n\r\nunterminated",
                          "hello", "--xyz\r\nbroken\r\n\r\n1\r\n--xyz--", "--xyz", "--xyz x\r\n"};
  for (const char* text : broken) {
    const std::string whole = text;
    SCOPED_TRACE(whole);
    EXPECT_THROW(gatewaysim::ParseMultipart(whole, "xyz"), gatewaysim::BadRequest);
    for (std::size_t piece = 1; piece <= whole.size(); ++piece) {
      gatewaysim::StreamedForm form("xyz", "F", nullptr);
      for (std::size_t at = 0; at < whole.size(); at += piece) {
        form.Consume(std::string_view(whole).substr(at, piece));
      }
      form.Finish();
      EXPECT_TRUE(form.Error()) << "pieces of " << piece;
    }
  }
  // Values beyond their limit are refused, not kept.
  gatewaysim::StreamedForm form("xyz", "F", nullptr);
  form.Consume("--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n");
  form.Consume(std::string(gatewaysim::StreamedForm::kValueLimit + 100, 'v'));
  EXPECT_TRUE(form.Error());
}

// An upload written block by block and stored, in memory and in a database
// file with either sync mode: read back whole and by piece, the same bytes;
// only a file store has a folder of files, and a pending upload never
// stored leaves nothing.
TEST(SimulatorStorage, AnUploadWrittenInBlocksReadsBackTheSameInEveryStore) {
  struct Case {
    const char* what;
    bool inFile;
    gatewaysim::SyncMode sync;
  };
  const Case cases[] = {{"in memory", false, gatewaysim::SyncMode::kNormal},
                        {"a file, sync normal", true, gatewaysim::SyncMode::kNormal},
                        {"a file, sync full", true, gatewaysim::SyncMode::kFull}};
  const fs::path db =
      fs::temp_directory_path() / ("morvix-blocks-" + std::to_string(::getpid()) + ".db");
  const fs::path folder = db.string() + "-uploads";
  const std::string blocks[] = {std::string(300'000, 'a'), "b", std::string(70'000, 'c')};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm", "-uploads"})
      fs::remove_all(db.string() + suffix);
    gatewaysim::StoreSettings settings;
    settings.path = c.inFile ? db.string() : "";
    settings.sync = c.sync;
    gatewaysim::Store store(settings);
    gatewaysim::StoredUpload upload;
    upload.token = "abcdefabcdefabcdefabcdefabcdef01";
    upload.corpId = kDemoCorp;
    upload.loginName = kDemoLogin;
    upload.fileName = upload.name = "b.bin";
    upload.contentType = "application/octet-stream";
    {
      auto dropped = store.BeginUpload("abcdefabcdefabcdefabcdefabcdef02");
      dropped->Write("not stored");
    }
    auto pending = store.BeginUpload(upload.token);
    for (const std::string& block : blocks) pending->Write(block);
    store.AddUpload(upload, *pending);
    pending.reset();
    const auto found = store.FindUpload(upload.token, true);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, 370'001);
    EXPECT_EQ(found->data, blocks[0] + blocks[1] + blocks[2]);
    std::string piece;
    ASSERT_TRUE(store.ReadUploadPiece(upload.token, 299'999, 4, piece));
    EXPECT_EQ(piece, "abcc");
    EXPECT_FALSE(store.FindUpload("abcdefabcdefabcdefabcdefabcdef02", false).has_value());
    EXPECT_EQ(fs::exists(folder), c.inFile);
    if (c.inFile) {
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) fs::remove_all(db.string() + suffix);
}

}  // namespace
