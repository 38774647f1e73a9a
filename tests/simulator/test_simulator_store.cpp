// The protocol service's own parts: the challenge book's order, the store's
// limit, the multipart reader's framing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "protocol/Challenges.h"
#include "http/MultipartForm.h"
#include "protocol/Replies.h"
#include "http/Wire.h"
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
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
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
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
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
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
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

}  // namespace
