// The gateway's replies read (every rule in compose/Replies.h, written down
// here from the reply layouts, not from the code), and each command's job
// against the simulator.
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "Jobs.h"
#include "Replies.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
using UntTavrel::Outcome;

UntTavrel::Reply Replied(std::string text, std::string code) {
  UntTavrel::Reply reply;
  reply.outcome = Outcome::Replied;
  reply.text = std::move(text);
  reply.code = std::move(code);
  reply.httpStatus = 200;
  reply.requestSent = true;
  return reply;
}

UntTavrel::Reply Failed(Outcome outcome, std::string text, bool requestSent) {
  UntTavrel::Reply reply;
  reply.outcome = outcome;
  reply.text = std::move(text);
  reply.requestSent = requestSent;
  return reply;
}

TEST(SubmitReply, ReadByTheSubmitLayout) {
  using Refusals = std::vector<compose::Refusal>;
  const struct {
    const char* name;
    UntTavrel::Reply reply;
    bool succeeded;
    std::optional<std::string> messageId;
    std::optional<Refusals> refused;
    bool partlyRefused, mayHaveBeenAccepted;
  } cases[] = {
      {"accepted", Replied("100 42", "100"), true, "42", Refusals{}, false, false},
      {"accepted, a line end after the id", Replied("100 42\r\n", "100"), true, "42", Refusals{},
       false, false},
      {"refused for one of two", Replied("100 7\r\n13800000004|303 refused number\r\n", "100"),
       true, "7", Refusals{{"13800000004", "303", "refused number"}}, true, false},
      {"refusals separated by colons and spaces",
       Replied("100 7\n+8613800000004: 303 : no such number \n13800000005 304", "100"), true, "7",
       Refusals{{"+8613800000004", "303", "no such number"}, {"13800000005", "304", ""}}, true,
       false},
      {"a line after the id that is not a refusal", Replied("100 7\nsomething else", "100"), true,
       "7", std::nullopt, true, false},
      {"refused", Replied("203 wrong password", "203"), false, std::nullopt, std::nullopt, false,
       false},
      {"nothing new is a 1xx code", Replied("101 x", "101"), true, std::nullopt, std::nullopt,
       false, false},
      {"a reply with no code", Replied("ok", ""), false, std::nullopt, std::nullopt, false, false},
      {"sent, no reply", Failed(Outcome::Transport, "Operation timed out", true), false,
       std::nullopt, std::nullopt, false, true},
      {"nothing sent", Failed(Outcome::Transport, "Connection refused", false), false, std::nullopt,
       std::nullopt, false, false},
      {"cancelled after sending", Failed(Outcome::Cancelled, "Cancelled", true), false,
       std::nullopt, std::nullopt, false, true},
      {"HTTP status", Failed(Outcome::HttpError, "HTTP/1.1 500 Internal Server Error", true), false,
       std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const compose::SendResult r = compose::ReadSubmitReply(c.reply);
    EXPECT_EQ(r.reply.text, c.reply.text) << c.name;  // the raw text kept
    EXPECT_EQ(r.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(r.messageId, c.messageId) << c.name;
    EXPECT_EQ(r.refused, c.refused) << c.name;
    EXPECT_EQ(r.partlyRefused, c.partlyRefused) << c.name;
    EXPECT_EQ(r.mayHaveBeenAccepted, c.mayHaveBeenAccepted) << c.name;
  }
}

TEST(QueryReplies, ReportLinesWhereEveryOneParses) {
  const struct {
    const char* name;
    UntTavrel::Reply reply;
    bool succeeded;
    std::string firstLine;
    std::optional<std::size_t> lines;
  } cases[] = {
      {"two reports",
       Replied("100 2\r\n5|13800138000|DELIVRD|2024-05-01 10:00:00\r\n"
               "6|+8613900139000|UNDELIV|2024-05-01 10:00:01\r\n",
               "100"),
       true, "100 2", 2},
      {"nothing new", Replied("101 no reports", "101"), true, "101 no reports", 0},
      {"fewer lines than the count",
       Replied("100 2\n5|13800138000|DELIVRD|2024-05-01 10:00:00", "100"), true, "100 2",
       std::nullopt},
      {"a time in another layout", Replied("100 1\n5|13800138000|DELIVRD|2024/05/01 10:00", "100"),
       true, "100 1", std::nullopt},
      {"an empty status", Replied("100 1\n5|13800138000||2024-05-01 10:00:00", "100"), true,
       "100 1", std::nullopt},
      {"refused", Replied("203 wrong password", "203"), false, "203 wrong password", std::nullopt},
      {"no reply", Failed(Outcome::Transport, "Connection refused", false), false, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const compose::ReportsResult r = compose::ReadReportsReply(c.reply);
    EXPECT_EQ(r.reply.text, c.reply.text) << c.name;
    EXPECT_EQ(r.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(r.firstLine, c.firstLine) << c.name;
    ASSERT_EQ(r.lines.has_value(), c.lines.has_value()) << c.name;
    if (c.lines) {
      EXPECT_EQ(r.lines->size(), *c.lines) << c.name;
    }
  }
  const compose::ReportsResult two = compose::ReadReportsReply(cases[0].reply);
  ASSERT_TRUE(two.lines);
  EXPECT_EQ((*two.lines)[1].messageId, "6");
  EXPECT_EQ((*two.lines)[1].mobile, "+8613900139000");
  EXPECT_EQ((*two.lines)[1].status, "UNDELIV");
  EXPECT_EQ((*two.lines)[1].time, "2024-05-01 10:00:01");
}

TEST(QueryReplies, IncomingLinesDecodedAsTheWindowDecodesThem) {
  const auto cp936 = UntTavrel::CodePage::BuildDefault();
  // Expected texts from Python: urllib.parse.unquote("%E4%BD%A0%E5%A5%BD+1%0A%7Cx")
  // is "你好+1\n|x"; a lone %FF is not UTF-8 and becomes U+FFFD.
  const compose::IncomingResult r = compose::ReadIncomingReply(
      Replied("100 2\n13800138000|66|2024-05-01 10:00:00|%E4%BD%A0%E5%A5%BD+1%0A%7Cx\n"
              "13900139000||2024-05-01 10:00:01|%FFa",
              "100"),
      cp936);
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(r.firstLine, "100 2");
  ASSERT_TRUE(r.lines);
  ASSERT_EQ(r.lines->size(), 2u);
  EXPECT_EQ((*r.lines)[0].mobile, "13800138000");
  EXPECT_EQ((*r.lines)[0].subNumber, "66");
  EXPECT_EQ((*r.lines)[0].time, "2024-05-01 10:00:00");
  EXPECT_EQ((*r.lines)[0].text, "你好+1\n|x");
  EXPECT_EQ((*r.lines)[1].subNumber, "");
  EXPECT_EQ((*r.lines)[1].text,
            "\xEF\xBF\xBD"
            "a");
  // The whole reply as the window shows it: line ends by the reply rule.
  EXPECT_EQ(r.decoded,
            "100 2\r\n13800138000|66|2024-05-01 10:00:00|你好+1\n|x\r\n"
            "13900139000||2024-05-01 10:00:01|\xFF"
            "a");

  EXPECT_EQ(compose::ReadIncomingReply(Replied("101 no messages", "101"), cp936).lines->size(), 0u);
  EXPECT_FALSE(compose::ReadIncomingReply(Replied("100 1\n13800138000|66|later|hi", "100"), cp936)
                   .lines.has_value());
  // A failure's text is decoded too: the window shows it as it shows a reply.
  const compose::IncomingResult failed =
      compose::ReadIncomingReply(Failed(Outcome::Transport, "Connection refused", false), cp936);
  EXPECT_FALSE(failed.succeeded);
  EXPECT_FALSE(failed.lines.has_value());
  EXPECT_EQ(failed.decoded, "Connection refused");
}

TEST(UploadReply, StoredWhenTheReplyBeginsWith100) {
  const struct {
    const char* name;
    UntTavrel::Reply reply;
    bool succeeded;
    std::string reference;
  } cases[] = {
      {"a reference", Replied("100 http://gw/files/ab/photo.png\r\n", "100"), true,
       "http://gw/files/ab/photo.png"},
      {"a bare 100", Replied("100", "100"), true, ""},
      {"no space after 100", Replied("100http://gw/f", "100"), true, "http://gw/f"},
      {"refused", Replied("203 wrong password", "203"), false, ""},
      {"a file that cannot be read",
       Failed(Outcome::LocalFailure, "Cannot open file \"none.png\"", false), false, ""},
  };
  for (const auto& c : cases) {
    const compose::UploadResult r = compose::ReadUploadReply(c.reply);
    EXPECT_EQ(r.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(r.reference, c.reference) << c.name;
    EXPECT_EQ(r.reply.text, c.reply.text) << c.name;
  }
}

// ---- the jobs against the simulator --------------------------------------------

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = StartSimulator();
    gateway_.emplace(MakeGateway(simulator_->BaseAddress()));
  }
  const UntTavrel::Credentials account_{kDemoCorp, kDemoLogin, kDemoPassword};
  TempDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  std::optional<UntTavrel::Gateway> gateway_;
};

TEST_F(JobsTest, SendTextThenFetchItsReports) {
  compose::TextJob job;
  job.message.mobs = "13800138000\n13900139000";
  job.message.text = " 会议改到三点 \n";
  job.message.kind = compose::TextKind::Long;
  const compose::SendResult sent = compose::SendText(*gateway_, account_, job);
  ASSERT_TRUE(sent.succeeded) << sent.reply.text;
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, "会议改到三点");
  EXPECT_EQ(messages[0].linkId, "2000");
  EXPECT_EQ(sent.messageId, std::to_string(messages[0].id));
  EXPECT_FALSE(sent.partlyRefused);

  const compose::ReportsResult reports = compose::FetchReports(*gateway_, account_, {});
  ASSERT_TRUE(reports.succeeded) << reports.reply.text;
  ASSERT_TRUE(reports.lines) << reports.reply.text;
  ASSERT_EQ(reports.lines->size(), 2u);
  EXPECT_EQ((*reports.lines)[0].mobile, "13800138000");
  EXPECT_EQ((*reports.lines)[1].mobile, "13900139000");
  EXPECT_EQ(reports.firstLine, "100 2");
  const compose::ReportsResult none = compose::FetchReports(*gateway_, account_, {});
  EXPECT_TRUE(none.succeeded);
  EXPECT_EQ(none.reply.code, "101");
}

TEST_F(JobsTest, FetchIncomingMessages) {
  httplib::Client admin(simulator_->BaseAddress());
  ASSERT_TRUE(admin.Post(
      "/sim/mo", "CorpID=1001&Mobile=13800138000&Text=" + UntTavrel::EncodeFormValue("早上好|1+1"),
      "application/x-www-form-urlencoded"));
  const compose::IncomingResult incoming = compose::FetchIncoming(*gateway_, account_, {});
  ASSERT_TRUE(incoming.succeeded) << incoming.reply.text;
  ASSERT_TRUE(incoming.lines) << incoming.reply.text;
  ASSERT_EQ(incoming.lines->size(), 1u);
  EXPECT_EQ((*incoming.lines)[0].mobile, "13800138000");
  EXPECT_EQ((*incoming.lines)[0].text, "早上好|1+1");
}

TEST_F(JobsTest, UploadOneFileAndItsRefusals) {
  compose::UploadJob job;
  job.file = temp_.Write("photo.png", "\x89PNG\r\n\x1a\n....");
  const compose::UploadResult stored = compose::UploadOne(*gateway_, account_, job);
  ASSERT_TRUE(stored.succeeded) << stored.reply.text;
  const auto uploads = simulator_->store().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(stored.reference,
            simulator_->BaseAddress() + "/files/" + uploads[0].token + "/photo.png");

  job.file = temp_ / "none.png";
  const compose::UploadResult missing = compose::UploadOne(*gateway_, account_, job);
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(missing.reply.outcome, Outcome::LocalFailure);

  UntTavrel::CancelToken token;
  token.Cancel();
  job.file = temp_ / "photo.png";
  job.hooks.cancel = &token;
  const compose::UploadResult cancelled = compose::UploadOne(*gateway_, account_, job);
  EXPECT_FALSE(cancelled.succeeded);
  EXPECT_EQ(cancelled.reply.outcome, Outcome::Cancelled);
  EXPECT_EQ(simulator_->store().Uploads().size(), 1u);
}

}  // namespace
